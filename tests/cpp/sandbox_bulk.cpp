// Bulk inserts into a real table (the sandbox's PostgreSQL through
// psqlODBC): every row arrives once, with its values, and a failing piece
// leaves the others in the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/bulk.h"
#include "core/pool.h"
#include "runtime/runtime.h"
#include "sandbox.h"

namespace vantorel::test {
namespace {

rt::Runtime& runtime() {
    static std::shared_ptr<rt::Runtime> shared = *rt::Runtime::create(2);
    return *shared;
}

constexpr const char16_t* kInsert = u"INSERT INTO vtbulk.t (a, b) VALUES (?, ?)";

// Row i: i and its decimal text with a non-ASCII letter.
SharedRows rows_from(std::int64_t first, std::int64_t count) {
    auto rows = std::make_shared<Rows>();
    for (std::int64_t i = first; i < first + count; ++i)
        rows->push_back({ParamValue(i), ParamValue(u16("ñ" + std::to_string(i)))});
    return rows;
}

std::int64_t as_int(const QueryResult& r, std::size_t column = 0) {
    const auto& text = std::get<std::u16string>(r.rows.at(0).at(column));
    return std::stoll(std::string(text.begin(), text.end()));  // ASCII digits
}

class SandboxBulk : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (HasFatalFailure()) return;
        must_run("DROP SCHEMA IF EXISTS vtbulk CASCADE");
        must_run("CREATE SCHEMA vtbulk");
        must_run("CREATE TABLE vtbulk.t (a integer PRIMARY KEY, b varchar(20) NOT NULL)");
        auto engine = Engine::create(sandbox_connection_string(), EngineOptions{});
        ASSERT_TRUE(engine.has_value()) << describe(engine.error());
        engine_ = *engine;
    }
    void TearDown() override {
        if (engine_) engine_->close();
        if (conn() != SQL_NULL_HDBC) must_run("DROP SCHEMA IF EXISTS vtbulk CASCADE");
    }

    // Rows in the table, the sum of a, and the rows whose text matches a.
    void expect_table(std::int64_t rows, std::int64_t sum_a) {
        const QueryResult r = must_query(
            "SELECT count(*), coalesce(sum(a), 0), count(*) FILTER (WHERE b = 'ñ' || a::text) FROM vtbulk.t");
        EXPECT_EQ(as_int(r, 0), rows);
        EXPECT_EQ(as_int(r, 1), sum_a);
        EXPECT_EQ(as_int(r, 2), rows) << "every text arrived with its row";
    }

    std::shared_ptr<Engine> engine_;
};

TEST_F(SandboxBulk, SerialInsertPutsEveryRowInTheTableOnce) {
    auto totals = rt::flatten(rt::block_on(runtime(), executebatch(engine_, kInsert, rows_from(0, 2500), 1000)));

    ASSERT_TRUE(totals.has_value()) << describe(totals.error());
    EXPECT_EQ(totals->rows_affected, 2500);
    EXPECT_EQ(totals->batches, 3u);
    expect_table(2500, 2499 * 2500 / 2);
}

TEST_F(SandboxBulk, WorkersInsertEveryRowOnceAndADuplicateKeyFailsOnlyItsPiece) {
    // Row 2500 is in the table already: the piece starting at row 2000 fails.
    must_run("INSERT INTO vtbulk.t VALUES (2500, 'ñ2500')");
    auto shape = split_single_row_insert(kInsert);
    ASSERT_TRUE(shape.has_value());
    auto builder = std::make_shared<const RowGroupStatement>(std::move(*shape));

    auto report = rt::flatten(
        rt::block_on(runtime(), execute_workers(runtime(), engine_, builder, rows_from(0, 10000), 4, 1000, false)));

    ASSERT_TRUE(report.has_value()) << describe(report.error());
    ASSERT_EQ(report->failures.size(), 1u);
    EXPECT_EQ(report->failures[0].first, 2000u);
    EXPECT_TRUE(report->failures[0].second.starts_with("error de consulta [23505]: ")) << report->failures[0].second;
    EXPECT_EQ(report->rows_affected, 9000);
    EXPECT_EQ(report->batches, 9u);
    // The failed piece left nothing behind; the row that was there stays.
    const std::int64_t all = 9999LL * 10000 / 2;
    const std::int64_t piece = (2000LL + 2999) * 1000 / 2;
    expect_table(9001, all - piece + 2500);
}

}  // namespace
}  // namespace vantorel::test
