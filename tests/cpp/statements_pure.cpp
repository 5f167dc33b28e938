// The texts written for a table by name, without a database: quoting, the
// plain INSERT, the MERGE with and without an update clause and with the
// casts its source markers need, and the types those casts name.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>
#include <vector>

#include "core/odbc/utf16.h"
#include "core/statements.h"

namespace vantorel {
namespace {

// Turns the UTF-16 text returned by the statement functions into UTF-8, so each expectation can be
// a plain narrow literal.
std::string utf8(std::u16string_view units) { return odbc::from_utf16_lossy(units); }
std::u16string u16(std::string_view text) { return odbc::to_utf16(text); }
// Keeps the order of the literals, and the expected texts depend on that order: columns and keys
// appear in the statement in the order given.
std::vector<std::u16string> names(std::initializer_list<const char*> list) {
    std::vector<std::u16string> out;
    for (const char* n : list) out.push_back(u16(n));
    return out;
}

// Each expected text is the name in double quotes with every inner double quote written twice. The
// empty name still gives two quotes, and spaces and dots stay inside one quoted identifier instead
// of splitting it.
TEST(StatementTexts, QuoteIdentDoublesInnerQuotes) {
    struct Case {
        const char* name;
        const char* quoted;
    } cases[] = {
        {"CUST", "\"CUST\""},
        {"cust", "\"cust\""},
        {"A\"B", "\"A\"\"B\""},
        {"\"", "\"\"\"\""},
        {"", "\"\""},
        {"a b.c", "\"a b.c\""},
    };
    // Streams the raw name as the failure message, so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(utf8(quote_ident(u16(c.name))), c.quoted) << c.name;
    // Counts UTF-16 units directly: A, quote, B becomes opening quote, A, two quotes, B, closing
    // quote, which is six units.
    EXPECT_EQ(quote_ident(u"A\"B").size(), 6u);
}

TEST(StatementTexts, InsertForRowCounts) {
    // The parts hold a one-row group with one marker per column, and the table with its schema,
    // where each name is quoted on its own and the two are joined by a dot.
    const InsertSqlParts parts = insert_sql_builder(u"LIB", u"CUST", names({"ID", "NAME"}));
    EXPECT_EQ(utf8(parts.row_group), "(?,?)");
    EXPECT_EQ(utf8(parts.qualified_table), "\"LIB\".\"CUST\"");
    const auto builder = insert_statement(parts);
    // build(n) repeats the group n times with commas between them, so two columns and two rows
    // give (?,?),(?,?).
    EXPECT_EQ(utf8(builder->build(2)), "INSERT INTO \"LIB\".\"CUST\" (\"ID\",\"NAME\") VALUES (?,?),(?,?)");
    // A row count of zero still yields one group; the next line checks on the raw UTF-16 that the
    // text is the same as for one row.
    EXPECT_EQ(utf8(builder->build(0)), "INSERT INTO \"LIB\".\"CUST\" (\"ID\",\"NAME\") VALUES (?,?)");
    EXPECT_EQ(builder->build(0), builder->build(1));
    // The group depends only on the column count: three columns give three markers.
    EXPECT_EQ(utf8(insert_sql_builder(u"s", u"t", names({"A", "B", "C"})).row_group), "(?,?,?)");
}

// Each case pins the exact MERGE text. The ON clause joins one equality per key with AND, the
// update sets each column that is not a key, and the insert lists all columns.
TEST(StatementTexts, MergeShapes) {
    struct Case {
        const char* label;
        std::vector<std::u16string> columns;
        std::vector<std::u16string> keys;
        // The third case passes zero rows and still gets one source group, as the plain INSERT
        // does.
        std::uint64_t rows;
        const char* sql;
    } cases[] = {
        {"one key, one update", names({"ID", "NAME"}), names({"ID"}), 2,
         "MERGE INTO \"LIB\".\"CUST\" AS t USING (VALUES (?,?),(?,?)) AS s(\"ID\",\"NAME\") ON (t.\"ID\" = s.\"ID\") "
         "WHEN MATCHED THEN UPDATE SET t.\"NAME\" = s.\"NAME\" WHEN NOT MATCHED THEN INSERT (\"ID\",\"NAME\") VALUES "
         "(s.\"ID\",s.\"NAME\")"},
        {"every column a key: no update clause", names({"ID", "NAME"}), names({"ID", "NAME"}), 1,
         "MERGE INTO \"LIB\".\"CUST\" AS t USING (VALUES (?,?)) AS s(\"ID\",\"NAME\") ON (t.\"ID\" = s.\"ID\" AND "
         "t.\"NAME\" = s.\"NAME\") WHEN NOT MATCHED THEN INSERT (\"ID\",\"NAME\") VALUES (s.\"ID\",s.\"NAME\")"},
        {"a key in another case is no column's key", names({"ID", "NAME"}), names({"id"}), 0,
         "MERGE INTO \"LIB\".\"CUST\" AS t USING (VALUES (?,?)) AS s(\"ID\",\"NAME\") ON (t.\"id\" = s.\"id\") "
         "WHEN MATCHED THEN UPDATE SET t.\"ID\" = s.\"ID\",t.\"NAME\" = s.\"NAME\" WHEN NOT MATCHED THEN INSERT "
         "(\"ID\",\"NAME\") VALUES (s.\"ID\",s.\"NAME\")"},
    };
    for (const Case& c : cases) {
        // Keys are matched against columns with case kept. Key id matches neither ID nor NAME, so
        // both columns are updated, while the ON clause uses id as given.
        const auto builder = merge_sql_builder(u"LIB", u"CUST", c.columns, c.keys);
        const std::string sql = utf8(builder->build(c.rows));
        EXPECT_EQ(sql, c.sql) << c.label;
        // The whole statement must come out on one line.
        EXPECT_EQ(sql.find('\n'), std::string::npos) << c.label;
    }
}

TEST(StatementTexts, MergeQuotesNamesWithQuotes) {
    // Schema, table, column and key names all go through the same doubling of quotes, wherever
    // they appear, including the t. and s. references.
    const auto builder = merge_sql_builder(u"L\"B", u"T\"X", names({"I\"D", "V"}), names({"I\"D"}));
    EXPECT_EQ(utf8(builder->build(1)),
              "MERGE INTO \"L\"\"B\".\"T\"\"X\" AS t USING (VALUES (?,?)) AS s(\"I\"\"D\",\"V\") ON (t.\"I\"\"D\" = "
              "s.\"I\"\"D\") WHEN MATCHED THEN UPDATE SET t.\"V\" = s.\"V\" WHEN NOT MATCHED THEN INSERT "
              "(\"I\"\"D\",\"V\") VALUES (s.\"I\"\"D\",s.\"V\")");
}

TEST(StatementTexts, MergeCastsSourceMarkers) {
    // The casts line up with the columns by position. A value wraps that column's marker in CAST(?
    // AS type) in every row group; nullopt leaves a bare marker. Only the VALUES list changes.
    const std::vector<std::optional<std::u16string>> casts = {u"INTEGER", std::nullopt, u"DECIMAL(12,2)"};
    const auto builder = merge_sql_builder(u"LIB", u"CUST", names({"ID", "NOTE", "AMT"}), names({"ID"}), casts);
    EXPECT_EQ(utf8(builder->build(2)),
              "MERGE INTO \"LIB\".\"CUST\" AS t USING (VALUES (CAST(? AS INTEGER),?,CAST(? AS DECIMAL(12,2))),"
              "(CAST(? AS INTEGER),?,CAST(? AS DECIMAL(12,2)))) AS s(\"ID\",\"NOTE\",\"AMT\") ON (t.\"ID\" = "
              "s.\"ID\") WHEN MATCHED THEN UPDATE SET t.\"NOTE\" = s.\"NOTE\",t.\"AMT\" = s.\"AMT\" WHEN NOT MATCHED "
              "THEN INSERT (\"ID\",\"NOTE\",\"AMT\") VALUES (s.\"ID\",s.\"NOTE\",s.\"AMT\")");
}

// The cases give these rules. Character types take their size, decimal and numeric take size and
// scale with a missing scale read as 0, and integer and timestamp drop any size given. A missing
// size leaves the bare name. A name with parentheses falls back to the name for the type code, an
// unknown code with such a name gives nothing, and an empty name also uses the code's name.
TEST(StatementTexts, CastTypeFromCatalog) {
    struct Case {
        const char* label;
        TableColumn column;
        std::optional<std::string> type;
    } cases[] = {
        {"varchar with length", {u"N", "VARCHAR", SQL_VARCHAR, 40, std::nullopt}, "VARCHAR(40)"},
        {"char", {u"N", "CHAR", SQL_CHAR, 10, 0}, "CHAR(10)"},
        {"graphic keeps its own name", {u"N", "GRAPHIC", SQL_WCHAR, 5, std::nullopt}, "GRAPHIC(5)"},
        {"decimal precision and scale", {u"N", "DECIMAL", SQL_DECIMAL, 12, 2}, "DECIMAL(12,2)"},
        {"numeric without scale", {u"N", "NUMERIC", SQL_NUMERIC, 9, std::nullopt}, "NUMERIC(9,0)"},
        {"integer takes no length", {u"N", "INTEGER", SQL_INTEGER, 10, 0}, "INTEGER"},
        {"timestamp takes no length", {u"N", "TIMESTAMP", SQL_TYPE_TIMESTAMP, 26, 6}, "TIMESTAMP"},
        {"two-word name", {u"N", "DOUBLE PRECISION", SQL_DOUBLE, 15, std::nullopt}, "DOUBLE PRECISION"},
        {"unknown size: the bare name", {u"N", "VARCHAR", SQL_VARCHAR, std::nullopt, std::nullopt}, "VARCHAR"},
        {"a name that is not plain falls back to the code's",
         {u"N", "CHAR () FOR BIT DATA", SQL_BINARY, 8, std::nullopt}, "BINARY(8)"},
        {"no usable name at all", {u"N", "X'; DROP", 9999, 1, std::nullopt}, std::nullopt},
        {"an empty name", {u"N", "", SQL_INTEGER, 10, std::nullopt}, "INTEGER"},
    };
    for (const Case& c : cases) {
        const std::optional<std::u16string> type = cast_type(c.column);
        // A case that expects no type checks only that the result is absent, then skips the
        // dereference below.
        if (!c.type) {
            EXPECT_FALSE(type) << c.label;
            continue;
        }
        // ASSERT ends the test before *type could be read from an empty optional.
        ASSERT_TRUE(type) << c.label;
        EXPECT_EQ(utf8(*type), *c.type) << c.label;
    }
}

TEST(StatementTexts, ColumnCastsMatchNamesExactly) {
    const std::vector<TableColumn> described = {
        {u"ID", "INTEGER", SQL_INTEGER, 10, 0},
        {u"NAME", "VARCHAR", SQL_VARCHAR, 20, std::nullopt},
    };
    // Each name is matched exactly against the described columns: id does not find ID, and EXTRA
    // finds nothing. The results follow the order of the names, not of the described list, with
    // one entry per name.
    const auto casts = column_casts(names({"NAME", "id", "EXTRA", "ID"}), described);
    ASSERT_EQ(casts.size(), 4u);
    EXPECT_EQ(utf8(casts[0].value()), "VARCHAR(20)");
    EXPECT_FALSE(casts[1]);
    EXPECT_FALSE(casts[2]);
    EXPECT_EQ(utf8(casts[3].value()), "INTEGER");
}

}  // namespace
}  // namespace vantorel
