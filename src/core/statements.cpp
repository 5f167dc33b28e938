/*
 * Builds the SQL text for bulk writes from schema, table and column names: an INSERT with one
 * placeholder per column, and a MERGE that matches rows on key columns, updates the other columns
 * and inserts rows it does not find. Every identifier goes through quote_ident, and catalog column
 * types become CAST targets for the MERGE's placeholders. Both builders end as a RowGroupStatement
 * made of a prefix, a parenthesised row group of placeholders and a suffix. For inserts,
 * insert_sql_builder computes the parts once and insert_statement turns them into a statement.
 */
#include "core/statements.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <utility>

#include "core/odbc/utf16.h"

namespace vantorel {
namespace {

// Joined in one buffer: GCC 12 misreads inlined operator+ chains of
// strings (a false -Wrestrict).
template <class... Parts>
std::u16string cat(const Parts&... parts) {
    // Each part is viewed as a u16string_view, so literals and strings mix freely; the fold
    // appends them left to right into the one buffer.
    std::u16string out;
    (out.append(std::u16string_view(parts)), ...);
    return out;
}

// The separator goes before every part but the first: {"a","b"} with "," gives "a,b", and an empty
// span gives an empty string.
std::u16string joined(std::span<const std::u16string> parts, std::u16string_view separator) {
    std::u16string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

// Each side is quoted on its own, so a dot inside a name stays part of it: schema s and table t
// give "s"."t".
std::u16string qualified(std::u16string_view schema, std::u16string_view table) {
    return cat(quote_ident(schema), u".", quote_ident(table));
}

// One quoted name per input name, in the same order, so indexes match the unquoted list.
std::vector<std::u16string> quoted_all(std::span<const std::u16string> names) {
    std::vector<std::u16string> quoted;
    quoted.reserve(names.size());
    for (const std::u16string& name : names) quoted.push_back(quote_ident(name));
    return quoted;
}

// A catalog type name goes into the statement text: only a plain name
// (letters, digits, "_" and inner spaces, as in DOUBLE PRECISION) does.
bool is_plain_type_name(std::string_view name) {
    // Empty names and names with a leading or trailing space are refused, which sends cast_type to
    // standard_type_name instead.
    if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ' ';
    });
}

// The standard name of an ODBC type code, for a catalog whose own name
// cannot be used as it is (e.g. "CHAR () FOR BIT DATA").
std::string_view standard_type_name(std::int16_t data_type) {
    switch (data_type) {
        case SQL_CHAR: return "CHAR";
        case SQL_VARCHAR: return "VARCHAR";
        case SQL_LONGVARCHAR: return "CLOB";
        case SQL_WCHAR: return "NCHAR";
        case SQL_WVARCHAR: return "NVARCHAR";
        case SQL_WLONGVARCHAR: return "NCLOB";
        case SQL_BINARY: return "BINARY";
        case SQL_VARBINARY: return "VARBINARY";
        case SQL_LONGVARBINARY: return "BLOB";
        case SQL_DECIMAL: return "DECIMAL";
        case SQL_NUMERIC: return "NUMERIC";
        case SQL_SMALLINT: return "SMALLINT";
        case SQL_INTEGER: return "INTEGER";
        case SQL_BIGINT: return "BIGINT";
        case SQL_REAL: return "REAL";
        case SQL_FLOAT: return "FLOAT";
        case SQL_DOUBLE: return "DOUBLE";
        case SQL_TYPE_DATE: return "DATE";
        case SQL_TYPE_TIME: return "TIME";
        case SQL_TYPE_TIMESTAMP: return "TIMESTAMP";
        // An empty name tells cast_type that no cast can be written for this type.
        default: return {};
    }
}

// What follows the type name: nothing, (length), or (precision,scale).
enum class TypeArgs : unsigned char { None, Length, PrecisionScale };

TypeArgs type_args(std::int16_t data_type) {
    switch (data_type) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return TypeArgs::Length;
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            return TypeArgs::PrecisionScale;
        default:
            return TypeArgs::None;
    }
}

}  // namespace

// Wraps the name in double quotes and doubles each embedded quote: a"b becomes "a""b". The reserve
// covers the plain case; each doubled quote grows the string further.
std::u16string quote_ident(std::u16string_view name) {
    std::u16string out;
    out.reserve(name.size() + 2);
    out.push_back(u'"');
    for (char16_t c : name) {
        if (c == u'"') out.push_back(u'"');
        out.push_back(c);
    }
    out.push_back(u'"');
    return out;
}

InsertSqlParts insert_sql_builder(std::u16string_view schema, std::u16string_view table,
                                  std::span<const std::u16string> columns) {
    // For three columns the row group is "(?,?,?)"; with no columns it is "()".
    InsertSqlParts parts;
    parts.row_group.push_back(u'(');
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) parts.row_group.push_back(u',');
        parts.row_group.push_back(u'?');
    }
    parts.row_group.push_back(u')');
    parts.quoted_columns = quoted_all(columns);
    parts.qualified_table = qualified(schema, table);
    return parts;
}

std::shared_ptr<const StatementBuilder> insert_statement(const InsertSqlParts& parts) {
    // For example: INSERT INTO "s"."t" ("a","b") VALUES, with an empty suffix after the row
    // groups.
    std::u16string prefix =
        cat(u"INSERT INTO ", parts.qualified_table, u" (", joined(parts.quoted_columns, u","), u") VALUES ");
    return std::make_shared<RowGroupStatement>(std::move(prefix), parts.row_group, std::u16string());
}

std::optional<std::u16string> cast_type(const TableColumn& column) {
    // A plain catalog name is kept as written; otherwise the type code picks the standard name.
    const std::string_view name =
        is_plain_type_name(column.type_name) ? std::string_view(column.type_name) : standard_type_name(column.data_type);
    if (name.empty()) return std::nullopt;
    std::string type(name);
    switch (type_args(column.data_type)) {
        case TypeArgs::Length:
            // A missing or zero size leaves the bare name; a VARCHAR of size 20 becomes
            // VARCHAR(20).
            if (column.column_size && *column.column_size > 0) {
                type.push_back('(');
                type.append(std::to_string(*column.column_size));
                type.push_back(')');
            }
            break;
        case TypeArgs::PrecisionScale:
            if (column.column_size && *column.column_size > 0) {
                type.push_back('(');
                type.append(std::to_string(*column.column_size));
                type.push_back(',');
                // Missing or negative decimal digits count as 0: NUMERIC with size 10 and 2 digits
                // becomes NUMERIC(10,2), with no digits NUMERIC(10,0).
                type.append(std::to_string(std::max<std::int16_t>(column.decimal_digits.value_or(0), 0)));
                type.push_back(')');
            }
            break;
        case TypeArgs::None:
            break;
    }
    return odbc::to_utf16(type);
}

std::vector<std::optional<std::u16string>> column_casts(std::span<const std::u16string> columns,
                                                        std::span<const TableColumn> described) {
    std::vector<std::optional<std::u16string>> casts;
    casts.reserve(columns.size());
    // One entry per requested column, in its order; the first described column with exactly that
    // name wins, and a name not found, or a type with no usable name, gives no cast.
    for (const std::u16string& column : columns) {
        const auto found = std::find_if(described.begin(), described.end(),
                                        [&column](const TableColumn& c) { return c.name == column; });
        casts.push_back(found == described.end() ? std::nullopt : cast_type(*found));
    }
    return casts;
}

std::shared_ptr<const StatementBuilder> merge_sql_builder(std::u16string_view schema, std::u16string_view table,
                                                          std::span<const std::u16string> columns,
                                                          std::span<const std::u16string> keys,
                                                          std::span<const std::optional<std::u16string>> casts) {
    const std::vector<std::u16string> quoted = quoted_all(columns);
    const std::u16string column_list = joined(quoted, u",");

    std::u16string row_group(1, u'(');
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) row_group.push_back(u',');
        // Casts shorter than the column list leave the remaining columns as bare placeholders; a
        // cast column reads CAST(? AS VARCHAR(20)).
        if (i < casts.size() && casts[i])
            row_group += cat(u"CAST(? AS ", *casts[i], u")");
        else
            row_group.push_back(u'?');
    }
    row_group.push_back(u')');

    std::vector<std::u16string> matches;
    for (const std::u16string& key : keys) {
        const std::u16string k = quote_ident(key);
        matches.push_back(cat(u"t.", k, u" = s.", k));
    }
    std::vector<std::u16string> updates;
    std::vector<std::u16string> sources;
    // Every column is inserted from the source, but only non-key columns are updated, since the
    // keys already match.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sources.push_back(cat(u"s.", quoted[i]));
        if (std::find(keys.begin(), keys.end(), columns[i]) == keys.end())
            updates.push_back(cat(u"t.", quoted[i], u" = s.", quoted[i]));
    }
    // When every column is a key, there is no WHEN MATCHED clause, so matched rows are left
    // unchanged.
    const std::u16string update_clause =
        updates.empty() ? std::u16string() : cat(u"WHEN MATCHED THEN UPDATE SET ", joined(updates, u","), u" ");

    // The row groups go between this prefix and the suffix, so the VALUES list of the USING clause
    // is closed there and named s with the same column list.
    std::u16string prefix = cat(u"MERGE INTO ", qualified(schema, table), u" AS t USING (VALUES ");
    std::u16string suffix = cat(u") AS s(", column_list, u") ON (", joined(matches, u" AND "), u") ", update_clause,
                                u"WHEN NOT MATCHED THEN INSERT (", column_list, u") VALUES (", joined(sources, u","),
                                u")");
    return std::make_shared<RowGroupStatement>(std::move(prefix), std::move(row_group), std::move(suffix));
}

}  // namespace vantorel
