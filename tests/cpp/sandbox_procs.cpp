// The procedure catalog read from a real driver (the sandbox's PostgreSQL
// through psqlODBC).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proc.h"
#include "sandbox.h"

namespace vantorel::test {
namespace {

// Each test starts from an empty vtprocs schema. Dropping with CASCADE first also removes any
// procedures a previous run may have left behind.
class SandboxProcs : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // When the base fixture could not set up the sandbox, the schema statements are skipped
        // rather than run without a connection.
        if (HasFatalFailure()) return;
        must_run("DROP SCHEMA IF EXISTS vtprocs CASCADE");
        must_run("CREATE SCHEMA vtprocs");
    }
    void TearDown() override {
        // Guarded by the connection handle because SetUp may have returned early without one, and
        // must_run needs a live connection.
        if (conn() != SQL_NULL_HDBC) must_run("DROP SCHEMA IF EXISTS vtprocs CASCADE");
    }
};

TEST_F(SandboxProcs, CatalogGivesNamesDirectionsAndCallOrderOfAProcedure) {
    // Unquoted names are folded to lower case by the server; the quoted
    // upper-case parameter keeps its case.
    must_run(
        "CREATE PROCEDURE vtprocs.Alta(IN p_id integer, INOUT p_name varchar(20), OUT p_total numeric(9,2), "
        "IN \"P_WHEN\" date, OUT p_flag boolean) LANGUAGE plpgsql AS $$ "
        "BEGIN p_total := p_id * 1.5; p_flag := true; END $$");

    // Looked up under the lower-case name the server stored after folding the unquoted
    // declaration.
    auto params = proc_columns_on(conn(), "vtprocs", "alta");
    ASSERT_TRUE(params.has_value()) << describe(params.error());
    // One entry per parameter in declaration order, so index i also gives the expected ordinal i +
    // 1.
    struct Expected {
        const char* name;
        std::int16_t direction;
        SqlTypeFamily family;
    };
    const std::vector<Expected> expected = {
        {"p_id", kParamIn, SqlTypeFamily::Integer},
        {"p_name", kParamInOut, SqlTypeFamily::Text},
        {"p_total", kParamOut, SqlTypeFamily::Decimal},
        {"P_WHEN", kParamIn, SqlTypeFamily::Date},
        {"p_flag", kParamOut, SqlTypeFamily::Bit},
    };
    // Asserted first so the loop below never indexes past the rows the catalog returned.
    ASSERT_EQ(params->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ProcParam& p = (*params)[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(p.name, expected[i].name);
        EXPECT_EQ(p.direction, expected[i].direction);
        EXPECT_EQ(classify_proc_param(p), expected[i].family) << p.type_name << " " << p.data_type;
        EXPECT_EQ(p.ordinal, static_cast<std::int32_t>(i + 1));
    }
    // With exactly one procedure of this name, the catalog rows form one signature and the check
    // passes.
    EXPECT_TRUE(check_single_signature(*params, "call_proc", "vtprocs", "alta").has_value());

    // The names reach the catalog as given: the folded name is not found
    // under the spelling of its declaration.
    auto unfolded = proc_columns_on(conn(), "vtprocs", "Alta");
    ASSERT_TRUE(unfolded.has_value()) << describe(unfolded.error());
    EXPECT_TRUE(unfolded->empty());
}

TEST_F(SandboxProcs, OverloadedProcedureIsReportedAsSuch) {
    // Two overloads share the name: one takes two parameters and the other takes three.
    must_run("CREATE PROCEDURE vtprocs.dos(IN a integer, IN b integer) LANGUAGE sql AS $$ SELECT 1 $$");
    must_run("CREATE PROCEDURE vtprocs.dos(IN a integer, IN b integer, IN c text) LANGUAGE sql AS $$ SELECT 1 $$");
    auto params = proc_columns_on(conn(), "vtprocs", "dos");
    ASSERT_TRUE(params.has_value()) << describe(params.error());
    // The catalog returns the parameters of both overloads together (2 + 3 = 5 rows), which is
    // what the signature check must detect.
    EXPECT_EQ(params->size(), 5u);
    const auto checked = check_single_signature(*params, "call_proc_args", "vtprocs", "dos");
    ASSERT_FALSE(checked.has_value());
    // The message names the calling operation given as the second argument, followed by the
    // schema-qualified procedure.
    EXPECT_EQ(checked.error().message(),
              "call_proc_args: vtprocs.dos tiene varias firmas en el catalogo (sobrecarga); no se puede elegir una");
}

}  // namespace
}  // namespace vantorel::test
