// parse_dotenv on arbitrary bytes. Names are what the format allows, values
// are valid UTF-8 without NUL, every assignment written back in double
// quotes reads back the same, and reading stops at a line: the file cut
// after any line gives a prefix of the assignments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "core/dotenv.h"
#include "core/envvars.h"

namespace {

using vantorel::fuzz::escaped;
using Assignments = std::vector<std::pair<std::string, std::string>>;

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

std::string double_quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string describe(const Assignments& assignments) {
    std::string out;
    for (const auto& [name, value] : assignments) out += escaped(name) + "=" + escaped(value) + "\n";
    return out;
}

bool is_prefix(const Assignments& shorter, const Assignments& longer) {
    return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vantorel::DotenvContents contents = vantorel::parse_dotenv(text);

    std::string written;
    for (const auto& [name, value] : contents.assignments) {
        FUZZ_CHECK(!name.empty() && std::all_of(name.begin(), name.end(), is_name_char),
                   "input " + escaped(text) + "\nname " + escaped(name));
        FUZZ_CHECK(vantorel::is_valid_utf8(value) && value.find('\0') == std::string::npos,
                   "input " + escaped(text) + "\nvalue " + escaped(value));
        written += name + "=" + double_quoted(value) + "\n";
    }
    const vantorel::DotenvContents reread = vantorel::parse_dotenv(written);
    FUZZ_CHECK(reread.complete && reread.assignments == contents.assignments,
               "input " + escaped(text) + "\nwritten " + escaped(written) + "\nread back\n" +
                   describe(reread.assignments));

    // Cut after the middle line break: what the first lines give is the
    // start of what the whole file gives, and a stop in them stops both.
    std::vector<std::size_t> breaks;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') breaks.push_back(i + 1);
    if (breaks.empty()) return 0;
    const std::string_view head = text.substr(0, breaks[breaks.size() / 2]);
    const vantorel::DotenvContents first = vantorel::parse_dotenv(head);
    const std::string detail = "input " + escaped(text) + "\nhead " + escaped(head) + "\nwhole\n" +
                               describe(contents.assignments) + "head gives\n" + describe(first.assignments);
    FUZZ_CHECK(is_prefix(first.assignments, contents.assignments), detail);
    if (!first.complete) FUZZ_CHECK(!contents.complete && first.assignments == contents.assignments, detail);
    return 0;
}
