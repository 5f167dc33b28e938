// Describing results and reading rows cell by cell with SQLGetData.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <array>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bind.h"
#include "core/error.h"
#include "core/odbc/handles.h"
#include "core/types.h"

namespace vantorel {

// The one reusable buffer for piecewise SQLGetData calls.
struct CellBuffer {
    static constexpr std::size_t kBytes = 8192;
    alignas(8) std::array<unsigned char, kBytes> bytes;
};

// Reads one column of the current row as wide text; nullopt for SQL NULL.
Result<std::optional<std::u16string>> get_data_text(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer);
// The same into `text`, reusing its storage; false for SQL NULL.
Result<bool> get_data_text_into(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer, std::u16string& text);

Result<std::vector<ColumnMeta>> describe_columns(SQLHSTMT statement);

// How each column is read, chosen once per result from its SQL type.
std::vector<SqlTypeFamily> column_families(std::span<const ColumnMeta> columns);

// Reads the current row (after a successful SQLFetch).
Result<Row> fetch_row(SQLHSTMT statement, std::span<const SqlTypeFamily> families, CellBuffer& buffer);
// The same into `row`, reusing the storage of the cells it already holds.
Result<void> fetch_row_into(SQLHSTMT statement, std::span<const SqlTypeFamily> families, CellBuffer& buffer,
                            Row& row);

// At most n rows of the statement's current result into `rows`, reusing the
// rows it holds (their strings' storage); `exhausted` is set at the end of
// the result, and nothing is fetched once it is. On error `rows` is left
// empty.
Result<void> fetch_rows_into(SQLHSTMT statement, std::span<const SqlTypeFamily> families, CellBuffer& buffer,
                             std::uint64_t n, Batch& rows, bool& exhausted);

// An executed SELECT fetched in batches. Destruction frees the statement,
// then the parameter buffers. It does not own the connection.
class RowCursor {
public:
    RowCursor(std::vector<ColumnMeta> columns, BoundParams params, odbc::RawStatement statement);
    RowCursor(RowCursor&&) noexcept = default;
    // Frees the statement it held before the buffers bound to it.
    RowCursor& operator=(RowCursor&& other) noexcept;

    const std::vector<ColumnMeta>& columns() const noexcept { return columns_; }
    SQLHSTMT statement() const noexcept { return statement_.handle(); }
    bool exhausted() const noexcept { return exhausted_; }

    // At most n rows; empty once the end has been reached.
    Result<Batch> fetch_batch(std::uint64_t n);
    // The same into `rows`, reusing the rows it already holds (a batch given
    // back by its consumer); on error `rows` is left empty.
    Result<void> fetch_batch_into(std::uint64_t n, Batch& rows);

private:
    std::vector<ColumnMeta> columns_;
    std::vector<SqlTypeFamily> families_;
    std::unique_ptr<CellBuffer> buffer_;
    BoundParams params_;               // declared before statement_: freed after it
    odbc::RawStatement statement_;
    bool exhausted_ = false;
};

struct QueryResult {
    std::vector<ColumnMeta> columns;
    Batch rows;
};

// A statement kept prepared while the text it runs stays the same: a
// further execution of that text only binds the new values, so the server
// parses and plans it once (a bulk load sends hundreds of statements of one
// shape). Any failure frees it, and the next execution prepares again.
// Used by one thread at a time; reset before its connection goes.
class PreparedStatement {
public:
    // The affected-row count (0 for SQL_NO_DATA, -1 when unknown).
    Result<std::int64_t> execute(SQLHDBC connection, std::u16string_view sql, Params params);
    // The same with the values of `rows`, row after row, bound where they
    // are: they must stay unchanged until the call returns (the driver
    // reads them only while it executes).
    Result<std::int64_t> execute_rows(SQLHDBC connection, std::u16string_view sql, std::span<const Params> rows);
    // Frees the statement, then the buffers bound to it.
    void reset() noexcept;

private:
    // The statement prepared for `sql` (kept when it already is), with its
    // markers ready to be bound `count` values: rebinding the same count
    // replaces every earlier binding, so the old ones are dropped only when
    // the count differs (the driver's binding table is then rebuilt).
    Result<SQLHSTMT> ready_for(SQLHDBC connection, std::u16string_view sql, std::size_t count);
    // Executes what was bound; a failure frees the statement.
    Result<std::int64_t> run(SQLHSTMT statement);
    Result<std::int64_t> failed(CoreError error);

    std::u16string text_;
    std::size_t bound_ = 0;  // values bound at the last execution
    // Both declared before statement_, so freed after it.
    std::vector<SQLLEN> indicators_;  // of the values bound in place
    BoundParams params_;
    odbc::RawStatement statement_;
};

// Statement operations on a connection handle; the pool's Lease wraps them.
// execute: the affected-row count (0 for SQL_NO_DATA, -1 when unknown).
Result<std::int64_t> execute_on(SQLHDBC connection, std::u16string_view sql, Params params);
Result<QueryResult> query_on(SQLHDBC connection, std::u16string_view sql, Params params);
Result<RowCursor> query_cursor_on(SQLHDBC connection, std::u16string_view sql, Params params);

}  // namespace vantorel
