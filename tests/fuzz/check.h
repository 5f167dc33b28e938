// Property checks for the fuzz targets: a failed one prints what was
// compared, escaped, and aborts, so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vantorel::fuzz {

// How many times `what` occurs in `text`, overlapping ones included.
inline std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

inline std::string escaped(std::string_view bytes) {
    std::string out = "\"";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

inline std::string escaped(std::u16string_view units) {
    std::string out = "u\"";
    for (const char16_t u : units) {
        if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\') {
            out += static_cast<char>(u);
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
            out += buf;
        }
    }
    return out + "\"";
}

[[noreturn]] inline void fail(const char* property, const std::string& detail) {
    std::fprintf(stderr, "\nproperty violated: %s\n%s\n", property, detail.c_str());
    std::abort();
}

}  // namespace vantorel::fuzz

// CHECK(condition, detail): `detail` is only built when the check fails.
#define FUZZ_CHECK(condition, detail)                                   \
    do {                                                                \
        if (!(condition)) ::vantorel::fuzz::fail(#condition, (detail)); \
    } while (false)
