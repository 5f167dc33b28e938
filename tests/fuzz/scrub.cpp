// scrub_password on text the fuzzer builds around one password it knows:
// <prefix><PWD or PASSWORD in some case>=<value written bare or braced>[;<suffix>].
// The value never survives, and in the output every password keyword is
// followed by the mask and then ";" or the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/envvars.h"
#include "core/error.h"

namespace {

using vantorel::fuzz::escaped;
using vantorel::fuzz::occurrences;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool key_at(std::string_view text, std::size_t pos, std::string_view key) {
    if (pos + key.size() > text.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (upper(text[pos + i]) != key[i]) return false;
    return true;
}

// Past the "=" of a password keyword at pos (white space may stand before
// the "="), or 0.
std::size_t keyword_end(std::string_view text, std::size_t pos) {
    std::size_t length = 0;
    if (key_at(text, pos, "PWD")) length = 3;
    else if (key_at(text, pos, "PASSWORD")) length = 8;
    if (length == 0) return 0;
    const std::size_t equals = text.find('=', pos + length);
    if (equals == std::string_view::npos) return 0;
    return vantorel::trim_white_space(text.substr(pos + length, equals - pos - length)).empty() ? equals + 1 : 0;
}

// The ODBC braced form: "{" value "}" with every "}" doubled.
std::string braced(std::string_view value) {
    std::string out = "{";
    for (const char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    return out + "}";
}

void check_secret_gone(const std::string& text, const std::string& scrubbed, std::string_view secret) {
    if (secret.empty() || secret.find('*') != std::string_view::npos || occurrences(text, secret) != 1) return;
    FUZZ_CHECK(scrubbed.find(secret) == std::string::npos,
               "text " + escaped(text) + "\nsecret " + escaped(secret) + "\nscrubbed " + escaped(scrubbed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string prefix = in.ConsumeRandomLengthString(64);
    std::string key = in.ConsumeBool() ? "PWD" : "PASSWORD";
    const auto lower_mask = in.ConsumeIntegral<std::uint8_t>();
    for (std::size_t i = 0; i < key.size(); ++i)
        if (lower_mask & (1u << i)) key[i] = static_cast<char>(key[i] - 'A' + 'a');
    const bool brace = in.ConsumeBool();
    const bool more = in.ConsumeBool();
    const std::string value = in.ConsumeRandomLengthString(64);
    const std::string suffix = in.ConsumeRemainingBytesAsString();

    // A bare value cannot hold ";" nor open with "{": those need braces.
    const bool bare = !brace && value.find(';') == std::string::npos && !value.starts_with('{');
    const std::string written = bare ? value : braced(value);
    std::string text = prefix + key + "=" + written;
    if (more) text += ";" + suffix;

    const std::string scrubbed = vantorel::scrub_password(text);
    check_secret_gone(text, scrubbed, written);
    // The value itself where the braces left it whole.
    if (written.find(value) != std::string::npos) check_secret_gone(text, scrubbed, value);

    for (std::size_t pos = 0; pos < scrubbed.size(); ++pos) {
        const std::size_t end = keyword_end(scrubbed, pos);
        if (end == 0) continue;
        const std::string_view after = std::string_view(scrubbed).substr(end);
        FUZZ_CHECK(after.starts_with("***") && (after.size() == 3 || after[3] == ';'),
                   "text " + escaped(text) + "\nscrubbed " + escaped(scrubbed));
    }
    FUZZ_CHECK(vantorel::scrub_password(scrubbed) == scrubbed, "not stable: " + escaped(text));
    return 0;
}
