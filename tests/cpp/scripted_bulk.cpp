// Bulk execution against the scripted driver answering as Db2 for i and the
// driver manager do: statements too long for either, busy rows, failing
// pieces, and several workers or tasks sharing one engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../scripted_driver/testing.h"
#include "core/bulk.h"
#include "core/odbc/utf16.h"
#include "runtime/runtime.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using scripted_testing::json;
using scripted_testing::Scenario;

// A one-row insert with two markers, 34 UTF-16 units long, which is units_for(1). Most tests use
// it so that piece lengths follow units_for exactly.
constexpr const char16_t* kInsert = u"INSERT INTO T (A, B) VALUES (?, ?)";
// The length of kInsert rewritten for n rows: a head of 28 units, then a
// group of 6 per row and a comma between groups.
constexpr std::uint64_t units_for(std::uint64_t rows) { return 27 + 7 * rows; }

// Created on the first call and then shared by every test in this file, so all engines, operations
// and workers here run on the same runtime.
rt::Runtime& runtime() {
    static std::shared_ptr<rt::Runtime> shared = *rt::Runtime::create(2);
    return *shared;
}

// If create fails, the expectation records a non-fatal failure and nullptr is returned.
std::shared_ptr<Engine> engine_for(const Scenario& scenario, EngineOptions options = {}) {
    auto engine = Engine::create(SecretString(scenario.connection_string()), options);
    EXPECT_TRUE(engine.has_value());
    return engine ? *engine : nullptr;
}

// Row i holds i and a short text, so a statement's first value names the
// first row of its piece.
SharedRows numbered_rows(std::uint64_t n) {
    // Row i is the pair (i, "v"), bound to the statement's two markers.
    auto rows = std::make_shared<Rows>();
    rows->reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) rows->push_back({ParamValue(static_cast<std::int64_t>(i)), ParamValue(u"v")});
    return rows;
}

// block_on runs the coroutine on the shared runtime and waits for it on this thread. flatten
// merges the runtime's own outcome with the body's Result into one Result<T>.
template <class T>
Result<T> run(asio::awaitable<Result<T>> body) {
    return rt::flatten(rt::block_on(runtime(), std::move(body)));
}

// The default batch size of 1000 is the number of rows per statement before any length limit
// lowers it.
Result<BulkTotals> serial(const std::shared_ptr<Engine>& engine, std::u16string sql, SharedRows rows,
                          std::uint64_t batch_size = 1000) {
    return run(executebatch(engine, std::move(sql), std::move(rows), batch_size));
}

// Always shapes kInsert, whatever the rows, and hands the built statement to the workers as a
// shared read-only builder.
Result<WorkerReport> workers(const std::shared_ptr<Engine>& engine, SharedRows rows, std::uint64_t requested,
                             std::uint64_t batch_size, bool fail_fast) {
    auto shape = split_single_row_insert(kInsert);
    EXPECT_TRUE(shape.has_value());
    auto builder = std::make_shared<const RowGroupStatement>(std::move(*shape));
    return run(execute_workers(runtime(), engine, builder, std::move(rows), requested, batch_size, fail_fast));
}

// One execution as the driver saw it.
struct Exec {
    // Equals the number of the statement's first row, since numbered_rows puts the row index in
    // the first marker.
    std::uint64_t start = 0;  // first value of the statement
    // Derived from the parameter count, so an execution with no parameters has 0 rows and start 0.
    std::uint64_t rows = 0;   // two markers per row
    std::uint64_t units = 0;
    // Empty for an execution the driver accepted.
    std::string rejected;     // "HY090" / "54001" when the length was refused
    // The driver's identifier for the connection that ran the statement, used to tell workers
    // apart.
    std::uint64_t conn = 0;
    // Defaults to 0 when the log line has no such field.
    std::uint64_t execution = 0;
    std::string sql;
};

// Reads the driver's execution log in order. at() throws if params, units, conn or sql is missing,
// while rejected and execution fall back to defaults.
std::vector<Exec> executions(const Scenario& scenario) {
    std::vector<Exec> out;
    for (const json& line : scenario.executions()) {
        Exec e;
        const json& params = line.at("params");
        e.rows = params.size() / 2;
        if (!params.empty()) e.start = params.at(0).at("value").get<std::uint64_t>();
        e.units = line.at("units").get<std::uint64_t>();
        e.rejected = line.value("rejected", std::string());
        e.conn = line.at("conn").get<std::uint64_t>();
        e.execution = line.value("execution", std::uint64_t{0});
        e.sql = line.at("sql").get<std::string>();
        out.push_back(std::move(e));
    }
    return out;
}

// (start, rows) of each execution, refused ones marked with a "!".
std::vector<std::string> piece_trace(const std::vector<Exec>& execs) {
    std::vector<std::string> out;
    for (const Exec& e : execs)
        out.push_back(std::to_string(e.start) + "+" + std::to_string(e.rows) + (e.rejected.empty() ? "" : "!"));
    return out;
}

// The diagnostic record the scripted driver returns for a failed call.
json diag(const char* sqlstate, int native, const char* message) {
    return {{"sqlstate", sqlstate}, {"native", native}, {"message", message}};
}
// Wraps a diagnostic as one entry of a rule's answers list, so that answer fails instead of
// reporting a row count.
json failing(const char* sqlstate, int native, const char* message) {
    return {{"error", diag(sqlstate, native, message)}};
}

// Polls every 5 ms. The predicate is checked before the deadline, so a predicate that is already
// true returns at once. false comes back only once the limit has passed with the predicate still
// false.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Lossy conversion so that UTF-16 statements can be compared with the UTF-8 strings in the
// driver's log.
std::string utf8(std::u16string_view units) { return odbc::from_utf16_lossy(units); }

// ---- the serial statement loop ---------------------------------------------

TEST(ScriptedBulk, SerialFormSendsEachPieceAsOneStatementWithItsRowsInOrder) {
    // pieces lists, in order, the row count of each statement the driver must see.
    struct Case {
        const char* name;
        std::u16string sql;
        std::uint64_t rows;
        std::uint64_t batch_size;
        std::uint64_t max_statement_units;
        std::vector<std::uint64_t> pieces;
    };
    // With the limit at units_for(10) = 97 units, at most 10 rows fit per statement, so 25 rows go
    // out as 10, 10 and 5 even though the batch size is 1000. A limit of 0 leaves the batch size
    // alone, so 2500 rows by 2000 go out as 2000 and 500.
    const std::vector<Case> cases = {
        {"lower case kept, one statement", u"insert into s.t (a, b) values (?, ?)", 3, 1000, 16000, {3}},
        {"2500 rows by 1000", kInsert, 2500, 1000, 16000, {1000, 1000, 500}},
        {"batch size 0 sends one row each", kInsert, 3, 0, 16000, {1, 1, 1}},
        {"no configured limit: the batch size alone", kInsert, 2500, 2000, 0, {2000, 500}},
        {"the configured limit lowers the batch size", kInsert, 25, 1000, units_for(10), {10, 10, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        json answers = json::array();
        // One answer per expected statement, each reporting that piece's rows, so the summed
        // rows_affected equals the row count.
        for (std::uint64_t n : c.pieces) answers.push_back({{"row_count", n}});
        // The rule matches on the first 13 units of the statement ("INSERT INTO T" or "insert into
        // s"), so the lower-case text must reach the driver as the caller wrote it.
        scenario.rule({{"prefix", utf8(c.sql.substr(0, 13))}, {"answers", answers}});
        scenario.write();
        EngineOptions options;
        options.max_statement_units = c.max_statement_units;
        auto engine = engine_for(scenario, options);

        auto totals = serial(engine, c.sql, numbered_rows(c.rows), c.batch_size);

        ASSERT_TRUE(totals.has_value()) << totals.error().display();
        EXPECT_EQ(totals->rows_affected, static_cast<std::int64_t>(c.rows));
        EXPECT_EQ(totals->batches, c.pieces.size());
        const auto execs = executions(scenario);
        ASSERT_EQ(execs.size(), c.pieces.size());
        auto shape = split_single_row_insert(c.sql);
        ASSERT_TRUE(shape.has_value());
        // Builds the expected text for each piece size with the same splitter the bulk code relies
        // on.
        const RowGroupStatement builder(std::move(*shape));
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < execs.size(); ++i) {
            // Pieces must be contiguous: each one starts where the previous one ended.
            EXPECT_EQ(execs[i].start, next);
            EXPECT_EQ(execs[i].rows, c.pieces[i]);
            EXPECT_EQ(execs[i].sql, utf8(builder.build(c.pieces[i])));
            next += c.pieces[i];
        }
        // Every value of every row, row after row, reached the driver.
        std::uint64_t row = 0;
        for (const json& line : scenario.executions()) {
            const json& params = line.at("params");
            for (std::size_t p = 0; p < params.size(); p += 2, ++row) {
                ASSERT_EQ(params.at(p).at("value").get<std::uint64_t>(), row);
                ASSERT_EQ(params.at(p + 1).at("value").get<std::string>(), "v");
            }
        }
        EXPECT_EQ(row, c.rows);
        // The lease taken for the operation has gone back to the pool.
        EXPECT_EQ(engine->leased_count(), 0u);
    }
}

TEST(ScriptedBulk, SerialFormChecksTheStatementOnItsLeaseAndRunsNothingForNoRows) {
    struct Case {
        const char* name;
        bool login_refused;
        std::u16string sql;
        std::uint64_t rows;
        std::optional<ErrorKind> error;
    };
    // An INSERT ... SELECT is not a single-row VALUES insert, so it fails as a Parameter error
    // even with zero rows. With the login refused, the same statement fails as Connect instead,
    // which shows the lease is taken before the statement is checked.
    const std::vector<Case> cases = {
        {"no rows: an empty report", false, kInsert, 0, std::nullopt},
        {"no rows still checks the statement", false, u"INSERT INTO T (A) SELECT A FROM U", 0, ErrorKind::Parameter},
        {"the lease comes first", true, u"INSERT INTO T (A) SELECT A FROM U", 3, ErrorKind::Connect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        if (c.login_refused) scenario.data()["login"]["refuse"] = true;
        scenario.write();
        auto engine = engine_for(scenario);

        auto totals = serial(engine, c.sql, numbered_rows(c.rows));

        if (c.error) {
            ASSERT_FALSE(totals.has_value());
            EXPECT_EQ(totals.error().kind(), *c.error) << totals.error().display();
        } else {
            ASSERT_TRUE(totals.has_value()) << totals.error().display();
            EXPECT_EQ(totals->rows_affected, 0);
            EXPECT_EQ(totals->batches, 0u);
        }
        // Even the zero-row cases connect once, because the serial form takes its lease before
        // anything else.
        EXPECT_EQ(scenario.calls("SQLDriverConnectW").size(), 1u) << "one lease taken";
        EXPECT_TRUE(scenario.executions().empty());
    }
}

// Counts SQLFreeStmt calls made with SQL_RESET_PARAMS, the driver-side sign that bound parameters
// were dropped.
std::size_t parameter_resets(const Scenario& scenario) {
    std::size_t n = 0;
    for (const json& line : scenario.calls("SQLFreeStmt"))
        if (line.at("option").get<int>() == SQL_RESET_PARAMS) ++n;
    return n;
}

TEST(ScriptedBulk, APreparedStatementBindsRowsWhereTheyAreAndResetsItsBindingsOnlyWhenTheirCountChanges) {
    Scenario scenario;
    scenario.rule({{"prefix", "INSERT INTO T"}, {"row_count", 2}});
    scenario.write();
    auto engine = engine_for(scenario);
    auto lease = rt::flatten(rt::block_on(runtime(), engine->acquire()));
    ASSERT_TRUE(lease.has_value()) << lease.error().display();
    auto shape = split_single_row_insert(kInsert);
    ASSERT_TRUE(shape.has_value());
    // The text for two rows, with four markers, is used for every execution below.
    const std::u16string two_rows = RowGroupStatement(std::move(*shape)).build(2);
    auto row = [](std::int64_t a, const char16_t* b) { return Params{ParamValue(a), ParamValue(b)}; };
    const Rows first{row(1, u"a"), row(2, u"b")};
    const Rows second{row(3, u"c"), row(4, u"d")};
    const Rows one_row{row(7, u"g")};
    // Kept across the calls so the statement is prepared only once and later executions reuse it.
    PreparedStatement prepared;

    ASSERT_TRUE(lease->execute_prepared_rows(prepared, two_rows, first).has_value());
    ASSERT_TRUE(lease->execute_prepared_rows(prepared, two_rows, second).has_value());
    ASSERT_TRUE(lease->execute_prepared(prepared, two_rows, Params{5, u"e", 6, u"f"}).has_value());
    // Three executions with four values each keep the same binding count, so no reset is needed.
    EXPECT_EQ(parameter_resets(scenario), 0u);
    // Two values for four markers: the two last markers must not keep the
    // buffers of the execution before.
    (void)lease->execute_prepared_rows(prepared, two_rows, one_row);
    // Two values for four markers changes the binding count, which costs exactly one reset.
    EXPECT_EQ(parameter_resets(scenario), 1u);
    prepared.reset();

    std::vector<json> values;
    for (const json& line : scenario.executions()) {
        json these = json::array();
        for (const json& p : line.at("params")) these.push_back(p.at("value"));
        values.push_back(these);
    }
    // The last execution logs only the two values bound, with nothing carried over from the
    // execution before it.
    const std::vector<json> expected{json::array({1, "a", 2, "b"}), json::array({3, "c", 4, "d"}),
                                     json::array({5, "e", 6, "f"}), json::array({7, "g"})};
    EXPECT_EQ(values, expected);
    EXPECT_EQ(scenario.calls("SQLPrepareW").size(), 1u);
    // Checked after all executions: the bound strings are still in the caller's rows.
    EXPECT_EQ(first[1][1], ParamValue(u"b")) << "the caller's rows are left as they were";
}

// ---- statements that are too long --------------------------------------------

struct TooLong {
    const char* name;
    const char* limit;       // the scenario's statement_limits key
    const char* sqlstate;
    std::int32_t native;
};
// Each length test runs once per entry: once for the driver manager's HY090 and once for the
// database's SQL0101.
const TooLong kTooLong[] = {
    {"driver manager HY090", "hy090_above", "HY090", 0},
    {"SQL0101", "too_long_above", "54001", -101},
};

TEST(ScriptedBulk, APieceTooLongIsRetriedAsTwoHalvesBeforeAnyOtherAndTheNextOperationStaysBelowIt) {
    for (const TooLong& t : kTooLong) {
        SCOPED_TRACE(t.name);
        Scenario scenario;
        // Between the lengths of 500 and 1000 rows.
        scenario.data()["statement_limits"] = {{t.limit, 5000}};
        // With the limit at 5000, units_for(500) = 3527 passes and units_for(1000) = 7027 is
        // refused. Every accepted statement answers 500 rows, so five of them make 2500.
        scenario.rule({{"prefix", "INSERT INTO T"}, {"row_count", 500}});
        scenario.write();
        auto engine = engine_for(scenario);

        auto first = serial(engine, kInsert, numbered_rows(2500));

        ASSERT_TRUE(first.has_value()) << first.error().display();
        EXPECT_EQ(first->rows_affected, 2500);
        // Only accepted statements count as batches; the two refused tries do not.
        EXPECT_EQ(first->batches, 5u);
        auto execs = executions(scenario);
        // Each piece of 1000 is tried at its size and halved in turn.
        const std::vector<std::string> expected{"0+1000!", "0+500",    "500+500", "1000+1000!",
                                                "1000+500", "1500+500", "2000+500"};
        // The second 1000-row piece is still tried whole. The last piece holds only the remaining
        // 500 rows, so it is never refused.
        EXPECT_EQ(piece_trace(execs), expected);
        for (const Exec& e : execs) {
            if (!e.rejected.empty()) {
                EXPECT_EQ(e.rejected, t.sqlstate);
            }
        }
        // After the run, the engine remembers 7027 units as the shortest refusal and 3527 as the
        // longest success.
        EXPECT_EQ(engine->limits().shortest_failed_units(), units_for(1000));
        EXPECT_EQ(engine->limits().longest_ok_units(), units_for(500));

        // A second operation on the same engine. With 7027 units known to fail, its 1000 rows go
        // straight out as two statements of 500.
        auto second = serial(engine, kInsert, numbered_rows(1000));

        ASSERT_TRUE(second.has_value()) << second.error().display();
        execs = executions(scenario);
        // Seven executions from the first operation plus two from this one, with no refused try in
        // between.
        ASSERT_EQ(execs.size(), 9u) << "two statements of 500 rows";
        for (std::size_t i = 7; i < execs.size(); ++i) {
            EXPECT_TRUE(execs[i].rejected.empty());
            EXPECT_EQ(execs[i].rows, 500u);
            EXPECT_LT(execs[i].units, *engine->limits().shortest_failed_units());
        }
    }
}

TEST(ScriptedBulk, AOneRowStatementTooLongEndsTheOperationWithItsError) {
    for (const TooLong& t : kTooLong) {
        SCOPED_TRACE(t.name);
        Scenario scenario;
        // Shorter than a one-row statement.
        scenario.data()["statement_limits"] = {{t.limit, 20}};
        // A limit of 20 units is below units_for(1) = 34, so no split can ever be accepted.
        scenario.rule({{"prefix", "INSERT INTO T"}, {"row_count", 1}});
        scenario.write();
        auto engine = engine_for(scenario);

        auto totals = serial(engine, kInsert, numbered_rows(3));

        ASSERT_FALSE(totals.has_value());
        EXPECT_EQ(totals.error().kind(), ErrorKind::Query);
        EXPECT_EQ(totals.error().sqlstate(), t.sqlstate);
        EXPECT_EQ(totals.error().native_error(), t.native);
        // The error is still of the halvable kind; the operation ends only because a one-row piece
        // cannot be split further.
        EXPECT_TRUE(is_halvable(totals.error()));
        // Three rows (48 units) are refused, then the first row alone (34 units) is refused, and
        // rows 1 and 2 are never tried.
        const std::vector<std::string> expected{"0+3!", "0+1!"};
        EXPECT_EQ(piece_trace(executions(scenario)), expected);
        // Only the halved piece's length is remembered.
        EXPECT_EQ(engine->limits().shortest_failed_units(), units_for(3));
        EXPECT_FALSE(engine->limits().longest_ok_units().has_value());
        // The lease is returned on the error path too.
        EXPECT_EQ(engine->leased_count(), 0u);
    }
}

TEST(ScriptedBulk, TheLongestSuccessCapsEveryLaterOperationOfTheEngine) {
    Scenario scenario;
    // Every statement answers 3 rows, whatever its size.
    scenario.rule({{"prefix", "INSERT INTO T"}, {"row_count", 3}});
    scenario.write();
    auto engine = engine_for(scenario);  // default options: 16000 units, 1000 rows

    auto small = serial(engine, kInsert, numbered_rows(3));
    ASSERT_TRUE(small.has_value()) << small.error().display();
    // The 3-row statement of 48 units is now the longest length known to work.
    EXPECT_EQ(engine->limits().longest_ok_units(), units_for(3));

    auto large = serial(engine, kInsert, numbered_rows(10000));

    ASSERT_TRUE(large.has_value()) << large.error().display();
    // 10000 rows capped at 3 per statement give 3333 statements of 3 and one of 1, 3334 in all.
    // This happens even though the default of 1000 rows (7027 units) would fit the 16000-unit
    // limit.
    EXPECT_EQ(large->batches, 3334u);
    const auto execs = executions(scenario);
    // One execution comes from the first operation, then the 3334 of this one. The loop skips both
    // the very first and the last.
    ASSERT_EQ(execs.size(), 1u + 3334u);
    for (std::size_t i = 1; i + 1 < execs.size(); ++i) ASSERT_EQ(execs[i].rows, 3u) << i;
    EXPECT_EQ(execs.back().rows, 1u);
    // The lone final row is row 9999, coming after 3333 × 3 = 9999 rows.
    EXPECT_EQ(execs.back().start, 9999u);
    // Nothing longer was tried, so the remembered success length does not grow.
    EXPECT_EQ(engine->limits().longest_ok_units(), units_for(3));
}

// ---- busy rows and resources ---------------------------------------------------

TEST(ScriptedBulk, BusyResourceIsRetriedAfter100_200And300Milliseconds) {
    // 57033 (native -913) and 57011 (-904) are the busy-resource answers that get retried; 23505
    // is an ordinary error.
    const json in_use = failing("57033", -913, "SQL0913 fila en uso");
    const json limit = failing("57011", -904, "SQL0904 limite de recurso");
    const json duplicate = failing("23505", -803, "SQL0803 clave duplicada");
    const json ok = {{"row_count", 1}};
    struct Case {
        const char* name;
        json answers;
        std::size_t executions;
        // nullopt means the operation must succeed.
        std::optional<std::string> sqlstate;  // of the error returned
        // A lower bound on the elapsed time, set a little below the sum of the waits expected
        // before the last attempt.
        std::chrono::milliseconds at_least;
    };
    // "913 on every attempt": four attempts after waits of 100 + 200 + 300 = 600 ms, then its
    // error. "904 twice": waits of 100 + 200 = 300 ms before the third attempt succeeds. "913 then
    // another error": one 100 ms wait, and the 23505 is not retried. "another error": no wait, one
    // attempt.
    const std::vector<Case> cases = {
        {"913 on every attempt", json::array({in_use}), 4, "57033", 550ms},
        {"904 twice, then success", json::array({limit, limit, ok}), 3, std::nullopt, 280ms},
        {"913 then another error", json::array({in_use, duplicate}), 2, "23505", 90ms},
        {"another error is not retried", json::array({duplicate, ok}), 1, "23505", 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        scenario.rule({{"prefix", "INSERT INTO T"}, {"answers", c.answers}});
        scenario.write();
        auto engine = engine_for(scenario);

        const auto began = std::chrono::steady_clock::now();
        auto totals = serial(engine, kInsert, numbered_rows(1));
        const auto took = std::chrono::steady_clock::now() - began;

        const auto lines = scenario.executions();
        EXPECT_EQ(lines.size(), c.executions);
        for (const json& line : lines) {
            // A retry binds the row again, not what the first attempt left.
            ASSERT_EQ(line.at("params").size(), 2u);
            EXPECT_EQ(line.at("params").at(0).at("value"), 0);
            EXPECT_EQ(line.at("params").at(1).at("value"), "v");
        }
        EXPECT_GE(took, c.at_least);
        if (c.sqlstate) {
            ASSERT_FALSE(totals.has_value());
            EXPECT_EQ(totals.error().sqlstate(), *c.sqlstate);
        } else {
            ASSERT_TRUE(totals.has_value()) << totals.error().display();
            EXPECT_EQ(totals->batches, 1u);
            EXPECT_EQ(totals->rows_affected, 1);
        }
    }
}

TEST(ScriptedBulk, RetriesOfACallersOwnListBindItAgainEveryTime) {
    Scenario scenario;
    scenario.rule({{"prefix", "UPDATE T"},
                   {"answers", json::array({failing("57033", -913, "SQL0913 fila en uso"), {{"row_count", 2}}})}});
    scenario.write();
    auto engine = engine_for(scenario);
    // This path runs on a lease held directly by the test, not through the bulk loop.
    auto lease = rt::flatten(rt::block_on(runtime(), engine->acquire()));
    ASSERT_TRUE(lease.has_value()) << lease.error().display();
    const Params params{ParamValue(std::int64_t{42}), ParamValue(u"texto")};

    // The first attempt meets 57033 and is retried; the second attempt answers 2 rows.
    auto done = exec_with_retry(*lease, u"UPDATE T SET B = ? WHERE A = ?", params);

    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(*done, 2);
    const auto lines = scenario.executions();
    ASSERT_EQ(lines.size(), 2u);
    for (const json& line : lines) {
        ASSERT_EQ(line.at("params").size(), 2u);
        EXPECT_EQ(line.at("params").at(0).at("value"), 42);
        EXPECT_EQ(line.at("params").at(1).at("value"), "texto");
    }
    // Both attempts were bound from the caller's list, which still holds its two values
    // afterwards.
    ASSERT_EQ(params.size(), 2u) << "the caller's list is left as it was";
    EXPECT_EQ(std::get<std::u16string>(params[1]), u"texto");
}

// ---- workers over one queue ------------------------------------------------------

TEST(ScriptedBulk, WorkerCountIsTheSmallestOfPoolRequestAndRows) {
    struct Case {
        // workers is the expected count: the smallest of pool, requested and rows, with a request
        // of 0 counted as 1.
        std::uint64_t pool, requested, rows, workers;
    };
    // For example, pool 4, request 8 and 2 rows give 2 workers; pool 4 with request 0 gives 1.
    const std::vector<Case> cases = {{4, 8, 10, 4}, {4, 8, 2, 2}, {4, 0, 10, 1}, {2, 3, 100, 2}, {4, 1, 10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pool " + std::to_string(c.pool) + ", requested " + std::to_string(c.requested) + ", rows " +
                     std::to_string(c.rows));
        Scenario scenario;
        // Slow enough that no worker gets a connection another one returned.
        scenario.rule({{"prefix", "INSERT INTO T"}, {"row_count", 1}, {"delay_ms", 60}});
        scenario.write();
        EngineOptions options;
        options.pool_size = c.pool;
        auto engine = engine_for(scenario, options);

        auto report = workers(engine, numbered_rows(c.rows), c.requested, 1000, false);

        ASSERT_TRUE(report.has_value()) << report.error().display();
        // Each worker opens its own connection, and the pool grows to exactly that many.
        EXPECT_EQ(scenario.calls("SQLDriverConnectW").size(), c.workers);
        EXPECT_EQ(engine->size(), c.workers);
        EXPECT_EQ(engine->leased_count(), 0u);
        // The 1000-row batch covers all rows in one statement, yet every worker still connected,
        // so each worker takes a lease even when it gets no piece.
        EXPECT_EQ(report->batches, 1u) << "the rows per statement are capped at the row count";
        EXPECT_TRUE(report->failures.empty());
    }
}

TEST(ScriptedBulk, WorkersWithoutFailFastReportEachFailedPieceByItsFirstRow) {
    Scenario scenario;
    // Only the last piece, of one row, has this text.
    scenario.rule({{"exact", "INSERT INTO T (A, B) VALUES (?, ?)"},
                   {"error", diag("23505", -803, "SQL0803 clave duplicada")}});
    // Every other statement succeeds with 1000 rows. Splitting 2001 rows by 1000 leaves a final
    // one-row piece, whose text equals the single-row insert.
    scenario.rule({{"prefix", "INSERT INTO T"}, {"row_count", 1000}});
    scenario.write();
    auto engine = engine_for(scenario);

    auto report = workers(engine, numbered_rows(2001), 3, 1000, false);

    ASSERT_TRUE(report.has_value()) << report.error().display();
    ASSERT_EQ(report->failures.size(), 1u);
    // The failure is reported by the first row of its piece, row 2000, and the other pieces still
    // run.
    EXPECT_EQ(report->failures[0].first, 2000u);
    EXPECT_EQ(report->failures[0].second, "error de consulta [23505]: SQL0803 clave duplicada");
    // Only the two 1000-row pieces count, both in rows and in batches.
    EXPECT_EQ(report->rows_affected, 2000);
    EXPECT_EQ(report->batches, 2u);
}

TEST(ScriptedBulk, WorkersCollectAFailureAtWhicheverPieceItStrikesAndGoOn) {
    Scenario scenario;
    // The first statement the driver answers fails; every later one succeeds after 2 ms.
    scenario.rule({{"prefix", "INSERT INTO T"},
                   {"answers", json::array({failing("23505", -803, "SQL0803 clave duplicada"),
                                            {{"row_count", 1}, {"delay_ms", 2}}})}});
    scenario.write();
    auto engine = engine_for(scenario);

    // 40 one-row pieces spread across 4 workers, without fail-fast.
    auto report = workers(engine, numbered_rows(40), 4, 1, false);

    ASSERT_TRUE(report.has_value()) << report.error().display();
    const auto execs = executions(scenario);
    ASSERT_EQ(execs.size(), 40u) << "every piece is tried once";
    // The failed execution is located by its execution field, since any worker's piece may have
    // drawn the failing answer.
    auto failed = std::find_if(execs.begin(), execs.end(), [](const Exec& e) { return e.execution == 0; });
    ASSERT_NE(failed, execs.end());
    ASSERT_EQ(report->failures.size(), 1u);
    EXPECT_EQ(report->failures[0].first, failed->start);
    EXPECT_EQ(report->rows_affected, 39);
    EXPECT_EQ(report->batches, 39u);
    std::set<std::uint64_t> connections;
    for (const Exec& e : execs) connections.insert(e.conn);
    // More than one connection ran statements, so the pieces were spread over several workers.
    EXPECT_GT(connections.size(), 1u) << "the pieces were shared";
}

TEST(ScriptedBulk, WorkersHalveTooLongPiecesThroughTheSharedQueue) {
    Scenario scenario;
    scenario.data()["statement_limits"] = {{"hy090_above", 5000}};
    scenario.rule({{"prefix", "INSERT INTO T"}, {"row_count", 500}});
    scenario.write();
    auto engine = engine_for(scenario);

    // 2000 rows in two 1000-row pieces over two workers, with fail-fast on. A refusal for length
    // is not reported as a failure here.
    auto report = workers(engine, numbered_rows(2000), 2, 1000, true);

    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_TRUE(report->failures.empty());
    EXPECT_EQ(report->rows_affected, 2000);
    EXPECT_EQ(report->batches, 4u);
    std::multiset<std::uint64_t> done;
    std::size_t refused = 0;
    // Every refused try is a whole 1000-row piece and every accepted one a 500-row half, whichever
    // worker ran it.
    for (const Exec& e : executions(scenario)) {
        if (!e.rejected.empty()) {
            ++refused;
            EXPECT_EQ(e.rows, 1000u);
        } else {
            EXPECT_EQ(e.rows, 500u);
            done.insert(e.start);
        }
    }
    EXPECT_EQ(refused, 2u);
    // A multiset, because workers may finish the halves in any order; each half must appear
    // exactly once.
    EXPECT_EQ(done, (std::multiset<std::uint64_t>{0, 500, 1000, 1500}));
    // The shared limits hold units_for(1000) = 7027 as the shortest refusal.
    EXPECT_EQ(engine->limits().shortest_failed_units(), units_for(1000));
}

TEST(ScriptedBulk, FailFastReturnsTheFirstErrorAndTheOtherWorkersStopAfterTheirStatement) {
    Scenario scenario;
    // The first statement fails at once; the others take long enough to be
    // running when it does.
    scenario.rule({{"prefix", "INSERT INTO T"},
                   {"answers", json::array({failing("23505", -803, "SQL0803 clave duplicada"),
                                            {{"row_count", 1}, {"delay_ms", 200}}})}});
    scenario.write();
    auto engine = engine_for(scenario);

    // 40 one-row pieces over 4 workers, with fail-fast on.
    auto report = workers(engine, numbered_rows(40), 4, 1, true);

    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().sqlstate(), "23505");
    const auto execs = executions(scenario);
    // At most one statement per worker: the failing one plus those already running when it failed.
    EXPECT_GE(execs.size(), 1u);
    EXPECT_LE(execs.size(), 4u) << "no worker starts a statement after the failure";
    // Every lease is back even though the operation ended with an error.
    EXPECT_EQ(engine->leased_count(), 0u);
}

TEST(ScriptedBulk, AWorkerWithoutALeaseFailsTheCallWithOrWithoutFailFast) {
    for (bool fail_fast : {false, true}) {
        SCOPED_TRACE(fail_fast);
        Scenario scenario;
        scenario.data()["login"]["refuse"] = true;
        scenario.write();
        // With the login refused, no worker can get a lease.
        auto engine = engine_for(scenario);

        auto report = workers(engine, numbered_rows(10), 3, 1000, fail_fast);

        ASSERT_FALSE(report.has_value());
        // Even without fail-fast, a lease failure ends the whole call rather than being collected
        // as a failed piece.
        EXPECT_EQ(report.error().kind(), ErrorKind::Connect);
        EXPECT_TRUE(scenario.executions().empty());
        EXPECT_EQ(engine->leased_count(), 0u);
    }
}

TEST(ScriptedBulk, NoRowsNeedNoWorkerAndNoLease) {
    Scenario scenario;
    scenario.write();
    auto engine = engine_for(scenario);

    // The serial form connects once even for no rows, but the worker form opens no connection at
    // all.
    auto report = workers(engine, numbered_rows(0), 4, 1000, true);

    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_TRUE(report->failures.empty());
    EXPECT_EQ(report->rows_affected, 0);
    EXPECT_EQ(report->batches, 0u);
    EXPECT_TRUE(scenario.calls("SQLDriverConnectW").empty());
}

TEST(ScriptedBulk, AnAbandonedOperationStopsItsWorkersAndLeavesNoLeaseHeld) {
    Scenario scenario;
    scenario.rule({{"prefix", "INSERT INTO T"}, {"row_count", 1}, {"delay_ms", 150}});
    scenario.write();
    auto engine = engine_for(scenario);
    auto shape = split_single_row_insert(kInsert);
    ASSERT_TRUE(shape.has_value());
    auto builder = std::make_shared<const RowGroupStatement>(std::move(*shape));
    // The token fired below cancels the spawned operation, and the promise receives its outcome
    // when it completes.
    auto token = std::make_shared<rt::CancelToken>();
    auto done = std::make_shared<std::promise<rt::JobResult<Result<WorkerReport>>>>();

    rt::spawn(runtime(), execute_workers(runtime(), engine, builder, numbered_rows(40), 4, 1, false),
              [done](rt::JobResult<Result<WorkerReport>> r) { done->set_value(std::move(r)); }, token);
    // Waits until four 150 ms statements have been logged, so the workers are busy when the cancel
    // arrives.
    ASSERT_TRUE(wait_until([&] { return scenario.executions().size() >= 4; }));
    token->fire();

    auto ended = done->get_future();
    // Ready within 100 ms, which is less than one 150 ms statement.
    ASSERT_EQ(ended.wait_for(100ms), std::future_status::ready) << "the operation does not wait for statements";
    auto outcome = ended.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_cancelled());
    // Right after the cancel, leases may still be tied to running statements, so this waits up to
    // 2 s for all of them to return.
    EXPECT_TRUE(wait_until([&] { return engine->leased_count() == 0; }, 2s));
    // The four connections stay open as idle ones rather than being discarded.
    EXPECT_EQ(engine->idle_count(), 4u) << "every connection went back to the pool";
    std::this_thread::sleep_for(200ms);
    // The bound of 8 allows two statements for each of the four workers.
    EXPECT_LE(scenario.executions().size(), 8u) << "each worker stops after its running statement";
}

// ---- independent tasks ---------------------------------------------------------

TEST(ScriptedBulk, ParallelTasksFailAloneAndReportTheirPositions) {
    Scenario scenario;
    // Each good task's table answers its own row count per statement; task 1 needs no rule.
    scenario.rule({{"prefix", "INSERT INTO T0 "}, {"row_count", 10}});
    scenario.rule({{"prefix", "INSERT INTO T2 "}, {"row_count", 20}});
    scenario.write();
    auto engine = engine_for(scenario);
    std::vector<BulkTask> tasks;
    tasks.push_back({u"INSERT INTO T0 (A, B) VALUES (?, ?)", numbered_rows(3)});
    // Task 1 is an INSERT ... SELECT, which the bulk form rejects.
    tasks.push_back({u"INSERT INTO T1 (A, B) SELECT A, B FROM U", numbered_rows(2)});
    tasks.push_back({u"INSERT INTO T2 (A, B) VALUES (?, ?)", numbered_rows(4)});

    auto results = rt::block_on(runtime(), parallel_execute(runtime(), engine, std::move(tasks), 4, 1000));

    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 3u);
    // Results are indexed by position because they may come back in any order.
    std::map<std::size_t, const Result<BulkTotals>*> by_position;
    for (const TaskResult& r : *results) by_position[r.position] = &r.result;
    ASSERT_EQ(by_position.size(), 3u);
    ASSERT_FALSE(by_position[1]->has_value());
    EXPECT_EQ(by_position[1]->error().kind(), ErrorKind::Parameter);
    EXPECT_EQ(by_position[1]->error().message(), "executebatch espera un INSERT ... VALUES (?,...)");
    // The engine's shared memory of lengths may split one task's rows after
    // the other's success; each task's statements still carry all its rows.
    struct Good {
        std::size_t position;
        const char* table;
        std::int64_t row_count;
        std::uint64_t rows;
    };
    for (const Good& g : {Good{0, "INSERT INTO T0 ", 10, 3}, Good{2, "INSERT INTO T2 ", 20, 4}}) {
        SCOPED_TRACE(g.table);
        const Result<BulkTotals>& result = *by_position[g.position];
        ASSERT_TRUE(result.has_value()) << result.error().display();
        std::uint64_t statements = 0, rows = 0;
        for (const Exec& e : executions(scenario)) {
            // A task's statements are picked out by their table prefix; within them, rows must run
            // contiguously from 0.
            if (!e.sql.starts_with(g.table)) continue;
            EXPECT_EQ(e.start, rows);
            ++statements;
            rows += e.rows;
        }
        EXPECT_EQ(rows, g.rows);
        EXPECT_EQ(result->batches, statements);
        // The driver answers a fixed count per statement, so the task's total is that count times
        // its statements.
        EXPECT_EQ(result->rows_affected, g.row_count * static_cast<std::int64_t>(statements));
    }
    EXPECT_EQ(engine->leased_count(), 0u);
}

TEST(ScriptedBulk, ParallelTasksRunAtMostMaxWorkersAtOnceAndComeBackAsTheyFinish) {
    struct Case {
        std::uint64_t max_workers;
        // order is the expected sequence of positions in the results, which come back in
        // completion order.
        std::vector<std::size_t> order;
        // The number of connections opened. With max_workers 2, tasks 0 and 1 start together, and
        // 1 then 2 finish before the slow 0, giving 1, 2, 0 over 2 connections. With 0 or 1, tasks
        // run one at a time in position order over one connection.
        std::size_t connections;
    };
    // Task 0 is slow, tasks 1 and 2 quick.
    const std::vector<Case> cases = {
        {2, {1, 2, 0}, 2},
        {0, {0, 1, 2}, 1},
        {1, {0, 1, 2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_workers);
        Scenario scenario;
        // Statements on SLOW take 150 ms, while FAST statements answer at once.
        scenario.rule({{"prefix", "INSERT INTO SLOW"}, {"row_count", 1}, {"delay_ms", 150}});
        scenario.rule({{"prefix", "INSERT INTO FAST"}, {"row_count", 1}});
        scenario.write();
        auto engine = engine_for(scenario);  // a pool of 4
        std::vector<BulkTask> tasks;
        tasks.push_back({u"INSERT INTO SLOW (A, B) VALUES (?, ?)", numbered_rows(1)});
        tasks.push_back({u"INSERT INTO FAST (A, B) VALUES (?, ?)", numbered_rows(1)});
        tasks.push_back({u"INSERT INTO FAST (A, B) VALUES (?, ?)", numbered_rows(2)});

        auto results =
            rt::block_on(runtime(), parallel_execute(runtime(), engine, std::move(tasks), c.max_workers, 1000));

        ASSERT_TRUE(results.has_value());
        std::vector<std::size_t> order;
        for (const TaskResult& r : *results) {
            EXPECT_TRUE(r.result.has_value()) << r.result.error().display();
            order.push_back(r.position);
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(scenario.calls("SQLDriverConnectW").size(), c.connections) << "tasks at once, each with a lease";
    }
}

}  // namespace
}  // namespace vantorel
