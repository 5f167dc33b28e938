// Connections, diagnostics and direct execution against the sandbox.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/odbc/diag.h"
#include "core/odbc/env.h"
#include "core/odbc/handles.h"
#include "core/text_limits.h"
#include "sandbox.h"

namespace vantorel::test {
namespace {

// The installed list must contain the name choose_driver prefers first. The current_user query
// shows the session logged in as the sandbox's PGUSER, compared as UTF-16 text.
TEST(OdbcConnection, OpensThroughTheIbmIDriverNameAndIsAlive) {
    auto drivers = odbc::installed_drivers();
    ASSERT_TRUE(drivers.has_value()) << describe(drivers.error());
    EXPECT_NE(std::find(drivers->begin(), drivers->end(), "IBM i Access ODBC Driver"), drivers->end());

    auto connection = sandbox_connect();
    ASSERT_TRUE(connection.has_value()) << describe(connection.error());
    // A freshly opened connection converts to true and does not report itself dead.
    EXPECT_TRUE(static_cast<bool>(*connection));
    EXPECT_FALSE(connection->is_dead());
    auto rows = query_sql(connection->handle(), "SELECT current_user");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][0], ColumnValue(u16(sandbox_env("PGUSER"))));
}

// A fresh connection is opened for each value. With 5 the attribute must read back 5. With 0
// nothing is set and the driver's own value stands, so the test can only check that it is not 5.
TEST(OdbcConnection, LoginTimeoutIsSetOnlyWhenNotZero) {
    for (std::uint32_t seconds : {0u, 5u}) {
        auto connection = odbc::RawConnection::open(sandbox_connection_string(), seconds);
        ASSERT_TRUE(connection.has_value()) << describe(connection.error());
        SQLUINTEGER value = 12345;
        const SQLRETURN rc = SQLGetConnectAttr(connection->handle(), SQL_ATTR_LOGIN_TIMEOUT, &value, 0, nullptr);
        ASSERT_TRUE(odbc::succeeded(rc));
        if (seconds != 0) {
            EXPECT_EQ(value, seconds);
        } else {
            EXPECT_NE(value, 5u);
        }
    }
}

// The refusal is a Query error carrying the server's SQLSTATE 08001 and message. The display text
// never contains the password.
TEST(OdbcConnection, WrongPasswordIsTheServersRefusal) {
    auto connection = odbc::RawConnection::open(sandbox_connection_string_with_password("not-the-password"), 0);
    ASSERT_FALSE(connection.has_value());
    const CoreError& e = connection.error();
    EXPECT_EQ(e.kind(), ErrorKind::Query);
    EXPECT_EQ(e.sqlstate(), "08001");
    EXPECT_NE(e.message().find("password authentication failed"), std::string::npos) << e.message();
    EXPECT_EQ(e.display().find("not-the-password"), std::string::npos);
}

// The driver manager's refusal keeps the unknown name in its message. Only the SQLSTATE's
// five-character length is checked, not its value.
TEST(OdbcConnection, UnknownDriverNameFailsWithTheDriverManagersDiagnostic) {
    SecretString dsn("DRIVER=No Such Driver Anywhere;UID=u;PWD=p;");
    auto connection = odbc::RawConnection::open(dsn, 0);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind(), ErrorKind::Query);
    EXPECT_EQ(connection.error().sqlstate().size(), 5u);
    EXPECT_NE(connection.error().message().find("No Such Driver Anywhere"), std::string::npos);
}

TEST(OdbcConnection, OverlongConnectionStringIsRefusedBeforeTheDriverManagerSeesIt) {
    // An unknown driver would fail inside the driver manager with a Query
    // error; the Config error shows that no ODBC call was made.
    const std::string head = "DRIVER=No Such Driver Anywhere;PWD=";
    // head is 35 characters, so padding with units - 35 "p"s makes the string exactly units ASCII
    // units long. For example, 35 + 32733 = 32768.
    for (const std::size_t units : {std::size_t{32768}, std::size_t{40000}}) {
        SecretString dsn(head + std::string(units - head.size(), 'p'));
        auto connection = odbc::RawConnection::open(dsn, 0);
        ASSERT_FALSE(connection.has_value()) << units;
        EXPECT_EQ(connection.error().kind(), ErrorKind::Config) << describe(connection.error());
        EXPECT_EQ(connection.error().display(), "configuracion invalida: la cadena de conexion tiene " +
                                                    std::to_string(units) + " unidades UTF-16 y el maximo es 32767");
    }
    // At the limit the string reaches the driver manager, which fails on the driver.
    SecretString longest(head + std::string(32767 - head.size(), 'p'));
    auto connection = odbc::RawConnection::open(longest, 0);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind(), ErrorKind::Query) << describe(connection.error());
}

TEST(OdbcExecDirect, SqlLongerThanTheLengthArgumentFailsBeforeAnyOdbcCall) {
    // The view claims 2^31 units over a tiny buffer: the check must come
    // before the text is read or handed on. The null handle would make any
    // ODBC call fail with a driver-manager error instead.
    const char16_t tiny[] = u"SELECT 1";
    const std::size_t too_long = std::size_t{1} << 31;
    auto result = odbc::exec_direct(SQL_NULL_HSTMT, std::u16string_view(tiny, too_long));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Interface);
    EXPECT_EQ(result.error().display(),
              "uso invalido de la interfaz: el texto SQL tiene 2147483648 unidades UTF-16 y el maximo es 2147483647");

    // check_sql_length is the same check exec_direct applies: it gives the same text at 2^31 and
    // accepts 2^31 - 1.
    EXPECT_EQ(check_sql_length(too_long).error().display(), result.error().display());
    EXPECT_TRUE(check_sql_length(too_long - 1).has_value());
}

TEST(OdbcExecDirect, SqlAtTheLimitIsHandedToOdbc) {
    // 2^31-1 units pass the check; the null handle then fails in the driver
    // manager, which refuses the handle without reading the text.
    const char16_t tiny[] = u"SELECT 1";
    auto result = odbc::exec_direct(SQL_NULL_HSTMT, std::u16string_view(tiny, (std::size_t{1} << 31) - 1));
    ASSERT_FALSE(result.has_value());
    // Any kind other than Interface shows that the length check let the text through.
    EXPECT_NE(result.error().kind(), ErrorKind::Interface) << describe(result.error());
}

class OdbcStatements : public SandboxTest {};

// A DELETE that matches nothing still succeeds through exec_direct, with a value of true, which
// the test's name reads as no data.
TEST_F(OdbcStatements, DeleteOfNothingIsNoDataAndInsertCountsRows) {
    must_run("CREATE TEMP TABLE counted (id INTEGER, name VARCHAR(20))");

    auto statement = odbc::RawStatement::allocate(conn());
    ASSERT_TRUE(statement.has_value()) << describe(statement.error());
    auto no_data = odbc::exec_direct(statement->handle(), u"DELETE FROM counted WHERE id = 99");
    ASSERT_TRUE(no_data.has_value()) << describe(no_data.error());
    EXPECT_TRUE(*no_data);

    const struct {
        const char* sql;
        std::int64_t rows;
    } cases[] = {
        {"DELETE FROM counted WHERE id = 99", 0},
        {"INSERT INTO counted VALUES (1, 'a'), (2, 'b'), (3, 'c')", 3},
        {"UPDATE counted SET name = 'z' WHERE id >= 2", 2},
        {"UPDATE counted SET name = 'z' WHERE id = 42", 0},
        {"DELETE FROM counted", 3},
    };
    // run_sql returns the affected row count, and a statement matching nothing gives 0 rather than
    // an error. The UPDATE with id >= 2 hits rows 2 and 3, and the final DELETE removes all 3.
    for (const auto& c : cases) {
        auto rows = run_sql(conn(), c.sql);
        ASSERT_TRUE(rows.has_value()) << c.sql << ": " << describe(rows.error());
        EXPECT_EQ(*rows, c.rows) << c.sql;
    }
}

// Each failure keeps the server's own SQLSTATE and message. display() is "error de consulta [" +
// SQLSTATE + "]: " followed by that message.
TEST_F(OdbcStatements, FailingStatementsCarryTheServersSqlstateAndMessage) {
    const struct {
        const char* sql;
        const char* sqlstate;
        const char* fragment;
    } cases[] = {
        {"SELECT * FROM no_such_table", "42P01", "no_such_table"},
        {"SELECT 1 / 0", "22012", "division by zero"},
        {"SELEC 1", "42601", "syntax error"},
    };
    for (const auto& c : cases) {
        auto result = query_sql(conn(), c.sql);
        ASSERT_FALSE(result.has_value()) << c.sql;
        const CoreError& e = result.error();
        EXPECT_EQ(e.kind(), ErrorKind::Query);
        EXPECT_EQ(e.sqlstate(), c.sqlstate) << c.sql << ": " << e.message();
        EXPECT_NE(e.message().find(c.fragment), std::string::npos) << e.message();
        EXPECT_EQ(e.display(), "error de consulta [" + std::string(c.sqlstate) + "]: " + e.message());
        // The connection stays usable after a failed statement.
        EXPECT_TRUE(run_sql(conn(), "SELECT 1").has_value());
    }
}

// A just-allocated statement has no diagnostic records, so primary_diagnostic falls back to HY000,
// a fixed message and native error 0.
TEST_F(OdbcStatements, HandleWithoutRecordsGivesTheFixedDiagnostic) {
    auto statement = odbc::RawStatement::allocate(conn());
    ASSERT_TRUE(statement.has_value());
    const Diagnostic d = odbc::primary_diagnostic(SQL_HANDLE_STMT, statement->handle());
    EXPECT_EQ(d.sqlstate, "HY000");
    EXPECT_EQ(d.message, "el driver ODBC no dejo diagnostico para este error");
    EXPECT_EQ(d.native_error, 0);
}

// After a statement with no result set, describe_columns succeeds with an empty list rather than
// failing.
TEST_F(OdbcStatements, StatementWithoutResultDescribesNoColumns) {
    must_run("CREATE TEMP TABLE empty_target (id INTEGER)");
    auto statement = odbc::RawStatement::allocate(conn());
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(odbc::exec_direct(statement->handle(), u"DELETE FROM empty_target").has_value());
    auto columns = describe_columns(statement->handle());
    ASSERT_TRUE(columns.has_value()) << describe(columns.error());
    EXPECT_TRUE(columns->empty());
}

}  // namespace
}  // namespace vantorel::test
