// split_single_row_insert on arbitrary statements (UTF-8 input, the
// statement as its UTF-16 units). Compared with a plain restatement of the
// rule: the head runs through the last VALUES, the group is the tail with
// white space trimmed and it must open with "(" and close with ")". The
// pieces rejoin to the statement and the multi-row text repeats the group.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "core/bulk.h"
#include "core/odbc/utf16.h"

namespace {

using vantorel::fuzz::escaped;

constexpr std::u16string_view kWhiteSpace =
    u"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
    u"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";

bool white(char16_t c) { return kWhiteSpace.find(c) != std::u16string_view::npos; }

std::u16string ascii_upper(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

bool all_white(std::u16string_view s) {
    for (const char16_t c : s)
        if (!white(c)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string sql =
        vantorel::odbc::to_utf16(std::string_view(reinterpret_cast<const char*>(data), size));
    const vantorel::Result<vantorel::InsertShape> shape = vantorel::split_single_row_insert(sql);

    // The rule, restated.
    const std::size_t at = ascii_upper(sql).rfind(u"VALUES");
    std::optional<std::u16string_view> group;
    std::size_t group_start = 0;
    if (at != std::u16string::npos) {
        std::u16string_view tail = std::u16string_view(sql).substr(at + 6);
        std::size_t begin = 0;
        std::size_t end = tail.size();
        while (begin < end && white(tail[begin])) ++begin;
        while (end > begin && white(tail[end - 1])) --end;
        tail = tail.substr(begin, end - begin);
        if (tail.size() >= 2 && tail.front() == u'(' && tail.back() == u')') {
            group = tail;
            group_start = at + 6 + begin;
        }
    }

    const std::string detail = "sql " + escaped(sql);
    if (!shape) {
        FUZZ_CHECK(shape.error().kind() == vantorel::ErrorKind::Parameter, detail);
        FUZZ_CHECK(!group, detail + "\nrejected: " + shape.error().message());
        const bool values_found = at != std::u16string::npos;
        const std::string expected = values_found
                                         ? "executebatch espera exactamente un grupo (?, ...) despues de VALUES"
                                         : "executebatch espera un INSERT ... VALUES (?,...)";
        FUZZ_CHECK(shape.error().message() == expected, detail + "\n" + shape.error().message());
        return 0;
    }
    const std::string got = detail + "\nhead " + escaped(shape->head) + "\ngroup " + escaped(shape->row_group);
    FUZZ_CHECK(group && shape->row_group == *group, got);
    FUZZ_CHECK(shape->head == std::u16string(sql.substr(0, at + 6)) + u" ", got);
    // Rejoined: the head without its space, the white space that was
    // dropped, the group, the white space after it.
    FUZZ_CHECK(all_white(std::u16string_view(sql).substr(at + 6, group_start - at - 6)), got);
    FUZZ_CHECK(all_white(std::u16string_view(sql).substr(group_start + group->size())), got);

    const vantorel::MultiRowInsert builder(*shape);
    std::u16string expected = shape->head + shape->row_group;
    for (std::uint64_t rows = 1; rows <= 3; ++rows) {
        if (rows > 1) expected += u"," + shape->row_group;
        FUZZ_CHECK(builder.build(rows) == expected, got + "\nrows " + std::to_string(rows));
    }
    return 0;
}
