// Bulk execution without a database: the one-row statement's split, the
// multi-row text, rows per statement under the engine's memory of lengths,
// the queue of pieces, the feed of converted rows and the failures halving
// may cure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/bulk.h"
#include "core/odbc/utf16.h"

namespace vantorel {
namespace {

// The exact message split_single_row_insert is expected to give when it finds no VALUES keyword at
// all, as for INSERT ... SELECT, empty text or the singular VALUE; it is compared with message()
// verbatim.
constexpr const char* kNoValues = "executebatch espera un INSERT ... VALUES (?,...)";
// The exact message expected when VALUES is present but the trimmed text after it is not one
// parenthesised group, as with a trailing semicolon, nothing after it or a comment after the
// group.
constexpr const char* kNotOneGroup = "executebatch espera exactamente un grupo (?, ...) despues de VALUES";

// Converts to UTF-8 so that failed EXPECT_EQ comparisons print readable text rather than UTF-16
// code units.
std::string utf8(std::u16string_view units) { return odbc::from_utf16_lossy(units); }

// Claims pieces until claim() returns nullopt and returns them in the order they were claimed,
// which is the order the queue hands them out.
std::vector<Piece> drain(WorkQueue& queue) {
    std::vector<Piece> out;
    while (std::optional<Piece> p = queue.claim()) out.push_back(*p);
    return out;
}

// Compares only start and count; the four-iterator std::equal also fails on different lengths, so
// one extra or missing piece makes the lists unequal.
bool same_pieces(const std::vector<Piece>& a, const std::vector<Piece>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Piece& x, const Piece& y) { return x.start == y.start && x.count == y.count; });
}

// Formats each piece as "(start,count)" with no separator, e.g. {0,3},{3,1} gives "(0,3)(3,1)",
// for the failure message.
std::string describe(const std::vector<Piece>& pieces) {
    std::string out;
    // Appended piecewise: GCC 12 misreads chained operator+ (a false -Wrestrict).
    for (const Piece& p : pieces) {
        out.push_back('(');
        out.append(std::to_string(p.start));
        out.push_back(',');
        out.append(std::to_string(p.count));
        out.push_back(')');
    }
    return out;
}

// ---- split_single_row_insert -------------------------------------------

TEST(SplitSingleRowInsert, HeadEndsAtTheLastValuesAndTheGroupIsTheTrimmedTail) {
    struct Case {
        const char* name;
        std::u16string sql;
        std::u16string head;
        std::u16string group;
    };
    // The head runs through the last VALUES plus exactly one space, and the group is the tail
    // trimmed of white space; e.g. "VALUES   (?)   " gives head "...VALUES " and group "(?)", and
    // "VaLuEs(?)" gains the space it lacked.
    const std::vector<Case> cases = {
        {"lower case kept", u"insert into s.t (a, b) values (?, ?)", u"insert into s.t (a, b) values ", u"(?, ?)"},
        {"three spaces around", u"INSERT INTO T (A) VALUES   (?)   ", u"INSERT INTO T (A) VALUES ", u"(?)"},
        {"mixed case keyword", u"INSERT INTO T (A) VaLuEs(?)", u"INSERT INTO T (A) VaLuEs ", u"(?)"},
        {"two groups pass as one", u"INSERT INTO T (A, B) VALUES (?, ?), (?, ?)", u"INSERT INTO T (A, B) VALUES ",
         u"(?, ?), (?, ?)"},
        {"the last VALUES counts", u"INSERT INTO VALUES_LOG (VALUES) VALUES (?)",
         u"INSERT INTO VALUES_LOG (VALUES) VALUES ", u"(?)"},
        {"nothing before it is parsed", u"values (?)", u"values ", u"(?)"},
        {"line breaks and tabs", u"INSERT INTO T (A)\n VALUES\t\r\n\v\f(?)\n", u"INSERT INTO T (A)\n VALUES ", u"(?)"},
        {"unicode white space",
         u"INSERT INTO T (A) VALUES\u3000\u00A0\u1680\u2000\u200A(?)\u2028\u2029\u202F\u205F\u0085",
         u"INSERT INTO T (A) VALUES ", u"(?)"},
        {"inner spacing copied verbatim", u"INSERT INTO T (A, B) VALUES ( ?,\t? )", u"INSERT INTO T (A, B) VALUES ",
         u"( ?,\t? )"},
        {"empty group passes", u"INSERT INTO T VALUES ()", u"INSERT INTO T VALUES ", u"()"},
        {"text beyond the BMP kept", u"INSERT INTO \U0001D517 (A) VALUES (?)", u"INSERT INTO \U0001D517 (A) VALUES ",
         u"(?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<InsertShape> shape = split_single_row_insert(c.sql);
        // ASSERT_TRUE returns from the whole test body, so one failing case stops the cases after
        // it.
        ASSERT_TRUE(shape.has_value()) << shape.error().display();
        EXPECT_EQ(utf8(shape->head), utf8(c.head));
        EXPECT_EQ(utf8(shape->row_group), utf8(c.group));
    }
}

TEST(SplitSingleRowInsert, MalformedStatementsFailWithTheirParameterMessage) {
    struct Case {
        const char* name;
        std::u16string sql;
        const char* message;
    };
    // The first three cases lack a VALUES keyword; the rest have one but a tail that is not one
    // group, including the two characters the split does not trim as white space, which stay in
    // the tail.
    const std::vector<Case> cases = {
        {"INSERT ... SELECT", u"INSERT INTO T (A) SELECT A FROM U", kNoValues},
        {"empty text", u"", kNoValues},
        {"VALUE is not VALUES", u"INSERT INTO T (A) VALUE (?)", kNoValues},
        {"trailing semicolon", u"INSERT INTO T (A) VALUES (?);", kNotOneGroup},
        {"nothing after VALUES", u"INSERT INTO T (A) VALUES", kNotOneGroup},
        {"only white space after VALUES", u"INSERT INTO T (A) VALUES \u3000 ", kNotOneGroup},
        {"no parentheses", u"INSERT INTO T (A) VALUES ?", kNotOneGroup},
        {"only an opening parenthesis", u"INSERT INTO T (A) VALUES (", kNotOneGroup},
        {"a comment naming VALUES after the group", u"INSERT INTO T (A) VALUES (?) -- VALUES", kNotOneGroup},
        {"zero width space is not white space", u"INSERT INTO T (A) VALUES (?)\u200B", kNotOneGroup},
        {"mongolian vowel separator is not white space", u"INSERT INTO T (A) VALUES \u180E(?)", kNotOneGroup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<InsertShape> shape = split_single_row_insert(c.sql);
        // gtest evaluates the streamed text only when the assertion fails, that is when shape
        // holds a value, so dereferencing it there reads a real InsertShape.
        ASSERT_FALSE(shape.has_value()) << utf8(shape->head) << "|" << utf8(shape->row_group);
        EXPECT_EQ(shape.error().kind(), ErrorKind::Parameter);
        EXPECT_EQ(shape.error().message(), c.message);
    }
}

// ---- RowGroupStatement -----------------------------------------------------

TEST(RowGroupStatement, RepeatsTheGroupJoinedByACommaWithoutSpace) {
    struct Case {
        std::uint64_t rows;
        const char* sql;
    };
    // Head of 28 UTF-16 units and group of 6, shared by all the cases below.
    const RowGroupStatement builder(InsertShape{u"INSERT INTO T (A, B) VALUES ", u"(?, ?)"});
    // Zero rows still builds one group, the same text as one row.
    const std::vector<Case> cases = {
        {0, "INSERT INTO T (A, B) VALUES (?, ?)"},
        {1, "INSERT INTO T (A, B) VALUES (?, ?)"},
        {2, "INSERT INTO T (A, B) VALUES (?, ?),(?, ?)"},
        {3, "INSERT INTO T (A, B) VALUES (?, ?),(?, ?),(?, ?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(utf8(builder.build(c.rows)), c.sql);
    }
    // Length check in UTF-16 units: the 28-unit head, 1000 groups of 6 and 999 commas give 7027.
    EXPECT_EQ(builder.build(1000).size(), 28u + 1000u * 6u + 999u);
}

TEST(RowGroupStatement, BuildsFromTheSplitOfTheCallersStatement) {
    // The trailing spaces are trimmed from the group, the three spaces after values become one,
    // and the rows are joined by bare commas.
    auto shape = split_single_row_insert(u"insert into s.t (a, b) values   (?, ?)   ");
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(utf8(RowGroupStatement(std::move(*shape)).build(3)), "insert into s.t (a, b) values (?, ?),(?, ?),(?, ?)");
}

// ---- StatementLimits and rows_per_statement ------------------------------

struct Known {
    // Each field is fed to StatementLimits only when set; a configured 0 passes as "no limit".
    std::uint64_t configured = 0;  // 0: none
    std::optional<std::uint64_t> longest_ok = std::nullopt;
    std::optional<std::uint64_t> shortest_failed = std::nullopt;
};

// Records the success before the failure; each record only keeps an extreme, so the order does not
// change the result.
void remember(StatementLimits& limits, const Known& k) {
    if (k.longest_ok) limits.record_ok(*k.longest_ok);
    if (k.shortest_failed) limits.record_failed(*k.shortest_failed);
}

TEST(StatementLimits, RecordsKeepTheLongestSuccessAndTheShortestFailure) {
    // A configured 0 with nothing recorded leaves both the configured limit and the budget empty.
    StatementLimits limits(0);
    EXPECT_FALSE(limits.configured_units().has_value()) << "0 configures no limit";
    EXPECT_FALSE(limits.budget().has_value());
    // The recording order is shuffled so that the kept values, 500 and 700, are the largest and
    // smallest seen, not the last ones.
    for (std::uint64_t units : {300u, 500u, 400u}) limits.record_ok(units);
    for (std::uint64_t units : {900u, 700u, 800u}) limits.record_failed(units);
    EXPECT_EQ(limits.longest_ok_units(), 500u);
    EXPECT_EQ(limits.shortest_failed_units(), 700u);
}

TEST(StatementLimits, BudgetIsTheSmallestKnownLimitWithFailuresLessOne) {
    struct Case {
        const char* name;
        Known known;
        std::optional<std::uint64_t> budget;
    };
    // The budget is the smallest of the configured limit, the longest success and the shortest
    // failure less one; e.g. {16000, none, 5000} gives min(16000, 4999) = 4999, and a failure at 0
    // gives 0, not a wrapped value.
    const std::vector<Case> cases = {
        {"nothing known", {}, std::nullopt},
        {"configured only", {16000}, 16000},
        {"a longer success does not raise it", {16000, 20000}, 16000},
        {"a shorter success lowers it", {16000, 3000}, 3000},
        {"a failure allows one unit less", {16000, std::nullopt, 5000}, 4999},
        {"failure below the success", {0, 6000, 5000}, 4999},
        {"success below the failure", {0, 4000, 5000}, 4000},
        {"a failure at one unit leaves nothing", {0, std::nullopt, 1}, 0},
        {"a failure at zero units does not wrap", {0, std::nullopt, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatementLimits limits(c.known.configured);
        remember(limits, c.known);
        EXPECT_EQ(limits.budget(), c.budget);
    }
}

// head of 28 units, group of 6: one row is 34 units and each further row 7.
const RowGroupStatement& two_column_insert() {
    // A function-local static, so every test shares one builder built once.
    static const RowGroupStatement builder(InsertShape{u"INSERT INTO T (A, B) VALUES ", u"(?, ?)"});
    return builder;
}

// A builder whose text does not grow with the rows.
class FixedText final : public StatementBuilder {
public:
    // Returns the same text for any row count, so its length never depends on the rows.
    std::u16string build(std::uint64_t) const override { return u"MERGE INTO T USING (VALUES 1) S ON 1 = 1"; }
};

TEST(RowsPerStatement, BatchSizeLoweredToWhatFitsTheBudget) {
    struct Case {
        const char* name;
        Known known;
        std::uint64_t batch_size;
        std::uint64_t rows;
    };
    // With the two-column builder, n rows take 27 + 7n units: a budget of 97 fits 10 rows exactly,
    // 96 fits 9, and a shortest failure at 98 leaves a budget of 97, hence 10. A batch of 0 counts
    // as 1, and one row is sent even when 34 units exceed the budget.
    const std::vector<Case> cases = {
        {"no budget: the batch size", {}, 1000, 1000},
        {"no budget, batch 0 counts as 1", {}, 0, 1},
        {"budget with room: the batch size", {16000}, 1000, 1000},
        {"batch 0 under a budget", {16000}, 0, 1},
        {"the budget fits exactly 10 rows", {97}, 1000, 10},
        {"one unit less fits 9", {96}, 1000, 9},
        {"one row alone exceeds the budget: still 1", {10}, 1000, 1},
        {"a zero budget still sends 1", {0, std::nullopt, 1}, 1000, 1},
        {"the longest success caps it", {16000, 97}, 1000, 10},
        {"below the shortest failure", {16000, std::nullopt, 98}, 1000, 10},
        {"a failure at the 10-row length", {16000, std::nullopt, 97}, 1000, 9},
        {"a large budget with a small batch", {1000000}, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatementLimits limits(c.known.configured);
        remember(limits, c.known);
        EXPECT_EQ(rows_per_statement(two_column_insert(), c.batch_size, limits), c.rows);
    }
}

TEST(RowsPerStatement, TheChosenCountIsTheLargestThatFitsForEveryBudget) {
    const RowGroupStatement& builder = two_column_insert();
    // The most rows that fit here is (400 - 27) / 7 = 53, so the batch size of 1000 is never the
    // cap, and rows + 1 must exceed each budget.
    for (std::uint64_t budget = 1; budget <= 400; ++budget) {
        SCOPED_TRACE(budget);
        StatementLimits limits(budget);
        const std::uint64_t rows = rows_per_statement(builder, 1000, limits);
        ASSERT_GE(rows, 1u);
        // The fit check is skipped for one row, because budgets under 34 units still get one row
        // although it does not fit.
        if (rows > 1) {
            EXPECT_LE(builder.build(rows).size(), budget);
        }
        EXPECT_GT(builder.build(rows + 1).size(), budget);
    }
}

TEST(RowsPerStatement, TextThatDoesNotGrowWithRowsTakesTheBatchSize) {
    StatementLimits limits(10);
    // The budget becomes min(10, 5, 3 - 1) = 2 units, far below the text's length, yet the test
    // expects the batch size because the text does not grow with rows.
    remember(limits, {10, 5, 3});
    EXPECT_EQ(rows_per_statement(FixedText(), 250, limits), 250u);
    EXPECT_EQ(rows_per_statement(FixedText(), 0, limits), 1u);
}

// ---- WorkQueue -----------------------------------------------------------

TEST(WorkQueue, PiecesInRowOrderWithTheRemainderLast) {
    struct Case {
        std::uint64_t rows;
        std::uint64_t per_statement;
        std::vector<Piece> pieces;
    };
    // Rows are cut into per_statement pieces in row order with the remainder last; 0 rows gives no
    // pieces, and a per_statement of 0 acts as 1.
    const std::vector<Case> cases = {
        {2500, 1000, {{0, 1000}, {1000, 1000}, {2000, 500}}},
        {3, 1000, {{0, 3}}},
        {7, 3, {{0, 3}, {3, 3}, {6, 1}}},
        {6, 3, {{0, 3}, {3, 3}}},
        {3, 1, {{0, 1}, {1, 1}, {2, 1}}},
        {0, 1000, {}},
        {3, 0, {{0, 1}, {1, 1}, {2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows by " + std::to_string(c.per_statement));
        WorkQueue queue(c.rows, c.per_statement);
        const std::vector<Piece> got = drain(queue);
        EXPECT_TRUE(same_pieces(got, c.pieces)) << describe(got);
        // A drained queue keeps returning nullopt on later claims.
        EXPECT_FALSE(queue.claim().has_value());
    }
}

TEST(WorkQueue, HalvesAreClaimedNextFirstHalfFirstOddRowToTheSecond) {
    struct Case {
        const char* name;
        Piece halved;
        std::vector<Piece> then;
    };
    // The halves of the given piece come out before the pieces still queued, the first half first;
    // an odd count puts the extra row in the second half, 7 giving 3 then 4. The halved piece is
    // taken as passed, not checked against the claimed one.
    const std::vector<Case> cases = {
        {"even", {0, 1000}, {{0, 500}, {500, 500}, {1000, 1000}, {2000, 500}}},
        {"odd", {1000, 7}, {{1000, 3}, {1003, 4}, {1000, 1000}, {2000, 500}}},
        {"two rows", {2000, 2}, {{2000, 1}, {2001, 1}, {1000, 1000}, {2000, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkQueue queue(2500, 1000);
        ASSERT_TRUE(queue.claim().has_value());
        queue.requeue_halves(c.halved);
        const std::vector<Piece> got = drain(queue);
        EXPECT_TRUE(same_pieces(got, c.then)) << describe(got);
    }
}

// A 1000-row piece is halved until each part has at most 3 rows. Because halves go to the front,
// first half first, the kept parts come back contiguous and in row order, summing to 1000.
TEST(WorkQueue, HalvingAgainAndAgainCoversThePieceOnce) {
    WorkQueue queue(1000, 1000);
    std::vector<Piece> done;
    while (std::optional<Piece> p = queue.claim()) {
        if (p->count > 3)
            queue.requeue_halves(*p);
        else
            done.push_back(*p);
    }
    std::uint64_t next = 0;
    for (const Piece& p : done) {
        ASSERT_EQ(p.start, next) << "halves come back in row order";
        ASSERT_GE(p.count, 1u);
        next += p.count;
    }
    EXPECT_EQ(next, 1000u);
}

TEST(WorkQueue, ConcurrentClaimsHandOutEveryRowExactlyOnce) {
    // Four threads claim pieces of 7 rows and halve those that start at a multiple of 3 and have
    // at least 2 rows. A thread that finds the queue empty may stop while another is about to
    // requeue halves; that thread's own loop then claims them.
    constexpr std::uint64_t kRows = 100000;
    WorkQueue queue(kRows, 7);
    std::vector<std::vector<Piece>> claimed(4);
    std::vector<std::thread> threads;
    for (auto& mine : claimed)
        threads.emplace_back([&queue, &mine] {
            while (std::optional<Piece> p = queue.claim()) {
                // Some pieces are halved back, as a worker does after a
                // statement that was too long.
                if (p->count >= 2 && p->start % 3 == 0)
                    queue.requeue_halves(*p);
                else
                    mine.push_back(*p);
            }
        });
    for (auto& t : threads) t.join();
    std::vector<int> seen(kRows, 0);
    for (const auto& mine : claimed)
        for (const Piece& p : mine)
            for (std::uint64_t r = p.start; r < p.start + p.count; ++r) ++seen[r];
    // Counting rows seen exactly once catches both a missed row (0) and a duplicated one (2 or
    // more), since either lowers the count below kRows.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(kRows));
}

// ---- is_halvable ----------------------------------------------------------

TEST(IsHalvable, OnlyTooLongQueryErrorsMayBeCuredByHalving) {
    struct Case {
        const char* name;
        CoreError error;
        bool halvable;
    };
    // Only query errors count: SQLSTATE exactly "HY090", matched case-sensitively, or a native
    // code of ±101 or ±54001. SQLSTATE 54001 with native 0 is not enough, and the smallest int32
    // native code, whose negation does not fit in int32, must still give false.
    const std::vector<Case> cases = {
        {"driver manager HY090", CoreError::query("HY090", "invalid string or buffer length", {}, 0), true},
        {"SQL0101 as Db2 for i reports it", CoreError::query("54001", "too long or complex", {}, -101), true},
        {"positive 101", CoreError::query("HY000", "x", {}, 101), true},
        {"native 54001", CoreError::query("HY000", "x", {}, 54001), true},
        {"native -54001", CoreError::query("HY000", "x", {}, -54001), true},
        {"SQLSTATE 54001 alone", CoreError::query("54001", "x", {}, 0), false},
        {"lower-case hy090", CoreError::query("hy090", "x", {}, 0), false},
        {"HY090 with a suffix", CoreError::query("HY0900", "x", {}, 0), false},
        {"duplicate key", CoreError::query("23505", "duplicate", {}, -803), false},
        {"row in use", CoreError::query("57033", "fila en uso", {}, -913), false},
        {"native 1010", CoreError::query("HY000", "x", {}, 1010), false},
        {"the smallest native code", CoreError::query("HY000", "x", {}, std::numeric_limits<std::int32_t>::min()),
         false},
        {"a Connect error naming HY090", CoreError::connect("HY090"), false},
        {"a Parameter error", CoreError::parameter("executebatch"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_halvable(c.error), c.halvable);
    }
}

// ---- plan_concurrency -----------------------------------------------------

TEST(PlanConcurrency, CeilingOfRowsPerWorkerCappedByMaxWorkersAndNeverZero) {
    struct Case {
        std::uint64_t total_rows, min_rows_per_worker, max_workers, workers;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Workers are the ceiling of total / min rows per worker, capped by max_workers and never
    // below 1; e.g. 1001 / 500 gives 3 and 1000 / 500 gives 2. A minimum of 0 takes max_workers, a
    // max_workers of 0 gives 1, and kMax rows must not overflow the ceiling.
    const std::vector<Case> cases = {
        {0, 500, 4, 1},   {200, 500, 4, 1},    {1001, 500, 4, 3}, {10000, 500, 4, 4}, {10, 0, 0, 1},
        {1000, 500, 4, 2}, {1001, 500, 0, 1},  {10, 0, 4, 4},     {0, 0, 0, 1},       {kMax, 1, 3, 3},
        {kMax, kMax, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total_rows) + ", " + std::to_string(c.min_rows_per_worker) + ", " +
                     std::to_string(c.max_workers));
        EXPECT_EQ(plan_concurrency(c.total_rows, c.min_rows_per_worker, c.max_workers), c.workers);
    }
}

}  // namespace
}  // namespace vantorel
