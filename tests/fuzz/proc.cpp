// The checks of positional procedure arguments (check_proc_arg) and the
// integer reader of catalog numbers (parse_integer, which reads the
// parameter list a CALL is built from), against plain restatements of
// their rules.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "check.h"
#include "core/catalog.h"
#include "core/envvars.h"
#include "core/odbc/utf16.h"
#include "core/proc.h"

namespace {

using vantorel::SqlTypeFamily;
using vantorel::fuzz::escaped;

bool digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t begin = s.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// from_chars reads "-" for signed types; a "+" is taken off first, and only
// digits may follow it.
template <class T>
std::optional<T> integer_rule(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.empty() || !digit(s.front())) return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Whatever from_chars reads whole as a double, but for "nan(...)".
bool float_rule(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('+') || s.starts_with('-')) return false;
    }
    if (s.empty() || s.find('(') != std::string_view::npos) return false;
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return (ec == std::errc() || ec == std::errc::result_out_of_range) && end == s.data() + s.size();
}

bool upper_equals(std::string_view s, std::string_view upper) {
    if (s.size() != upper.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 32) : s[i];
        if (c != upper[i]) return false;
    }
    return true;
}

bool passes(const vantorel::ProcParam& param, SqlTypeFamily family, std::string_view text) {
    const std::string_view t = trimmed(text);
    switch (family) {
        case SqlTypeFamily::Decimal:
            return !t.empty() && std::any_of(t.begin(), t.end(), digit) &&
                   std::all_of(t.begin(), t.end(), [](char c) { return digit(c) || c == '-' || c == '.'; });
        case SqlTypeFamily::Integer: return integer_rule<std::int64_t>(t).has_value();
        case SqlTypeFamily::Float: return float_rule(t);
        case SqlTypeFamily::Bit: return t == "0" || t == "1" || upper_equals(t, "TRUE") || upper_equals(t, "FALSE");
        case SqlTypeFamily::Date:
        case SqlTypeFamily::Time:
        case SqlTypeFamily::Timestamp: return !t.empty();
        case SqlTypeFamily::Text: return vantorel::odbc::to_utf16(text).size() <= param.column_size;
        case SqlTypeFamily::Clob:
        case SqlTypeFamily::Binary: return true;
    }
    return true;
}

template <class T>
void check_integer(std::string_view text) {
    const std::optional<T> got = vantorel::parse_integer<T>(text);
    const std::optional<T> want = integer_rule<T>(text);
    FUZZ_CHECK(got == want, "text " + escaped(text) + "\ngot " + (got ? std::to_string(*got) : "none") +
                                "\nwant " + (want ? std::to_string(*want) : "none"));
}

constexpr std::int16_t kCodes[] = {2, 3, 4, 5, -5, -6, 6, 7, 8, -7, 91, 92, 93, -1, -99, 1, 12, -9, -10, -2, -3, -4};
constexpr std::string_view kTypeNames[] = {"", "VARCHAR", "CLOB", "DBCLOB", "blob", "DECIMAL", "INTEGER", "DOUBLE"};

}  // namespace

// Four bytes describe the parameter: the type code (an index into kCodes,
// or any code past it), the type name (an index into kTypeNames), the
// length (255: the largest there is) and the decimal digits. The rest is
// the argument's text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    vantorel::ProcParam param;
    param.name = "P";
    param.direction = vantorel::kParamIn;
    constexpr std::size_t kCodeCount = std::size(kCodes);
    param.data_type = data[0] < kCodeCount ? kCodes[data[0]] : static_cast<std::int16_t>(data[0] - 128);
    param.type_name = std::string(kTypeNames[data[1] % std::size(kTypeNames)]);
    param.column_size = data[2] == 255 ? UINT64_MAX : data[2];
    param.decimal_digits = static_cast<std::int8_t>(data[3]);
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

    check_integer<std::int16_t>(text);
    check_integer<std::int32_t>(text);
    check_integer<std::int64_t>(text);
    check_integer<std::uint64_t>(text);
    check_integer<std::int64_t>(vantorel::trim_space(text));

    // The length a text is checked against is the length it is bound with.
    FUZZ_CHECK(vantorel::odbc::utf16_length(text) == vantorel::odbc::to_utf16(text).size(), escaped(text));

    const SqlTypeFamily family = vantorel::classify_proc_param(param);
    const std::optional<std::string> message = vantorel::check_proc_arg(param, text);
    const std::string detail = "family " + std::string(vantorel::family_name(family)) + " type " +
                               escaped(param.type_name) + " size " + std::to_string(param.column_size) +
                               "\ntext " + escaped(text) + "\nmessage " + escaped(message.value_or("(passes)"));
    FUZZ_CHECK(message.has_value() != passes(param, family, text), detail);
    if (!message) return 0;
    FUZZ_CHECK(!message->empty(), detail);
    if (vantorel::is_valid_utf8(text) && vantorel::is_valid_utf8(param.type_name))
        FUZZ_CHECK(vantorel::is_valid_utf8(*message), detail);

    const vantorel::ProcParamError failure{param.name, vantorel::declared_type(param), text, *message, 0};
    const std::string all = vantorel::proc_validation_message("LIB", "PROC", {&failure, 1});
    FUZZ_CHECK(all.starts_with("call_proc_args: 1 parametro(s) invalido(s) para LIB.PROC: [1] P ("), all);
    return 0;
}
