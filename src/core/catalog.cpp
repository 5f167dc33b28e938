/*
 * Reads table metadata for one schema and table. table_columns_on runs the ODBC SQLColumnsW
 * catalog call on its own statement and reads every row's cells in increasing column order through
 * one reused buffer, keeping only rows whose schema and table equal the arguments exactly.
 * primary_key_columns sends two catalog queries through a lease: the primary-key query first, and
 * the second query only when the first returns no names. Text cells become UTF-8 through
 * catalog_text, and numeric cells are parsed from that text by catalog_number.
 */
#include "core/catalog.h"

#include <memory>
#include <utility>
#include <variant>

#include "core/odbc/diag.h"
#include "core/odbc/handles.h"
#include "core/odbc/utf16.h"
#include "core/pool.h"

namespace vantorel {
namespace {

// The largest SQLSMALLINT value: a 40000-unit name is passed with length 32767.
constexpr std::size_t kMaxCatalogNameUnits = 32767;

constexpr std::u16string_view kPrimaryKeySql =
    u"SELECT kc.COLUMN_NAME FROM QSYS2.SYSCST c JOIN QSYS2.SYSKEYCST kc ON c.CONSTRAINT_NAME = "
    u"kc.CONSTRAINT_NAME AND c.TABLE_SCHEMA = kc.TABLE_SCHEMA WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? "
    u"AND c.CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY kc.ORDINAL_POSITION";
constexpr std::u16string_view kUniqueIndexSql =
    u"SELECT COLUMN_NAME FROM SYSIBM.SQLSPECIALCOLUMNS WHERE TABLE_SCHEM = ? AND TABLE_NAME = ?";

// The same six characters std::isspace accepts in the C locale, compared directly so no locale is
// consulted.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The cast only satisfies the non-const parameter type; it relies on SQLWCHAR and char16_t being
// the same 16-bit unit.
SQLWCHAR* wide(const std::u16string& units) noexcept {
    return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(units.c_str()));
}

// The text first cell of every row, in result order; NULL and binary
// cells are not names.
std::vector<std::u16string> first_text_cells(QueryResult& result) {
    std::vector<std::u16string> names;
    for (Row& row : result.rows) {
        if (row.empty()) continue;
        // The text is moved out, so the result's cells are left emptied after this call.
        if (auto* text = std::get_if<std::u16string>(&row.front())) names.push_back(std::move(*text));
    }
    return names;
}

}  // namespace

// Text made only of spaces gives an empty view into the original.
std::string_view trim_space(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

SQLSMALLINT catalog_name_length(const std::u16string& units) noexcept {
    return static_cast<SQLSMALLINT>(std::min(units.size(), kMaxCatalogNameUnits));
}

Result<std::optional<std::string>> catalog_text(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer) {
    auto units = get_data_text(statement, column, buffer);
    if (!units) return std::unexpected(std::move(units.error()));
    if (!*units) return std::nullopt;
    return odbc::from_utf16_lossy(**units);
}

Result<std::vector<TableColumn>> table_columns_on(SQLHDBC connection, std::u16string_view schema,
                                                  std::u16string_view table) {
    // The statement is owned by its wrapper and freed on every return below.
    auto statement = odbc::RawStatement::allocate(connection);
    if (!statement) return std::unexpected(std::move(statement.error()));
    const SQLHSTMT stmt = statement->handle();
    // Only for failed ODBC calls on this statement; errors from the cell readers already carry
    // their own diagnostics and are passed on as they are.
    const auto failed = [stmt] { return std::unexpected(odbc::error_from(SQL_HANDLE_STMT, stmt)); };
    // Owned copies give wide() terminated buffers that live through the call.
    const std::u16string schema_units(schema);
    const std::u16string table_units(table);
    // Null catalog and column-name arguments ask for every catalog and every column.
    SQLRETURN rc = SQLColumnsW(stmt, nullptr, 0, wide(schema_units), catalog_name_length(schema_units),
                               wide(table_units), catalog_name_length(table_units), nullptr, 0);
    if (!odbc::succeeded(rc)) return failed();

    // One buffer serves every cell of every row; it is left uninitialized because only the bytes a
    // read reports are used.
    const auto buffer = std::make_unique_for_overwrite<CellBuffer>();
    std::vector<TableColumn> columns;
    for (;;) {
        rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA) break;
        if (!odbc::succeeded(rc)) return failed();
        // Columns in increasing order: SQLGetData may refuse to go back.
        auto row_schema = get_data_text(stmt, 2, *buffer);
        if (!row_schema) return std::unexpected(std::move(row_schema.error()));
        auto row_table = get_data_text(stmt, 3, *buffer);
        if (!row_table) return std::unexpected(std::move(row_table.error()));
        // The arguments are search patterns ("_" matches any character):
        // only the table named exactly counts.
        if (*row_schema != schema_units || *row_table != table_units) continue;
        auto name = get_data_text(stmt, 4, *buffer);
        if (!name) return std::unexpected(std::move(name.error()));
        auto data_type = catalog_number<std::int16_t>(stmt, 5, *buffer);
        if (!data_type) return std::unexpected(std::move(data_type.error()));
        auto type_name = catalog_text(stmt, 6, *buffer);
        if (!type_name) return std::unexpected(std::move(type_name.error()));
        auto size = catalog_number<std::uint64_t>(stmt, 7, *buffer);
        if (!size) return std::unexpected(std::move(size.error()));
        auto digits = catalog_number<std::int16_t>(stmt, 9, *buffer);
        if (!digits) return std::unexpected(std::move(digits.error()));
        // A row whose column name is NULL is dropped, although its other cells have already been
        // read.
        if (!*name) continue;
        // A NULL type name becomes empty text after trimming, a NULL data type becomes 0, and size
        // and digits stay optional.
        columns.push_back(TableColumn{std::move(**name), std::string(trim_space(type_name->value_or(std::string()))),
                                      data_type->value_or(0), *size, *digits});
    }
    return columns;
}

Result<std::vector<std::u16string>> primary_key_columns(Lease& lease, std::u16string_view schema,
                                                        std::u16string_view table) {
    // Each query gets a fresh list because lease.query takes its Params by value.
    const auto names = [&] { return Params{std::u16string(schema), std::u16string(table)}; };
    Result<QueryResult> primary = lease.query(kPrimaryKeySql, names());
    if (!primary) return std::unexpected(std::move(primary.error()));
    std::vector<std::u16string> keys = first_text_cells(*primary);
    // When a primary key is found, the second query is never sent.
    if (!keys.empty()) return keys;

    // keys is empty here, so the find only drops names repeated in this result: A, B, A gives A,
    // B.
    Result<QueryResult> unique = lease.query(kUniqueIndexSql, names());
    if (!unique) return std::unexpected(std::move(unique.error()));
    for (std::u16string& name : first_text_cells(*unique)) {
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(std::move(name));
    }
    return keys;
}

}  // namespace vantorel
