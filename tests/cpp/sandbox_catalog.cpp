// The catalog reads that table sync relies on, against the sandbox's
// stand-ins for the IBM i catalog views and psqlODBC's SQLColumns: key
// columns in key order, a unique index as the fallback, and the declared
// types a MERGE casts its source markers to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/pool.h"
#include "core/statements.h"
#include "sandbox.h"

namespace vantorel::test {
namespace {

std::vector<std::string> utf8_all(const std::vector<std::u16string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(odbc::from_utf16_lossy(n));
    return out;
}

class SandboxCatalog : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (HasFatalFailure()) return;
        must_run("DROP SCHEMA IF EXISTS vtcat CASCADE");
        must_run("CREATE SCHEMA vtcat");
        // Key order differs from column order.
        must_run("CREATE TABLE vtcat.pk (a int, b int, c int, PRIMARY KEY (c, a))");
        must_run("CREATE TABLE vtcat.uq (x int, y int NOT NULL, z int NOT NULL, UNIQUE (z, y))");
        must_run("CREATE TABLE vtcat.plain (v int)");
        must_run("CREATE TABLE vtcat.t_1 (id integer, amt numeric(12,2), name varchar(40), code char(6), "
                 "stamp timestamp, day date, ratio double precision)");
        // Matches the pattern t_1 too.
        must_run("CREATE TABLE vtcat.tx1 (id varchar(3))");
        auto engine = Engine::create(sandbox_connection_string(), EngineOptions{});
        ASSERT_TRUE(engine.has_value()) << describe(engine.error());
        engine_ = *engine;
        auto lease = engine_->acquire_blocking();
        ASSERT_TRUE(lease.has_value()) << describe(lease.error());
        lease_ = std::move(*lease);
    }
    void TearDown() override {
        lease_.reset();
        if (engine_) engine_->close();
        must_run("DROP SCHEMA IF EXISTS vtcat CASCADE");
    }

    std::vector<std::string> keys_of(const char* table) {
        auto keys = primary_key_columns(lease_, u"vtcat", u16(table));
        EXPECT_TRUE(keys.has_value()) << (keys ? "" : describe(keys.error()));
        return keys ? utf8_all(*keys) : std::vector<std::string>{"<error>"};
    }

    std::shared_ptr<Engine> engine_;
    Lease lease_;
};

TEST_F(SandboxCatalog, KeysComeFromThePrimaryKeyThenAUniqueIndex) {
    EXPECT_EQ(keys_of("pk"), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(keys_of("uq"), (std::vector<std::string>{"z", "y"}));
    EXPECT_TRUE(keys_of("plain").empty());
    // Names are compared as given.
    EXPECT_TRUE(keys_of("PK").empty());
}

TEST_F(SandboxCatalog, TableColumnsListOnlyTheTableNamedAndCastTheirTypes) {
    auto columns = lease_.table_columns(u"vtcat", u"t_1");
    ASSERT_TRUE(columns.has_value()) << describe(columns.error());
    std::vector<std::string> names;
    std::vector<std::string> casts;
    for (const TableColumn& c : *columns) {
        names.push_back(odbc::from_utf16_lossy(c.name));
        const auto cast = cast_type(c);
        casts.push_back(cast ? odbc::from_utf16_lossy(*cast) : "<bare>");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"id", "amt", "name", "code", "stamp", "day", "ratio"}));
    // psqlODBC's own type names, with the sizes the catalog gives.
    EXPECT_EQ(casts, (std::vector<std::string>{"int4", "numeric(12,2)", "varchar(40)", "bpchar(6)", "timestamp",
                                               "date", "float8"}));
}

}  // namespace
}  // namespace vantorel::test
