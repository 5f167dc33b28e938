// split_ymd, split_hms and split_timestamp, the readers of the date and
// time texts drivers render. They sit beside the Python API but call none
// of it: the interpreter is linked, never started.
//
// The first byte picks what the rest is:
//   even: a text (UTF-8, read as UTF-16 units) for all three readers. Each
//         agrees with a plain restatement of its rule, and a timestamp
//         never reads its date out of a longer run of digits;
//   odd:  field values that are rendered as drivers render them, in both
//         timestamp forms, and must read back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "core/odbc/utf16.h"
#include "py/convert.h"

namespace {

using vantorel::fuzz::escaped;
using vantorel::py::Hms;
using vantorel::py::Ymd;

bool same(const std::optional<Ymd>& a, const std::optional<Ymd>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->year == b->year && a->month == b->month && a->day == b->day;
}

bool same(const std::optional<Hms>& a, const std::optional<Hms>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->hour == b->hour && a->minute == b->minute && a->second == b->second &&
           a->microsecond == b->microsecond;
}

std::string show(const std::optional<Ymd>& v) {
    if (!v) return "none";
    return std::to_string(v->year) + "-" + std::to_string(v->month) + "-" + std::to_string(v->day);
}

std::string show(const std::optional<Hms>& v) {
    if (!v) return "none";
    return std::to_string(v->hour) + ":" + std::to_string(v->minute) + ":" + std::to_string(v->second) + "." +
           std::to_string(v->microsecond);
}

bool ascii_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// [sign] digits, no larger than limit (limit + 1 when negative).
std::optional<long long> number(std::u16string_view s, bool allow_minus, unsigned long long limit) {
    bool negative = false;
    if (!s.empty() && (s.front() == u'+' || (allow_minus && s.front() == u'-'))) {
        negative = s.front() == u'-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::string digits;
    for (const char16_t c : s) {
        if (!ascii_digit(c)) return std::nullopt;
        if (digits.empty() && c == u'0') continue;  // leading zeros
        digits += static_cast<char>(c);
    }
    if (digits.size() > 19) return std::nullopt;
    unsigned long long value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > limit + (negative ? 1 : 0)) return std::nullopt;
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

// The first two separators make three pieces; the last keeps the rest.
bool three(std::u16string_view s, char16_t separator, std::u16string_view (&out)[3]) {
    const std::size_t a = s.find(separator);
    if (a == std::u16string_view::npos) return false;
    const std::size_t b = s.find(separator, a + 1);
    if (b == std::u16string_view::npos) return false;
    out[0] = s.substr(0, a);
    out[1] = s.substr(a + 1, b - a - 1);
    out[2] = s.substr(b + 1);
    return true;
}

std::optional<Ymd> ymd_rule(std::u16string_view text) {
    std::u16string_view p[3];
    if (!three(text, u'-', p)) return std::nullopt;
    const auto year = number(p[0], true, 2147483647);
    const auto month = number(p[1], false, 255);
    const auto day = number(p[2], false, 255);
    if (!year || !month || !day) return std::nullopt;
    return Ymd{static_cast<std::int32_t>(*year), static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
}

// "H:M:S" then, after the first ".", a fraction of digits only: the first
// six are the microseconds, zero-padded; later ones are dropped.
std::optional<Hms> hms_rule(std::u16string_view text) {
    const std::size_t dot = text.find(u'.');
    const std::u16string_view clock = text.substr(0, dot);
    const std::u16string_view fraction = dot == std::u16string_view::npos ? u"" : text.substr(dot + 1);
    std::u16string_view p[3];
    if (!three(clock, u':', p)) return std::nullopt;
    const auto hour = number(p[0], false, 255);
    const auto minute = number(p[1], false, 255);
    const auto second = number(p[2], false, 255);
    if (!hour || !minute || !second) return std::nullopt;
    std::uint32_t micro = 0;
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        if (!ascii_digit(fraction[i])) return std::nullopt;
    }
    for (std::size_t i = 0; i < 6; ++i) micro = micro * 10 + (i < fraction.size() ? fraction[i] - u'0' : 0);
    return Hms{static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute),
               static_cast<std::uint8_t>(*second), micro};
}

void check_text(std::u16string_view text) {
    const std::string detail = "text " + escaped(text);

    const std::optional<Ymd> ymd = vantorel::py::split_ymd(text);
    FUZZ_CHECK(same(ymd, ymd_rule(text)), detail + "\nsplit_ymd " + show(ymd) + "\nrule " + show(ymd_rule(text)));

    const std::optional<Hms> hms = vantorel::py::split_hms(text);
    FUZZ_CHECK(same(hms, hms_rule(text)), detail + "\nsplit_hms " + show(hms) + "\nrule " + show(hms_rule(text)));
    if (hms) FUZZ_CHECK(hms->microsecond < 1000000, detail);

    const auto parts = vantorel::py::split_timestamp(text);
    if (!parts) return;
    const std::string got = detail + "\ndate " + show(parts->date) + "\ntime " + show(parts->time);
    FUZZ_CHECK(parts->time.microsecond < 1000000, got);
    // The date read is the whole of some start of the text: a start that
    // reads as that date and is not followed by a further digit.
    bool found = false;
    for (std::size_t n = 1; n <= text.size() && !found; ++n) {
        if (n < text.size() && ascii_digit(text[n])) continue;
        found = same(vantorel::py::split_ymd(text.substr(0, n)), parts->date);
    }
    FUZZ_CHECK(found, got);
    // With a space, the date is everything before it.
    if (const std::size_t space = text.find(u' '); space != std::u16string_view::npos)
        FUZZ_CHECK(same(ymd_rule(text.substr(0, space)), parts->date), got);
}

std::u16string ascii_units(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void check_rendered(FuzzedDataProvider& in) {
    const int year = in.ConsumeIntegralInRange(1, 9999);
    const int month = in.ConsumeIntegralInRange(1, 12);
    const int day = in.ConsumeIntegralInRange(1, 31);
    const int hour = in.ConsumeIntegralInRange(0, 23);
    const int minute = in.ConsumeIntegralInRange(0, 59);
    const int second = in.ConsumeIntegralInRange(0, 59);
    const std::size_t digits = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    std::string fraction;
    for (std::size_t i = 0; i < digits; ++i) fraction += static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9));
    std::uint32_t micro = 0;
    for (std::size_t i = 0; i < 6; ++i) micro = micro * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);

    char date[32];
    char clock[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", hour, minute, second);
    const Ymd want_date{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
    const Hms want_time{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                        static_cast<std::uint8_t>(second), micro};
    const std::string dot_fraction = digits == 0 ? "" : "." + fraction;

    const std::string time_text = clock + dot_fraction;
    FUZZ_CHECK(same(vantorel::py::split_ymd(ascii_units(date)), want_date), date);
    FUZZ_CHECK(same(vantorel::py::split_hms(ascii_units(time_text)), want_time), time_text);

    std::string dotted = clock;
    for (char& c : dotted)
        if (c == ':') c = '.';
    for (const std::string& text :
         {std::string(date) + " " + time_text, std::string(date) + "-" + dotted + dot_fraction,
          std::string(date) + "T" + time_text}) {
        const auto parts = vantorel::py::split_timestamp(ascii_units(text));
        FUZZ_CHECK(parts && same(parts->date, want_date) && same(parts->time, want_time),
                   text + "\ngot " + (parts ? show(parts->date) + " " + show(parts->time) : "none"));
    }
    const auto date_only = vantorel::py::split_timestamp(ascii_units(date));
    FUZZ_CHECK(date_only && same(date_only->date, want_date) && same(date_only->time, Hms{0, 0, 0, 0}), date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        check_text(vantorel::odbc::to_utf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)));
    } else {
        FuzzedDataProvider in(data + 1, size - 1);
        check_rendered(in);
    }
    return 0;
}
