/*
 * Turns each ParamValue into one SQLBindParameter call for an input marker, and renders values as
 * text. binding_for picks the C type, SQL type, column size, address and indicator for each
 * alternative of the variant. bind_params moves the values into a BoundParams whose vector is
 * reserved up front. bind_rows_in_place binds the caller's rows where they are, with the
 * indicators in a caller vector sized before the first bind. Both check the total marker count
 * first. param_value_to_text serves text, floats going through float_text and append_positional.
 */
#include "core/bind.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/odbc/diag.h"
#include "core/odbc/utf16.h"

namespace vantorel {
namespace {

// What SQLBindParameter receives for one marker, read off its buffer.
struct Binding {
    SQLSMALLINT value_type;
    SQLSMALLINT parameter_type;
    SQLULEN column_size;
    SQLPOINTER data;
    SQLLEN buffer_length;
    SQLLEN indicator;
};

// An empty binary value still needs a non-null address: some drivers read
// a null pointer as NULL whatever the indicator says.
const std::uint8_t kEmptyBytes = 0;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Input parameters only: the driver reads the value and never writes it,
// so a value the caller keeps read-only is bound as it is.
Binding binding_for(const ParamValue& value) {
    return std::visit(
        Overloaded{
            [](std::monostate) { return Binding{SQL_C_WCHAR, SQL_VARCHAR, 1, nullptr, 0, SQL_NULL_DATA}; },
            [](const std::u16string& text) {
                const auto bytes = static_cast<SQLLEN>(text.size() * sizeof(char16_t));
                // Column size is counted in UTF-16 units but kept at least 1, while the indicator
                // is the byte count: u"ab" gives size 2 and indicator 4, and an empty string gives
                // size 1 and indicator 0.
                return Binding{SQL_C_WCHAR, SQL_VARCHAR, std::max<SQLULEN>(text.size(), 1),
                               const_cast<char16_t*>(text.data()), bytes, bytes};
            },
            [](const std::int64_t& number) {
                return Binding{SQL_C_SBIGINT, SQL_BIGINT, 20, const_cast<std::int64_t*>(&number), sizeof number,
                               sizeof number};
            },
            [](const double& number) {
                return Binding{SQL_C_DOUBLE, SQL_DOUBLE, 15, const_cast<double*>(&number), sizeof number,
                               sizeof number};
            },
            [](const Bytes& bytes) {
                const auto size = static_cast<SQLLEN>(bytes.size());
                // kEmptyBytes only supplies an address; the indicator of 0 still tells the driver
                // the value is empty.
                const std::uint8_t* data = bytes.empty() ? &kEmptyBytes : bytes.data();
                return Binding{SQL_C_BINARY, SQL_VARBINARY, std::max<SQLULEN>(bytes.size(), 1),
                               const_cast<std::uint8_t*>(data), size, size};
            },
        },
        value);
}

// Marker numbers are 16-bit: more values would wrap onto the first markers.
Result<void> check_marker_count(std::size_t count) {
    // 65535 values pass; 65536 would turn into marker 0 through the cast in bind_one, so it is
    // refused here.
    if (count <= std::numeric_limits<SQLUSMALLINT>::max()) return {};
    return std::unexpected(CoreError::parameter("demasiados parametros para una sentencia: " + std::to_string(count) +
                                                " (maximo 65535)"));
}

SQLRETURN bind_one(SQLHSTMT statement, std::size_t index, const Binding& b, SQLLEN* indicator) {
    // Values are numbered from 0 and markers from 1, hence index + 1.
    return SQLBindParameter(statement, static_cast<SQLUSMALLINT>(index + 1), SQL_PARAM_INPUT, b.value_type,
                            b.parameter_type, b.column_size, 0, b.data, b.buffer_length, indicator);
}

// Shortest round-trip digits of a finite, non-negative double, written
// without an exponent.
void append_positional(std::string& out, double value) {
    char buf[32];
    // Scientific form with no precision gives the shortest round-trip digits, e.g. 1234.5 becomes
    // "1.2345e+03". If the conversion fails, sci is empty and the missing 'e' makes the result
    // "0".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
    const std::size_t e = sci.find('e');
    if (e == std::string_view::npos) {
        out += "0";
        return;
    }
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a leading '-' but not a '+', so only the plus is stripped.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Digits before the decimal point.
    const long point = static_cast<long>(exponent) + 1;
    const auto count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    std::string out;
    // The sign is taken before fabs, so -0.0 comes out as "-0" and negative infinity as "-inf";
    // NaN never gets a sign.
    if (std::signbit(value)) out.push_back('-');
    if (std::isinf(value)) return out + "inf";
    append_positional(out, std::fabs(value));
    return out;
}

}  // namespace

Result<BoundParams> bind_params(SQLHSTMT statement, Params values) {
    if (auto fits = check_marker_count(values.size()); !fits) return std::unexpected(std::move(fits.error()));
    BoundParams bound;
    // Reserved once: the driver keeps the addresses of these elements.
    bound.buffers_.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        ParamBuffer& buffer = bound.buffers_.emplace_back(ParamBuffer{std::move(values[i]), 0});
        const Binding b = binding_for(buffer.value);
        // The driver reads through the pointer handed to bind_one, so the indicator must live in
        // the owned buffer, not in the temporary Binding.
        buffer.indicator = b.indicator;
        if (!odbc::succeeded(bind_one(statement, i, b, &buffer.indicator))) {
            return std::unexpected(odbc::error_from(SQL_HANDLE_STMT, statement));
        }
    }
    return bound;
}

Result<void> bind_rows_in_place(SQLHSTMT statement, std::span<const Params> rows, std::vector<SQLLEN>& indicators) {
    std::size_t count = 0;
    for (const Params& row : rows) count += row.size();
    // Markers run on across rows: two rows of eight values bind markers 1 to 16, so the limit
    // applies to the total.
    if (auto fits = check_marker_count(count); !fits) return fits;
    // Sized before the first bind and not touched after it: the driver
    // keeps the addresses of these elements.
    indicators.resize(count);
    std::size_t i = 0;
    for (const Params& row : rows) {
        for (const ParamValue& value : row) {
            const Binding b = binding_for(value);
            indicators[i] = b.indicator;
            if (!odbc::succeeded(bind_one(statement, i, b, &indicators[i]))) {
                return std::unexpected(odbc::error_from(SQL_HANDLE_STMT, statement));
            }
            ++i;
        }
    }
    return {};
}

std::optional<std::string> param_value_to_text(const ParamValue* value) {
    // A null pointer and a monostate value both give nullopt, the form used for SQL NULL.
    if (value == nullptr) return std::nullopt;
    return std::visit(
        Overloaded{
            [](std::monostate) -> std::optional<std::string> { return std::nullopt; },
            [](const std::u16string& text) -> std::optional<std::string> { return odbc::from_utf16_lossy(text); },
            [](std::int64_t number) -> std::optional<std::string> { return std::to_string(number); },
            [](double number) -> std::optional<std::string> { return float_text(number); },
            [](const Bytes& bytes) -> std::optional<std::string> {
                // The raw bytes are read as chars, and invalid sequences are replaced rather than
                // rejected.
                return odbc::utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
            },
        },
        *value);
}

}  // namespace vantorel
