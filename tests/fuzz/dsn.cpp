// Credentials.from_dsn on arbitrary text. What it accepts is trimmed, lies
// in the input, writes back through build_dsn into a string that reads the
// same again, and its password is masked by scrub_password both in that
// string and in the text it came from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "core/dsn.h"
#include "core/envvars.h"
#include "core/error.h"

namespace {

using vantorel::fuzz::escaped;
using vantorel::fuzz::occurrences;

// Masking must leave no copy of the secret. Only a secret written once in
// the text and holding no "*" can be looked for: any other copy of it, or
// one made up of the mask's stars, would be found without being a leak.
void check_masked(std::string_view text, std::string_view secret) {
    if (secret.empty() || secret.find('*') != std::string_view::npos || occurrences(text, secret) != 1) return;
    const std::string scrubbed = vantorel::scrub_password(text);
    FUZZ_CHECK(scrubbed.find(secret) == std::string::npos,
               "text " + escaped(text) + "\nsecret " + escaped(secret) + "\nscrubbed " + escaped(scrubbed));
}

void check_value(std::string_view input, const std::optional<std::string>& value, bool valid_utf8) {
    FUZZ_CHECK(value.has_value(), "input " + escaped(input));
    const std::string_view v = *value;
    FUZZ_CHECK(v.find(';') == std::string_view::npos, "value " + escaped(v));
    FUZZ_CHECK(input.find(v) != std::string_view::npos, "input " + escaped(input) + "\nvalue " + escaped(v));
    if (valid_utf8) {
        FUZZ_CHECK(vantorel::trim_white_space(v) == v, "untrimmed value " + escaped(v));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const vantorel::Result<vantorel::CredentialsData> read = vantorel::credentials_from_dsn(input);
    if (!read) {
        FUZZ_CHECK(read.error().kind() == vantorel::ErrorKind::Config, read.error().display());
        return 0;
    }
    // Python hands over valid UTF-8 only; trimming assumes it.
    const bool valid_utf8 = vantorel::is_valid_utf8(input);
    const std::optional<std::string> password(std::string(read->password.expose()));
    check_value(input, read->system, valid_utf8);
    check_value(input, read->user, valid_utf8);
    check_value(input, password, valid_utf8);
    if (read->driver) check_value(input, read->driver, valid_utf8);
    FUZZ_CHECK(read->values_as_written && !read->raw_dsn, "input " + escaped(input));

    // White space is read alike by from_dsn and the masking only in valid
    // UTF-8, which is all that Python hands over.
    if (!valid_utf8) return 0;
    check_masked(input, *password);
    const std::string driver = read->driver.value_or("D");
    const vantorel::SecretString built = vantorel::build_dsn(*read, driver);
    check_masked(built.expose(), *password);

    const vantorel::Result<vantorel::CredentialsData> again = vantorel::credentials_from_dsn(built.expose());
    FUZZ_CHECK(again.has_value(), "built " + escaped(built.expose()));
    const std::string detail = "input " + escaped(input) + "\nbuilt " + escaped(built.expose());
    FUZZ_CHECK(again->system == read->system, detail);
    FUZZ_CHECK(again->user == read->user, detail);
    FUZZ_CHECK(again->password.expose() == read->password.expose(), detail);
    FUZZ_CHECK(again->driver == std::optional<std::string>(driver), detail);
    return 0;
}
