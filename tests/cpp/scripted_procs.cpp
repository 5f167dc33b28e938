// Stored procedures against the scripted driver answering as the IBM i one
// does: catalog rows out of call order, overloads listed together, OUT
// values blank-padded or without a leading zero, values sent at execution,
// several result sets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../scripted_driver/testing.h"
#include "core/odbc/handles.h"
#include "core/odbc/utf16.h"
#include "core/proc.h"

namespace vantorel {
namespace {

using scripted_testing::json;
using scripted_testing::Scenario;
using Values = std::vector<std::optional<ParamValue>>;

// The codes match ODBC's SQL_PARAM_* column types: 1 input, 2 input/output, 3 result column, 4
// output, 5 return value. They are used both as the catalog's column_type and as the ProcParam
// direction that the code under test keeps, and binds of kIn parameters are expected with
// SQL_PARAM_INPUT.
constexpr int kIn = 1, kInOut = 2, kResultColumn = 3, kOut = 4, kReturnValue = 5;

// One SQLProcedureColumnsW row; a null name is a parameter without one.
json catalog_row(const char* name, int column_type, int data_type, const char* type_name, long long size,
                 int digits = 0) {
    // A missing name becomes a JSON null rather than a string, and the catalog test expects that
    // parameter back with an empty name.
    return {{"name", name ? json(name) : json(nullptr)},
            {"column_type", column_type},
            {"data_type", data_type},
            {"type_name", type_name},
            {"column_size", size},
            {"decimal_digits", digits}};
}

// The ordinal stays empty unless given, which is how the tests express a catalog row whose
// position was absent or did not parse.
ProcParam make_param(std::string name, std::int16_t direction, std::int16_t data_type, std::string type_name,
                     std::uint64_t size, std::int16_t digits = 0, std::optional<std::int32_t> ordinal = std::nullopt) {
    return ProcParam{.name = std::move(name),
                     .type_name = std::move(type_name),
                     .column_size = size,
                     .direction = direction,
                     .data_type = data_type,
                     .decimal_digits = digits,
                     .ordinal = ordinal};
}

// Values go in as UTF-16 units, so every length checked against a bind buffer counts units: a
// character outside the BMP counts two.
ParamValue text(std::string_view utf8) { return ParamValue(odbc::to_utf16(utf8)); }

// A cell that is not UTF-16 text becomes a marker string, so a failed comparison shows a readable
// value instead of throwing.
std::string utf8(const ColumnValue& cell) {
    const auto* units = std::get_if<std::u16string>(&cell);
    return units ? odbc::from_utf16_lossy(*units) : std::string("<not text>");
}

// What one SQLBindParameter call handed the driver.
struct Bind {
    // param is the 1-based position, io the ODBC direction, ctype the C buffer type and sqltype
    // the SQL type handed to SQLBindParameter.
    int param, io, ctype, sqltype;
    // The column size after any capping, e.g. 65536 for a declared size of 100000.
    std::uint64_t size;
    int digits;
    // buflen is the buffer length in bytes; ind is the indicator at bind time: the byte length of
    // the text, SQL_NULL_DATA, or a data-at-execution length.
    std::int64_t buflen, ind;
};

// The count is asserted first, so a missing or extra bind stops the test before either vector is
// indexed past its end; lines are compared in call order.
void expect_binds(const std::vector<json>& lines, const std::vector<Bind>& expected) {
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Bind& e = expected[i];
        const json& l = lines[i];
        SCOPED_TRACE("parameter " + std::to_string(e.param));
        EXPECT_EQ(l.at("param"), e.param);
        EXPECT_EQ(l.at("io"), e.io);
        EXPECT_EQ(l.at("ctype"), e.ctype);
        EXPECT_EQ(l.at("sqltype"), e.sqltype);
        EXPECT_EQ(l.at("size"), e.size);
        EXPECT_EQ(l.at("digits"), e.digits);
        EXPECT_EQ(l.at("buflen"), e.buflen);
        EXPECT_EQ(l.at("ind"), e.ind);
    }
}

// open() writes the scenario and only then connects, so each test adds its procedures and rules
// before calling it.
class ScriptedProcs : public ::testing::Test {
protected:
    void procedure(const char* schema, const char* name, std::vector<json> rows) {
        // Adding the same schema and name twice appends two entries; the overload test uses that
        // to have the driver list both signatures under one name.
        scenario_.data()["procedures"].push_back({{"schema", schema}, {"name", name}, {"params", rows}});
    }
    void open() {
        scenario_.write();
        // The connection string goes in wrapped as a secret; a failed connection stops the test
        // with the error's text.
        auto connection = odbc::RawConnection::open(SecretString(scenario_.connection_string()), 0);
        ASSERT_TRUE(connection.has_value()) << connection.error().display();
        connection_ = std::move(*connection);
    }
    std::vector<ProcParam> columns(std::string_view schema, std::string_view proc) {
        auto params = proc_columns_on(connection_.handle(), schema, proc);
        // A failed lookup is recorded as a non-fatal failure and yields an empty list, so the test
        // can go on comparing sizes.
        EXPECT_TRUE(params.has_value()) << params.error().display();
        return params ? std::move(*params) : std::vector<ProcParam>{};
    }
    Result<ProcCursor> call(std::string_view schema, std::string_view proc, std::span<const ProcParam> params,
                            const Values& values = {}) {
        // Values are matched to parameters by position; parameters past the end of the values list
        // get no value, as the Clob test shows.
        return call_proc_cursor_on(connection_.handle(), schema, proc, params, values);
    }
    // Every statement made so far has been freed again.
    void expect_statements_freed() const { EXPECT_TRUE(scenario_.unfreed("STMT").empty()); }

    // Holds the script the driver answers from and the log of every driver call the tests inspect.
    Scenario scenario_;
    odbc::RawConnection connection_;
};

// ---- the catalog ----------------------------------------------------------------

TEST_F(ScriptedProcs, CatalogRowsAreKeptForParametersOnlyAndPutInOrdinalOrder) {
    // As the IBM i catalog may answer: grouped by kind, not by position, with
    // a return value, a result column and a parameter without a name.
    auto with_ordinal = [](json row, json ordinal) {
        // A null ordinal gives a row with no usable position.
        row["ordinal_position"] = ordinal;
        return row;
    };
    // Seven rows: the return value and the result column must be dropped, positions 1 to 3 arrive
    // shuffled, and two inputs have no position.
    procedure("LIB", "MIX",
              {with_ordinal(catalog_row("RC", kReturnValue, 4, "INTEGER", 10), 0),
               with_ordinal(catalog_row("Z", kIn, 12, "VARCHAR", 8), nullptr),
               with_ordinal(catalog_row("B", kOut, 3, "DECIMAL", 9, 2), 3),
               with_ordinal(catalog_row("A", kIn, 12, "VARCHAR", 10), 1),
               with_ordinal(catalog_row("COL", kResultColumn, 12, "VARCHAR", 20), 1),
               with_ordinal(catalog_row(nullptr, kInOut, 1, "CHAR", 5), 2),
               with_ordinal(catalog_row("Y", kIn, 4, "INTEGER", 10), nullptr)});
    // A prefix rule accepts any placeholder list, so the count of placeholders is checked from the
    // executed SQL below.
    scenario_.rule({{"prefix", "{CALL LIB.MIX("}});
    open();

    const std::vector<ProcParam> params = columns("LIB", "MIX");
    const std::vector<ProcParam> expected = {
        make_param("A", kIn, 12, "VARCHAR", 10, 0, 1),
        make_param("", kInOut, 1, "CHAR", 5, 0, 2),
        make_param("B", kOut, 3, "DECIMAL", 9, 2, 3),
        // Rows without a position come last, in the catalog's order.
        make_param("Z", kIn, 12, "VARCHAR", 8, 0, std::nullopt),
        make_param("Y", kIn, 4, "INTEGER", 10, 0, std::nullopt),
    };
    // Trace: A(1), the unnamed CHAR(2), B(3), then Z and Y in catalog order. RC (return value,
    // position 0) and COL (result column, position 1) are gone, so COL's duplicate position 1 does
    // not clash with A.
    EXPECT_EQ(params, expected);
    // What is left is one signature, so the overload check passes.
    EXPECT_TRUE(check_single_signature(params, "call_proc", "LIB", "MIX").has_value());

    {
        // Two values for five parameters; the cursor lives in its own scope so it is destroyed
        // before the freed-statement check at the end.
        auto cursor = call("LIB", "MIX", params, {text("a"), text("b")});
        ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    }
    const auto executed = scenario_.calls("SQLExecDirect");
    ASSERT_EQ(executed.size(), 1u);
    // One placeholder per kept parameter, OUT ones and those without a position included.
    EXPECT_EQ(executed[0].at("sql"), "{CALL LIB.MIX(?,?,?,?,?)}");
    // Bound in ordinal order: the value of position 1 goes to A, 2 to the unnamed CHAR.
    EXPECT_EQ(executed[0].at("params")[0].at("value"), "a");
    EXPECT_EQ(executed[0].at("params")[1].at("value"), "b");
    // The unnamed CHAR keeps its catalog size of 5 in the bind.
    EXPECT_EQ(executed[0].at("params")[1].at("size"), 5);
    // Covers the statement used for the catalog lookup as well as the call's.
    expect_statements_freed();
}

TEST_F(ScriptedProcs, CatalogNumbersAreTrimmedAndWhatDoesNotParseReadsAsNothing) {
    // Every field is raw JSON, so strings with spaces, signs, overflowing values and nulls all
    // reach the catalog parser.
    auto row = [](json column_type, json data_type, json size, json digits, json ordinal) {
        return json{{"name", "P"},          {"column_type", column_type}, {"data_type", data_type},
                    {"type_name", "T"},     {"column_size", size},        {"decimal_digits", digits},
                    {"ordinal_position", ordinal}};
    };
    // Rows 3 and 4 carry "x" and null as column type, which are not parameter kinds, so they are
    // dropped.
    procedure("LIB", "NUMS",
              {row(" 1 ", " 12", " +12 ", " 3", "  7 "),
               row("+4", "70000", "-5", nullptr, "2147483648"),
               row("x", "12", "1", "0", "1"),
               row(nullptr, "12", "1", "0", "2"),
               row("2", "-9", "18446744073709551615", "-32768", "-2147483648")});
    open();
    // Row 5 sorts first, its ordinal -2147483648 being the smallest; row 1 follows with " 1 " read
    // as input and its other fields trimmed to 12, 12, 3 and 7. Row 2 ends last: "+4" is output,
    // 70000 does not fit a 16-bit type and reads 0, "-5" reads 0 as a size, null digits read 0,
    // and 2147483648 does not fit a 32-bit ordinal, so it has none.
    const std::vector<ProcParam> expected = {
        make_param("P", kInOut, -9, "T", 18446744073709551615ull, -32768, -2147483648),
        make_param("P", kIn, 12, "T", 12, 3, 7),
        // Overflowing numbers and a negative size read as nothing.
        make_param("P", kOut, 0, "T", 0, 0, std::nullopt),
    };
    // The extreme values of row 5 (the largest 64-bit size, the smallest 16-bit digits) must come
    // through intact.
    EXPECT_EQ(columns("LIB", "NUMS"), expected);
}

// One entry for the driver to match; the cases differ only in the names asked for.
TEST_F(ScriptedProcs, NamesReachTheCatalogExactlyAsGiven) {
    procedure("LIB", "ALTA", {catalog_row("ID", kIn, 4, "INTEGER", 10)});
    open();
    const struct {
        const char* schema;
        const char* proc;
        std::size_t found;
    } cases[] = {
        {"LIB", "ALTA", 1},
        {"lib", "alta", 0},  // stored upper case; no folding on the way
        {"L_B", "AL%", 1},   // pattern characters are not escaped
    };
    // Each lookup's recorded call is checked, not just its result count.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.schema) + "." + c.proc);
        EXPECT_EQ(columns(c.schema, c.proc).size(), c.found);
        // The latest catalog call is the one this case made.
        const json line = scenario_.calls("SQLProcedureColumns").back();
        EXPECT_EQ(line.at("schema"), c.schema);
        EXPECT_EQ(line.at("proc"), c.proc);
        // Catalog and column name are passed as null, so neither filters the lookup.
        EXPECT_TRUE(line.at("catalog").is_null());
        EXPECT_TRUE(line.at("column").is_null());
    }
    // The loop makes three lookups; each statement must be released even when nothing matched.
    expect_statements_freed();
}

TEST_F(ScriptedProcs, TwoOverloadsListedTogetherAreRefused) {
    // The driver matches by name: signatures of 2 and 3 parameters give 5 rows.
    procedure("LIB", "OVER", {catalog_row("A", kIn, 4, "INTEGER", 10), catalog_row("B", kIn, 12, "VARCHAR", 5)});
    // Same schema and name as the entry above, with one more parameter.
    procedure("LIB", "OVER", {catalog_row("A", kIn, 4, "INTEGER", 10), catalog_row("B", kIn, 12, "VARCHAR", 5),
                              catalog_row("C", kOut, 12, "VARCHAR", 5)});
    open();
    // 2 + 3 rows: the two signatures come back merged under one name.
    const std::vector<ProcParam> params = columns("LIB", "OVER");
    ASSERT_EQ(params.size(), 5u);
    // The lookup itself succeeds; refusing the merged list is left to this check, which reports a
    // Parameter error naming the caller and the procedure.
    const auto checked = check_single_signature(params, "call_proc", "LIB", "OVER");
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), ErrorKind::Parameter);
    EXPECT_EQ(checked.error().display(), "error de parametro: call_proc: LIB.OVER tiene varias firmas en el catalogo "
                                         "(sobrecarga); no se puede elegir una");
}

TEST_F(ScriptedProcs, ProcedureWithoutParametersIsCalledWithEmptyParentheses) {
    // An exact rule, so any placeholder inside the parentheses would fail to match.
    scenario_.rule({{"exact", "{CALL LIB.NADA()}"}});
    open();
    // NADA is not in the catalog; an empty list is not an error.
    const std::vector<ProcParam> params = columns("LIB", "NADA");
    EXPECT_TRUE(params.empty());
    // Even with no parameters, the parentheses are still written.
    auto cursor = call("LIB", "NADA", params);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    // With no result set the cursor starts finished, and its OUT values are available at once, as
    // an empty list.
    EXPECT_TRUE(cursor->finished());
    ASSERT_TRUE(cursor->out_values().has_value());
    EXPECT_TRUE(cursor->out_values()->empty());
    // No parameters means no bind calls at all.
    EXPECT_TRUE(scenario_.calls("SQLBindParameter").empty());
}

// ---- binding --------------------------------------------------------------------

TEST_F(ScriptedProcs, EachDirectionIsBoundAsWideTextWithItsBufferAndIndicator) {
    // Only the binds and the values sent are checked here, so any placeholder list is accepted.
    scenario_.rule({{"prefix", "{CALL LIB.DIRS("}});
    open();
    // Types are mixed on purpose: every direction and type is bound the same way, as wide text
    // with an SQL_VARCHAR type and no digits.
    const std::vector<ProcParam> params = {
        make_param("NOMBRE", kIn, 12, "VARCHAR", 10),
        make_param("CODIGO", kInOut, 1, "CHAR", 5),
        make_param("SALDO", kOut, 3, "DECIMAL", 9, 2),
        make_param("EDAD", kIn, 4, "INTEGER", 10),
        make_param("NOTA", kIn, 12, "VARCHAR", 100000),  // capped
        make_param("SIN", kIn, 12, "VARCHAR", 0),        // no size: one unit
        make_param("CUENTA", kIn, -5, "BIGINT", 19),
    };
    // SALDO is output only, so its "ignored" text is never sent; the nullopt for EDAD binds a
    // NULL; the 64-bit -42 travels as text.
    const Values values = {text("hola"), text("ab"), text("ignored"), std::nullopt, text("x"), text("z"),
                           ParamValue(std::int64_t{-42})};
    auto cursor = call("LIB", "DIRS", params, values);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    // Worked numbers: buflen is (size + 1) × 2 bytes, e.g. (10 + 1) × 2 = 22 and (65536 + 1) × 2 =
    // 131074; ind is the text's bytes, "hola" 4 × 2 = 8, "ab" 4, "-42" 6; size 0 becomes 1 unit,
    // so buflen 4.
    expect_binds(scenario_.calls("SQLBindParameter"),
                 {
                     {1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 10, 0, 22, 8},
                     {2, SQL_PARAM_INPUT_OUTPUT, SQL_C_WCHAR, SQL_VARCHAR, 5, 0, 12, 4},
                     {3, SQL_PARAM_OUTPUT, SQL_C_WCHAR, SQL_VARCHAR, 9, 0, 20, SQL_NULL_DATA},
                     {4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 10, 0, 22, SQL_NULL_DATA},
                     {5, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 65536, 0, 131074, 2},
                     {6, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 1, 0, 4, 2},
                     {7, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 19, 0, 40, 6},
                 });
    // What the driver read at execution: values, NULLs, and nothing from the OUT buffer.
    const json sent = scenario_.calls("SQLExecDirect").at(0).at("params");
    // The third entry is null even though a value was passed, because SALDO is an output
    // parameter.
    const std::vector<json> expected = {"hola", "ab", nullptr, nullptr, "x", "z", "-42"};
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sent[i].at("value"), expected[i]) << i;
}

TEST_F(ScriptedProcs, ValueLongerThanItsBindBufferFailsBeforeExecution) {
    scenario_.rule({{"prefix", "{CALL LIB.LARGO("}});
    open();
    // One character that takes two UTF-16 units.
    const std::string pair = "\U0001F600";
    const struct {
        const char* name;
        std::uint64_t size;
        std::string value;
        std::optional<std::string> error;
    } cases[] = {
        {"exactly 10 units", 10, std::string(10, 'a'), std::nullopt},
        {"11 units", 10, std::string(11, 'a'), "el valor (11 unidades) excede el buffer de 10 del bind"},
        {"a pair makes 11 units", 10, std::string(9, 'a') + pair,
         "el valor (11 unidades) excede el buffer de 10 del bind"},
        {"8 characters in 10 units", 10, std::string(6, 'a') + pair + pair, std::nullopt},
        {"size 0 takes one unit", 0, "x", std::nullopt},
        {"size 0 refuses two", 0, "xy", "el valor (2 unidades) excede el buffer de 1 del bind"},
    };
    // The same connection serves every case; executions are counted per case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t executions = scenario_.calls("SQLExecDirect").size();
        // ANTES takes position 1, so the oversized value is always reported as parameter 2 with
        // its name.
        const std::vector<ProcParam> params = {make_param("ANTES", kIn, 4, "INTEGER", 10),
                                               make_param("CODIGO", kIn, 1, "CHAR", c.size)};
        // Each case gets a fresh cursor; the successful ones are dropped at the end of each pass.
        auto cursor = call("LIB", "LARGO", params, {ParamValue(std::int64_t{1}), text(c.value)});
        if (!c.error) {
            ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
            EXPECT_EQ(scenario_.calls("SQLExecDirect").size(), executions + 1);
            continue;
        }
        ASSERT_FALSE(cursor.has_value());
        EXPECT_EQ(cursor.error().kind(), ErrorKind::Parameter);
        EXPECT_EQ(cursor.error().message(), "parametro 2 (CODIGO): " + *c.error);
        // The check happens before execution: the driver never ran the statement.
        EXPECT_EQ(scenario_.calls("SQLExecDirect").size(), executions);
    }
    // Statements of the failed cases must be released too.
    expect_statements_freed();
}

// ---- values sent at execution ---------------------------------------------------------

TEST_F(ScriptedProcs, LargeClobGoesInPiecesThatNeverEndInsideACharacter) {
    // The driver writes "ok" into the second parameter once the call completes.
    scenario_.rule({{"exact", "{CALL LIB.DOC(?,?)}"}, {"out", {{{"param", 2}, {"value", "ok"}}}}});
    open();
    // 3 MiB + 1 byte with a multi-byte character across each 1 MiB step:
    // a 3-byte one at the first, a 4-byte one at the second (which moves
    // back from the step), a 2-byte one at the third.
    constexpr std::size_t kMiB = 1048576;
    // 3 MiB + 1 bytes of 'a', so the last piece is a short leftover.
    std::string doc(3 * kMiB + 1, 'a');
    // Bytes kMiB-1 to kMiB+1: a cut at kMiB would fall inside, so the first piece is kMiB - 1
    // bytes.
    doc.replace(kMiB - 1, 3, "\u20AC");
    // Bytes 2kMiB-3 to 2kMiB: the second piece starts at kMiB-1, so its full step ends at 2kMiB-1,
    // inside the character, and moves back to 2kMiB-3, giving kMiB - 2 bytes.
    doc.replace(2 * kMiB - 3, 4, "\U0001F600");
    // Bytes 3kMiB-4 and 3kMiB-3: the next step ends at 3kMiB-3, on the second byte, and moves back
    // to 3kMiB-4, giving kMiB - 1; the remaining 3kMiB+1 - (3kMiB-4) = 5 bytes make the last
    // piece.
    doc.replace(3 * kMiB - 4, 2, "\u00E9");
    // Each replaced span has exactly the new character's byte length, so the total size is
    // unchanged.
    ASSERT_EQ(doc.size(), 3 * kMiB + 1);

    // The declared size exceeds the value; the pieces follow the value's own length.
    const std::vector<ProcParam> params = {make_param("DOC", kIn, -99, "CLOB", 4 * kMiB),
                                           make_param("ESTADO", kOut, 12, "VARCHAR", 10)};
    auto cursor = call("LIB", "DOC", params, {text(doc)});
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();

    // The byte length of the UTF-8 text, not a count of UTF-16 units.
    const auto size = static_cast<std::int64_t>(doc.size());
    // The CLOB is bound as narrow data sent at execution: buflen is the value's byte length, and
    // -100 - size is ODBC's SQL_LEN_DATA_AT_EXEC(size) form; the OUT VARCHAR stays wide text.
    expect_binds(scenario_.calls("SQLBindParameter"),
                 {
                     {1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 4 * kMiB, 0, size, -100 - size},
                     {2, SQL_PARAM_OUTPUT, SQL_C_WCHAR, SQL_VARCHAR, 10, 0, 22, SQL_NULL_DATA},
                 });
    // Every piece must be for parameter 1, the only one sent at execution.
    std::vector<std::int64_t> pieces;
    for (const json& l : scenario_.calls("SQLPutData")) {
        EXPECT_EQ(l.at("param"), 1);
        pieces.push_back(l.at("bytes").get<std::int64_t>());
    }
    // The pieces add back up to 3 MiB + 1 bytes.
    EXPECT_EQ(pieces, (std::vector<std::int64_t>{static_cast<std::int64_t>(kMiB) - 1,
                                                 static_cast<std::int64_t>(kMiB) - 2,
                                                 static_cast<std::int64_t>(kMiB) - 1, 5}));
    // The driver asked once by token, then completed with the whole value.
    const auto asked = scenario_.calls("SQLParamData");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].at("token"), 1);
    ASSERT_TRUE(asked[1].value("complete", false));
    // The driver reassembled the pieces into the exact original bytes.
    EXPECT_TRUE(asked[1].at("params")[0].at("value") == doc);
    ASSERT_TRUE(cursor->finished());
    // The index is ESTADO's zero-based position in params, not its placeholder number.
    EXPECT_EQ(cursor->out_values(), (std::vector<OutValue>{{1, "ok"}}));
}

TEST_F(ScriptedProcs, OnlyNonEmptyClobInputsAreSentAtExecution) {
    scenario_.rule({{"prefix", "{CALL LIB.CLOBS("}});
    open();
    // Only CORTO holds a non-empty value for a CLOB-typed input, so it alone should go at
    // execution.
    const std::vector<ProcParam> params = {
        make_param("VACIO", kIn, -99, "CLOB", 1000),
        make_param("AUSENTE", kInOut, -99, "CLOB", 1000),
        make_param("NULO", kIn, 12, "CLOB", 1000),  // a Clob by its name
        make_param("CORTO", kInOut, 12, "DBCLOB", 100000),
        make_param("SALIDA", kOut, -99, "CLOB", 100000),
        make_param("FUERA", kIn, -99, "CLOB", 1000),  // past the end of the values
    };
    // Five values for six parameters: an empty text, a missing value, an explicit null, "x" and
    // "y"; FUERA gets nothing.
    auto cursor =
        call("LIB", "CLOBS", params, {text(""), std::nullopt, ParamValue(std::monostate{}), text("x"), text("y")});
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    // VACIO is bound as empty wide text (ind 0) rather than at execution; the nulls bind
    // SQL_NULL_DATA; CORTO goes at execution with its 1 byte (ind -100 - 1 = -101); SALIDA, being
    // output, is wide text capped at 65536.
    expect_binds(scenario_.calls("SQLBindParameter"),
                 {
                     {1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 1000, 0, 2002, 0},
                     {2, SQL_PARAM_INPUT_OUTPUT, SQL_C_WCHAR, SQL_VARCHAR, 1000, 0, 2002, SQL_NULL_DATA},
                     {3, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 1000, 0, 2002, SQL_NULL_DATA},
                     {4, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 100000, 0, 1, -101},
                     {5, SQL_PARAM_OUTPUT, SQL_C_WCHAR, SQL_VARCHAR, 65536, 0, 131074, SQL_NULL_DATA},
                     {6, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 1000, 0, 2002, SQL_NULL_DATA},
                 });
    // Only one piece, CORTO's single byte.
    const auto put = scenario_.calls("SQLPutData");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].at("param"), 4);
    EXPECT_EQ(put[0].at("bytes"), 1);
}

TEST_F(ScriptedProcs, DriverAskingForAParameterNotSentAtExecutionFails) {
    // One rule per token, each under its own procedure name.
    for (const int token : {3, 2}) {
        scenario_.rule({{"exact", "{CALL LIB.TOKEN" + std::to_string(token) + "(?,?)}"},
                        {"need_data", {{{"token", token}}}}});
    }
    open();
    const std::vector<ProcParam> params = {make_param("DOC", kIn, -99, "CLOB", 1000),
                                           make_param("NOMBRE", kIn, 12, "VARCHAR", 10)};
    // 3 is past the parameters; 2 is bound in a buffer of its own.
    for (const int token : {3, 2}) {
        SCOPED_TRACE(token);
        // DOC is the only parameter registered for sending at execution; the driver asks for token
        // 3 or 2 instead.
        auto cursor = call("LIB", "TOKEN" + std::to_string(token), params, {text("doc"), text("n")});
        ASSERT_FALSE(cursor.has_value());
        EXPECT_EQ(cursor.error().kind(), ErrorKind::Parameter);
        EXPECT_EQ(cursor.error().message(),
                  "el driver pidio data-at-execution de un parametro no registrado como LOB (token " +
                      std::to_string(token) + ")");
    }
    // Nothing is sent for an unregistered token.
    EXPECT_TRUE(scenario_.calls("SQLPutData").empty());
    // A statement waiting for data is freed only once that wait is ended.
    const auto cancels = scenario_.calls("SQLCancel");
    // One cancel per failed call, each made while the statement still waits for data.
    ASSERT_EQ(cancels.size(), 2u);
    for (const json& c : cancels) EXPECT_TRUE(c.at("need_data"));
    // After the cancel, the statement of each failed call is released.
    expect_statements_freed();
}

// ---- results and OUT values ----------------------------------------------------------

json result_set(const char* column, std::vector<const char*> rows) {
    // One VARCHAR column of size 20; rows are added below.
    json out = {{"columns", {{{"name", column}, {"type", 12}, {"size", 20}}}}, {"rows", json::array()}};
    // Each row holds a single cell.
    for (const char* r : rows) out["rows"].push_back({r});
    return out;
}

TEST_F(ScriptedProcs, ResultSetsAreWalkedInOrderSkippingResultsWithoutColumns) {
    // A result that only carries a row count sits between UNO and DOS.
    scenario_.rule({{"exact", "{CALL LIB.SETS(?)}"},
                    {"result_sets",
                     {result_set("UNO", {"a", "b"}), {{"row_count", 3}}, result_set("DOS", {}),
                      result_set("TRES", {"c"})}},
                    {"out", {{{"param", 1}, {"value", "fin"}}}}});
    open();
    // The OUT value "fin" is readable only once every set has been walked.
    const std::vector<ProcParam> params = {make_param("ESTADO", kOut, 12, "VARCHAR", 10)};
    auto cursor = call("LIB", "SETS", params);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();

    struct Step {
        const char* column;
        std::uint64_t set_index;
        std::vector<std::string> rows;
    };
    // set_index counts only sets with columns, so the row-count result takes no index: DOS is 1,
    // not 2; DOS has no rows but still counts.
    const Step steps[] = {{"UNO", 0, {"a", "b"}}, {"DOS", 1, {}}, {"TRES", 2, {"c"}}};
    for (std::size_t s = 0; s < std::size(steps); ++s) {
        const Step& step = steps[s];
        SCOPED_TRACE(step.column);
        // The call itself leaves the first set current; later sets need advance().
        if (s > 0) {
            auto moved = cursor->advance();
            ASSERT_TRUE(moved.has_value()) << moved.error().display();
            // advance() returns true while a set with columns remains.
            ASSERT_TRUE(*moved);
        }
        EXPECT_FALSE(cursor->finished());
        EXPECT_EQ(cursor->set_index(), step.set_index);
        ASSERT_EQ(cursor->columns().size(), 1u);
        EXPECT_EQ(cursor->columns()[0].name, step.column);
        // Until the cursor is finished, the OUT values are not available.
        EXPECT_FALSE(cursor->out_values().has_value());
        // Batches of exactly the rows left, then the empty one that ends the set.
        std::vector<std::string> got;
        for (;;) {
            // For an empty set a batch of 5 is asked for.
            auto batch = cursor->fetch_batch(step.rows.empty() ? 5 : step.rows.size());
            ASSERT_TRUE(batch.has_value()) << batch.error().display();
            if (batch->empty()) break;
            for (const Row& row : *batch) got.push_back(utf8(row.at(0)));
        }
        EXPECT_EQ(got, step.rows);
        // Exhausted once the set has no rows left, even before advancing.
        EXPECT_TRUE(cursor->exhausted());
    }
    auto moved = cursor->advance();
    ASSERT_TRUE(moved.has_value());
    // false once no set with columns remains, which also finishes the cursor.
    EXPECT_FALSE(*moved);
    EXPECT_TRUE(cursor->finished());
    EXPECT_TRUE(cursor->columns().empty());
    // OUT values become available once the cursor is finished.
    EXPECT_EQ(cursor->out_values(), (std::vector<OutValue>{{0, "fin"}}));
    // Finished stays finished, without another call to the driver.
    const std::size_t more = scenario_.calls("SQLMoreResults").size();
    // After that, neither advance() nor fetch_batch() reaches the driver.
    EXPECT_FALSE(*cursor->advance());
    EXPECT_TRUE(cursor->fetch_batch(10)->empty());
    EXPECT_EQ(scenario_.calls("SQLMoreResults").size(), more);
    // Taking the values hands over the same list.
    EXPECT_EQ(cursor->take_out_values(), (std::vector<OutValue>{{0, "fin"}}));
}

TEST_F(ScriptedProcs, BatchShorterThanAskedMeansTheSetIsExhausted) {
    scenario_.rule({{"exact", "{CALL LIB.FILAS()}"}, {"result_sets", {result_set("V", {"1", "2", "3"})}}});
    open();
    auto cursor = call("LIB", "FILAS", {});
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    // Counts the driver's fetch calls so far, to check which batches reached it.
    const auto fetches = [&] { return scenario_.calls("SQLFetch").size(); };

    // Asking for nothing touches nothing.
    EXPECT_TRUE(cursor->fetch_batch(0)->empty());
    // A batch of zero makes no driver call and leaves the set open.
    EXPECT_EQ(fetches(), 0u);
    EXPECT_FALSE(cursor->exhausted());

    auto first = cursor->fetch_batch(2);
    // A full batch of 2 leaves the set open, since more rows may follow.
    ASSERT_EQ(first->size(), 2u);
    EXPECT_FALSE(cursor->exhausted());
    // The rows the consumer gives back are reused for the next batch.
    Batch rows = std::move(*first);
    // Asked for 2, only 1 came back: the set is marked exhausted without a further fetch.
    ASSERT_TRUE(cursor->fetch_batch_into(2, rows).has_value());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(utf8(rows[0][0]), "3");
    EXPECT_TRUE(cursor->exhausted());
    const std::size_t before = fetches();
    EXPECT_TRUE(cursor->fetch_batch(2)->empty());
    // After exhaustion, further batches return empty without fetching.
    EXPECT_EQ(fetches(), before);
}

TEST_F(ScriptedProcs, FetchErrorIsTheStatementsErrorAndLeavesNoRows) {
    json set = result_set("V", {"1", "2", "3"});
    // The driver fails the fetch at the position given by "at", with its own SQLSTATE, native code
    // and message.
    set["fetch_errors"] = {{{"at", 2}, {"error", {{"sqlstate", "22018"}, {"native", -420}, {"message", "dato malo"}}}}};
    scenario_.rule({{"exact", "{CALL LIB.MALA()}"}, {"result_sets", {set}}});
    open();
    auto cursor = call("LIB", "MALA", {});
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    // Four stale rows are in the vector beforehand, to show they are not left behind.
    Batch rows(4, Row{ColumnValue(std::u16string(u"old"))});
    auto fetched = cursor->fetch_batch_into(3, rows);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().sqlstate(), "22018");
    EXPECT_EQ(fetched.error().native_error(), -420);
    // On error the vector is cleared, not left partly filled.
    EXPECT_TRUE(rows.empty());
}

TEST_F(ScriptedProcs, CallWithoutResultColumnsIsFinishedWithItsOutValues) {
    const struct {
        const char* name;
        json answer;
        std::uint64_t set_index;  // of the first set with columns, when there is one
        bool finished;
    } cases[] = {
        {"SINSETS", json::object(), 0, true},
        {"CUENTA", {{"row_count", 7}}, 0, true},
        {"NODATA", {{"no_data", true}}, 0, true},
        {"CUENTAS", {{"result_sets", {{{"row_count", 1}}, {{"row_count", 2}}}}}, 0, true},
        {"DESPUES", {{"result_sets", {{{"row_count", 1}}, result_set("V", {"x"})}}}, 0, false},
    };
    // One rule per case, each keyed by its procedure name.
    for (const auto& c : cases) {
        json rule = c.answer;
        rule["exact"] = std::string("{CALL LIB.") + c.name + "(?)}";
        // Each case's OUT value is its own name, so a mixed-up answer shows.
        rule["out"] = {{{"param", 1}, {"value", c.name}}};
        scenario_.rule(rule);
    }
    open();
    const std::vector<ProcParam> params = {make_param("NOMBRE", kOut, 12, "VARCHAR", 10)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cursor = call("LIB", c.name, params);
        ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
        // Results that only carry row counts, or no data, leave the call finished; a later set
        // with columns keeps it open.
        EXPECT_EQ(cursor->finished(), c.finished);
        EXPECT_EQ(cursor->set_index(), c.set_index);
        if (c.finished) {
            EXPECT_TRUE(cursor->columns().empty());
            EXPECT_TRUE(cursor->fetch_batch(10)->empty());
            // The OUT value is read at once, since no set was ever current.
            EXPECT_EQ(cursor->out_values(), (std::vector<OutValue>{{0, c.name}}));
            continue;
        }
        ASSERT_EQ(cursor->columns().size(), 1u);
        EXPECT_EQ(cursor->fetch_batch(10)->size(), 1u);
        // DESPUES has no second set with columns, so advance() ends it and the OUT value becomes
        // available.
        EXPECT_FALSE(*cursor->advance());
        EXPECT_EQ(cursor->out_values(), (std::vector<OutValue>{{0, c.name}}));
    }
}

TEST_F(ScriptedProcs, OutValuesAreTheTextsTheDriverWrote) {
    // IBM i pads CHAR values to their length and writes decimals without a
    // leading zero; the text is kept as it came.
    const std::vector<ProcParam> params = {
        make_param("ENTRADA", kIn, 12, "VARCHAR", 10),
        make_param("TEXTO", kOut, 12, "VARCHAR", 20),
        make_param("NADA", kOut, 12, "VARCHAR", 20),
        make_param("CODIGO", kOut, 1, "CHAR", 10),
        make_param("SALDO", kOut, 3, "DECIMAL", 9, 2),
        make_param("ECO", kInOut, 12, "VARCHAR", 10),
        make_param("CORTO", kOut, 12, "VARCHAR", 3),
        make_param("EMOJI", kOut, 12, "VARCHAR", 4),
    };
    // The ECO entry has the driver echo parameter 1's input as the OUT value; CORTO gets six
    // characters for a 3-unit buffer.
    scenario_.rule({{"exact", "{CALL LIB.SALIDAS(?,?,?,?,?,?,?,?)}"},
                    {"out",
                     {{{"param", 2}, {"value", "ca\u00F1a"}},
                      {{"param", 3}, {"value", nullptr}},
                      {{"param", 4}, {"value", "abc       "}},
                      {{"param", 5}, {"value", "-.5"}},
                      {{"param", 6}, {"echo", 1}},
                      {{"param", 7}, {"value", "abcdef"}},  // longer than its buffer
                      {{"param", 8}, {"value", "\U0001F600!"}}}}});
    open();
    // ECO's own input "otro" is sent, but what comes back is ENTRADA's value, copied by the echo
    // rule.
    auto cursor = call("LIB", "SALIDAS", params, {text("\u00F1and\u00FA"), std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, text("otro")});
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    ASSERT_TRUE(cursor->finished());
    // Indexes are zero-based positions in params; ENTRADA (0) is input only and absent; NADA's
    // null stays null; CORTO keeps the 3 units that fit, "abc"; EMOJI's 3 units fit its 4.
    const std::vector<OutValue> expected = {
        {1, "ca\u00F1a"}, {2, std::nullopt}, {3, "abc       "}, {4, "-.5"},
        {5, "\u00F1and\u00FA"}, {6, "abc"}, {7, "\U0001F600!"},
    };
    EXPECT_EQ(cursor->out_values(), expected);
}

TEST_F(ScriptedProcs, ProcedureErrorIsAQueryErrorAndFreesTheStatement) {
    // The same kind of failure, once with plain binds and once after data sent at execution.
    scenario_.rule({{"exact", "{CALL LIB.FALLA(?)}"},
                    {"error", {{"sqlstate", "38000"}, {"native", -443}, {"message", "SQL0443 fallo en rutina"}}}});
    scenario_.rule({{"exact", "{CALL LIB.FALLADOC(?)}"},
                    {"error", {{"sqlstate", "22001"}, {"native", -302}, {"message", "demasiado largo"}}}});
    open();
    const struct {
        const char* proc;
        ProcParam param;
        const char* sqlstate;
    } cases[] = {
        {"FALLA", make_param("X", kIn, 12, "VARCHAR", 5), "38000"},
        // After the pieces of a value sent at execution.
        {"FALLADOC", make_param("X", kIn, -99, "CLOB", 5000), "22001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proc);
        // A span of the single parameter for this case.
        auto cursor = call("LIB", c.proc, std::span(&c.param, 1), {text("v")});
        ASSERT_FALSE(cursor.has_value());
        // A driver error on execution is a Query error that carries the driver's SQLSTATE, unlike
        // the Parameter errors found before execution.
        EXPECT_EQ(cursor.error().kind(), ErrorKind::Query);
        EXPECT_EQ(cursor.error().sqlstate(), c.sqlstate);
    }
    // Both failed calls still release their statements.
    expect_statements_freed();
}

TEST_F(ScriptedProcs, CancelIsSqlCancelOnTheCursorsStatement) {
    scenario_.rule({{"exact", "{CALL LIB.LARGA()}"}, {"result_sets", {result_set("V", {"1"})}}});
    open();
    auto cursor = call("LIB", "LARGA", {});
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    // Cancel is allowed while the first set is still open.
    ASSERT_TRUE(cursor->cancel().has_value());
    const auto cancels = scenario_.calls("SQLCancel");
    ASSERT_EQ(cancels.size(), 1u);
    // The cancel went to the same statement handle that ran the call.
    EXPECT_EQ(cancels[0].at("handle"), scenario_.calls("SQLExecDirect").at(0).at("handle"));

    // A cursor moved from holds no statement: the driver manager refuses it.
    ProcCursor taken = std::move(*cursor);
    // The moved-from cursor is still usable as an object, and cancel on it reports an error
    // instead of crashing.
    auto refused = cursor->cancel();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Query);
    // The refused cancel never reached the scripted driver.
    EXPECT_EQ(scenario_.calls("SQLCancel").size(), 1u);
}

TEST_F(ScriptedProcs, MovingACursorOntoAnotherFreesTheOldStatement) {
    scenario_.rule({{"exact", "{CALL LIB.UNA()}"}, {"result_sets", {result_set("V", {"1"})}}});
    open();
    auto first = call("LIB", "UNA", {});
    auto second = call("LIB", "UNA", {});
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Each open cursor holds its own statement.
    EXPECT_EQ(scenario_.unfreed("STMT").size(), 2u);
    *first = std::move(*second);
    // Move-assigning released the statement first held, leaving only the moved one.
    EXPECT_EQ(scenario_.unfreed("STMT").size(), 1u);
    // first now reads from second's statement, whose single row is still unread.
    auto batch = first->fetch_batch(5);
    ASSERT_TRUE(batch.has_value()) << batch.error().display();
    EXPECT_EQ(batch->size(), 1u);
}

}  // namespace
}  // namespace vantorel
