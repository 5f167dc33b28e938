// Statement texts for writing rows into a table by name: the plain
// multi-row INSERT and the MERGE that updates matching rows and inserts the
// others. Names are quoted as delimited identifiers, so their case matters.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bulk.h"
#include "core/catalog.h"

namespace vantorel {

// The name between double quotes, each double quote inside it doubled.
std::u16string quote_ident(std::u16string_view name);

struct InsertSqlParts {
    std::u16string row_group;                  // "(?,?,?)"
    std::vector<std::u16string> quoted_columns;
    std::u16string qualified_table;            // "SCHEMA"."TABLE"
};

InsertSqlParts insert_sql_builder(std::u16string_view schema, std::u16string_view table,
                                  std::span<const std::u16string> columns);
// INSERT INTO t (cols) VALUES followed by n row groups.
std::shared_ptr<const StatementBuilder> insert_statement(const InsertSqlParts& parts);

// The type a source marker of `column` is cast to: the declared type with
// its length, or precision and scale, where the type takes them; nullopt
// when the catalog's description cannot be written as one.
std::optional<std::u16string> cast_type(const TableColumn& column);

// The cast type of each column, from the catalog's description of the
// table (names compared exactly); nullopt for a column it does not list.
std::vector<std::optional<std::u16string>> column_casts(std::span<const std::u16string> columns,
                                                        std::span<const TableColumn> described);

// MERGE INTO t AS t USING (VALUES rows) AS s(cols) ON (keys) [WHEN MATCHED
// THEN UPDATE SET ...] WHEN NOT MATCHED THEN INSERT ... ; each source marker
// is "CAST(? AS type)" with its column's entry in `casts`, or a bare "?"
// where there is none (or `casts` is empty). `keys` is not empty.
std::shared_ptr<const StatementBuilder> merge_sql_builder(std::u16string_view schema, std::u16string_view table,
                                                          std::span<const std::u16string> columns,
                                                          std::span<const std::u16string> keys,
                                                          std::span<const std::optional<std::u16string>> casts = {});

}  // namespace vantorel
