/*
 * Runs statements on an ODBC connection and reads their results as rows of cells. Each cell is
 * read with SQLGetData in pieces through one shared CellBuffer: binary columns as bytes, all
 * others as UTF-16 text, with a narrow-character read as a second try for large-object columns
 * whose wide read gave no value. query_on reads a whole result at once, query_cursor_on gives the
 * executed statement and its bound parameters to a RowCursor that fetches in batches, and
 * execute_on returns an affected-row count. PreparedStatement keeps one statement prepared for its
 * last text and rebinds parameters on each execution. Bound parameter buffers are kept alongside
 * the statement that points into them and are only released after it.
 */
#include "core/cursor.h"

#include <algorithm>
#include <limits>

#include "core/odbc/diag.h"
#include "core/odbc/utf16.h"
#include "core/text_limits.h"

namespace vantorel {
namespace {

using odbc::succeeded;

// SQLGetData takes the buffer length as an SQLLEN.
constexpr SQLLEN kCellBytes = static_cast<SQLLEN>(CellBuffer::kBytes);

CoreError statement_error(SQLHSTMT statement) { return odbc::error_from(SQL_HANDLE_STMT, statement); }

// Indicators are read as unsigned, so SQL_NO_TOTAL (a negative value) counts
// as "the buffer was filled and more remains".
std::size_t filled(SQLLEN indicator, std::size_t cap) noexcept {
    // With a cap of 8190, an indicator of 20000 gives 8190, and an indicator of 100 gives 100.
    return static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(indicator), cap));
}
// True when the reported length reaches the whole usable piece, so the value may continue in a
// further call.
bool more_after(SQLLEN indicator, std::uint64_t threshold) noexcept {
    return static_cast<std::uint64_t>(indicator) > threshold;
}

SQLRETURN get_data(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT c_type, CellBuffer& buffer,
                   SQLLEN& indicator) {
    // The buffer is not cleared between calls: only the bytes the indicator
    // reports are ever read from it.
    return SQLGetData(statement, column, c_type, buffer.bytes.data(), kCellBytes, &indicator);
}

// The buffer is filled by the driver, so its bytes are taken as the units the
// C type asked for; each piece goes straight into the growing value.
void append_from(Bytes& out, const CellBuffer& buffer, std::size_t count) {
    out.insert(out.end(), buffer.bytes.data(), buffer.bytes.data() + count);
}
void append_from(std::string& out, const CellBuffer& buffer, std::size_t count) {
    out.append(reinterpret_cast<const char*>(buffer.bytes.data()), count);
}
void append_from(std::u16string& out, const CellBuffer& buffer, std::size_t count) {
    out.append(reinterpret_cast<const char16_t*>(buffer.bytes.data()), count);
}

// A Binary cell: raw bytes in pieces of up to a whole buffer.
Result<ColumnValue> read_binary(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer) {
    SQLLEN indicator = 0;
    SQLRETURN rc = get_data(statement, column, SQL_C_BINARY, buffer, indicator);
    // A first call reporting no data reads as empty bytes rather than as NULL.
    if (rc == SQL_NO_DATA) return Bytes{};
    if (!succeeded(rc)) return std::unexpected(statement_error(statement));
    if (indicator == SQL_NULL_DATA) return std::monostate{};
    const unsigned char* piece = buffer.bytes.data();
    Bytes bytes(piece, piece + filled(indicator, CellBuffer::kBytes));
    // A piece that filled the buffer means another call is needed; a value of exactly one buffer
    // ends on the next call's SQL_NO_DATA.
    while (more_after(indicator, CellBuffer::kBytes - 1)) {
        rc = get_data(statement, column, SQL_C_BINARY, buffer, indicator);
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) return std::unexpected(statement_error(statement));
        // A later piece reporting NULL or zero length ends the value with what was read so far.
        if (indicator == SQL_NULL_DATA || indicator == 0) break;
        append_from(bytes, buffer, filled(indicator, CellBuffer::kBytes));
    }
    return bytes;
}

// The fallback for a large-object column the wide read found empty: narrow
// characters, taken as UTF-8. The driver keeps the last byte for a NUL.
Result<ColumnValue> read_narrow_text(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer) {
    // Each piece carries at most one byte less than the buffer, since the last byte holds the
    // terminator.
    constexpr std::size_t kPiece = CellBuffer::kBytes - 1;
    SQLLEN indicator = 0;
    SQLRETURN rc = get_data(statement, column, SQL_C_CHAR, buffer, indicator);
    // Unlike the binary read, no data here reads as NULL.
    if (rc == SQL_NO_DATA) return std::monostate{};
    if (!succeeded(rc)) return std::unexpected(statement_error(statement));
    if (indicator == SQL_NULL_DATA) return std::monostate{};
    std::string bytes(reinterpret_cast<const char*>(buffer.bytes.data()), filled(indicator, kPiece));
    while (more_after(indicator, CellBuffer::kBytes - 1)) {
        rc = get_data(statement, column, SQL_C_CHAR, buffer, indicator);
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) return std::unexpected(statement_error(statement));
        if (indicator == SQL_NULL_DATA || indicator == 0) break;
        append_from(bytes, buffer, filled(indicator, kPiece));
    }
    // The collected bytes are taken as UTF-8 and converted to UTF-16.
    return odbc::to_utf16(bytes);
}

// Reads a text cell into `cell`, reusing the string it already holds.
Result<void> read_text_into(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer, bool large_object,
                            ColumnValue& cell) {
    // A string already in the cell keeps its capacity for this row; any other alternative is
    // replaced by an empty string.
    std::u16string* text = std::get_if<std::u16string>(&cell);
    if (text == nullptr) text = &cell.emplace<std::u16string>();
    auto present = get_data_text_into(statement, column, buffer, *text);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return {};
    if (large_object) {
        auto narrow = read_narrow_text(statement, column, buffer);
        if (!narrow) return std::unexpected(std::move(narrow.error()));
        // Replaces the partly reused string with the narrow read's result, which may itself be
        // NULL.
        cell = std::move(*narrow);
        return {};
    }
    // A non-large-object column with no value is stored as NULL.
    cell.emplace<std::monostate>();
    return {};
}

}  // namespace

// A NULL reported after the first piece returns false and leaves the pieces read so far in text.
Result<bool> get_data_text_into(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer, std::u16string& text) {
    // A piece holds at most 4095 units: the driver keeps the last unit of
    // the buffer for its terminator.
    constexpr std::size_t kPieceBytes = CellBuffer::kBytes - 2;
    // Bytes become 16-bit units: an indicator of 100 gives 50 units, and an odd trailing byte is
    // dropped.
    const auto units = [](SQLLEN indicator) { return filled(indicator, kPieceBytes) / sizeof(char16_t); };

    SQLLEN indicator = 0;
    SQLRETURN rc = get_data(statement, column, SQL_C_WCHAR, buffer, indicator);
    // No data and NULL both return false, so callers cannot tell them apart.
    if (rc == SQL_NO_DATA) return false;
    if (!succeeded(rc)) return std::unexpected(statement_error(statement));
    if (indicator == SQL_NULL_DATA) return false;
    // assign rather than append, so text left over from a previous row is overwritten.
    text.assign(reinterpret_cast<const char16_t*>(buffer.bytes.data()), units(indicator));
    // A piece of exactly kPieceBytes bytes also loops once more, and that call ends with
    // SQL_NO_DATA.
    while (more_after(indicator, kPieceBytes - 1)) {
        rc = get_data(statement, column, SQL_C_WCHAR, buffer, indicator);
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) return std::unexpected(statement_error(statement));
        if (indicator == SQL_NULL_DATA) return false;
        append_from(text, buffer, units(indicator));
    }
    return true;
}

Result<std::optional<std::u16string>> get_data_text(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer) {
    std::u16string text;
    auto present = get_data_text_into(statement, column, buffer, text);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::nullopt;
    return text;
}

Result<std::vector<ColumnMeta>> describe_columns(SQLHSTMT statement) {
    SQLSMALLINT count = 0;
    if (!succeeded(SQLNumResultCols(statement, &count))) return std::unexpected(statement_error(statement));
    std::vector<ColumnMeta> columns;
    // A statement without a result set gives an empty list.
    if (count <= 0) return columns;
    columns.reserve(static_cast<std::size_t>(count));
    constexpr SQLSMALLINT kNameUnits = 256;
    std::array<SQLWCHAR, kNameUnits> name;
    for (SQLSMALLINT column = 1; column <= count; ++column) {
        // Cleared for each column so no units from the previous name remain in the buffer.
        name.fill(0);
        SQLSMALLINT name_length = 0;
        SQLSMALLINT data_type = 0;
        SQLULEN column_size = 0;
        SQLSMALLINT decimal_digits = 0;
        // Only SQL_NULLABLE counts as nullable; an unknown answer is stored as not nullable.
        SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
        const SQLRETURN rc = SQLDescribeColW(statement, static_cast<SQLUSMALLINT>(column), name.data(), kNameUnits,
                                             &name_length, &data_type, &column_size, &decimal_digits, &nullable);
        if (!succeeded(rc)) return std::unexpected(statement_error(statement));
        // A name that did not fit is cut to the buffer less its terminator.
        const auto units = static_cast<std::size_t>(std::clamp<SQLSMALLINT>(name_length, 0, kNameUnits - 1));
        columns.push_back(ColumnMeta{
            odbc::from_utf16_lossy({reinterpret_cast<const char16_t*>(name.data()), units}),
            static_cast<std::uint64_t>(column_size),
            data_type,
            decimal_digits,
            nullable == SQL_NULLABLE,
        });
    }
    return columns;
}

// One family per column, in order, deciding how fetch_row_into reads each cell.
std::vector<SqlTypeFamily> column_families(std::span<const ColumnMeta> columns) {
    std::vector<SqlTypeFamily> families;
    families.reserve(columns.size());
    for (const ColumnMeta& column : columns) families.push_back(classify_sql_type(column.data_type));
    return families;
}

Result<void> fetch_row_into(SQLHSTMT statement, std::span<const SqlTypeFamily> families, CellBuffer& buffer,
                            Row& row) {
    // Resizing keeps the cells already present, so their strings can be reused.
    row.resize(families.size());
    for (std::size_t i = 0; i < families.size(); ++i) {
        // ODBC columns are numbered from 1.
        const auto column = static_cast<SQLUSMALLINT>(i + 1);
        // Binary cells are replaced whole; text cells reuse the string already in the row.
        if (families[i] == SqlTypeFamily::Binary) {
            auto cell = read_binary(statement, column, buffer);
            if (!cell) return std::unexpected(std::move(cell.error()));
            row[i] = std::move(*cell);
            continue;
        }
        auto read = read_text_into(statement, column, buffer, families[i] == SqlTypeFamily::Clob, row[i]);
        if (!read) return std::unexpected(std::move(read.error()));
    }
    return {};
}

Result<Row> fetch_row(SQLHSTMT statement, std::span<const SqlTypeFamily> families, CellBuffer& buffer) {
    Row row;
    auto read = fetch_row_into(statement, families, buffer, row);
    if (!read) return std::unexpected(std::move(read.error()));
    return row;
}

// The buffer is allocated once per cursor and left uninitialized; params stay with the cursor
// because the statement's bindings point into them.
RowCursor::RowCursor(std::vector<ColumnMeta> columns, BoundParams params, odbc::RawStatement statement)
    : columns_(std::move(columns)),
      families_(column_families(columns_)),
      buffer_(std::make_unique_for_overwrite<CellBuffer>()),
      params_(std::move(params)),
      statement_(std::move(statement)) {}

RowCursor& RowCursor::operator=(RowCursor&& other) noexcept {
    if (this != &other) {
        // The old statement is freed first, while the parameter buffers it was bound to still
        // exist.
        statement_.reset();
        columns_ = std::move(other.columns_);
        families_ = std::move(other.families_);
        buffer_ = std::move(other.buffer_);
        params_ = std::move(other.params_);
        statement_ = std::move(other.statement_);
        // The source keeps its exhausted flag, but its statement and buffers are moved away.
        exhausted_ = other.exhausted_;
    }
    return *this;
}

Result<Batch> RowCursor::fetch_batch(std::uint64_t n) {
    Batch rows;
    auto fetched = fetch_batch_into(n, rows);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return rows;
}

Result<void> fetch_rows_into(SQLHSTMT statement, std::span<const SqlTypeFamily> families, CellBuffer& buffer,
                             std::uint64_t n, Batch& rows, bool& exhausted) {
    // Rows beyond the new count are kept as spares: their strings' storage
    // is reused by the next batch, so steady fetching allocates little.
    std::size_t count = 0;
    const auto finish = [&] { rows.resize(count); };
    // Returns an empty batch without calling SQLFetch, so an exhausted cursor is not fetched
    // again.
    if (exhausted || n == 0) {
        finish();
        return {};
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const SQLRETURN rc = SQLFetch(statement);
        if (rc == SQL_NO_DATA) {
            // Recorded so that later calls return empty batches at once.
            exhausted = true;
            break;
        }
        if (!succeeded(rc)) {
            // On failure the batch is emptied entirely, spare rows included.
            count = 0;
            finish();
            return std::unexpected(statement_error(statement));
        }
        // A new row is added only when no spare row is left to reuse.
        if (count == rows.size()) rows.emplace_back();
        auto row = fetch_row_into(statement, families, buffer, rows[count]);
        if (!row) {
            count = 0;
            finish();
            return std::unexpected(std::move(row.error()));
        }
        ++count;
    }
    finish();
    return {};
}

Result<void> RowCursor::fetch_batch_into(std::uint64_t n, Batch& rows) {
    return fetch_rows_into(statement_.handle(), families_, *buffer_, n, rows, exhausted_);
}

namespace {

// An executed statement with the buffers bound to it. Member order frees the
// statement before the buffers on every path.
struct Executed {
    BoundParams params;
    odbc::RawStatement statement;
    bool no_data = false;
};

// Parameters are bound before the statement runs; on an early return the partly filled run is
// destroyed, statement before buffers.
Result<Executed> run_statement(SQLHDBC connection, std::u16string_view sql, Params params) {
    Executed run;
    auto statement = odbc::RawStatement::allocate(connection);
    if (!statement) return std::unexpected(std::move(statement.error()));
    run.statement = std::move(*statement);
    auto bound = bind_params(run.statement.handle(), std::move(params));
    if (!bound) return std::unexpected(std::move(bound.error()));
    run.params = std::move(*bound);
    auto no_data = odbc::exec_direct(run.statement.handle(), sql);
    if (!no_data) return std::unexpected(std::move(no_data.error()));
    // True when execution produced no data; execute_on reports that as zero rows.
    run.no_data = *no_data;
    return run;
}

}  // namespace

Result<std::int64_t> execute_on(SQLHDBC connection, std::u16string_view sql, Params params) {
    auto run = run_statement(connection, sql, std::move(params));
    if (!run) return std::unexpected(std::move(run.error()));
    if (run->no_data) return 0;
    SQLLEN count = 0;
    if (!succeeded(SQLRowCount(run->statement.handle(), &count))) {
        return std::unexpected(statement_error(run->statement.handle()));
    }
    // Passed through as the driver reports it, including -1 when the driver cannot tell the count.
    return static_cast<std::int64_t>(count);
}

Result<SQLHSTMT> PreparedStatement::ready_for(SQLHDBC connection, std::u16string_view sql, std::size_t count) {
    // The same text reuses the prepared statement; with the same marker count, the old bindings
    // stay in place until bind_params replaces every one of them.
    if (statement_.handle() != SQL_NULL_HSTMT && text_ == sql) {
        if (count != bound_) {
            // Some markers of the last execution would keep bindings to
            // buffers about to go.
            (void)SQLFreeStmt(statement_.handle(), SQL_RESET_PARAMS);
            params_ = BoundParams();
            bound_ = 0;
        }
        return statement_.handle();
    }
    // Different text, or nothing prepared yet: the old statement and its buffers go before a new
    // one is prepared.
    reset();
    // A cut length would prepare a prefix of the statement.
    if (auto fits = check_sql_length(sql.size()); !fits) return std::unexpected(std::move(fits.error()));
    auto statement = odbc::RawStatement::allocate(connection);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto* text = reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(sql.data()));
    // On failure the new statement is freed by its wrapper and this object stays reset.
    if (!succeeded(SQLPrepareW(statement->handle(), text, static_cast<SQLINTEGER>(sql.size())))) {
        return std::unexpected(statement_error(statement->handle()));
    }
    statement_ = std::move(*statement);
    // The text is recorded only after a successful prepare, so a failed text never matches a later
    // call.
    text_.assign(sql);
    return statement_.handle();
}

// Every failure drops the prepared statement, so the next execution prepares it again from
// scratch.
Result<std::int64_t> PreparedStatement::failed(CoreError error) {
    reset();
    return std::unexpected(std::move(error));
}

Result<std::int64_t> PreparedStatement::run(SQLHSTMT stmt) {
    const SQLRETURN rc = SQLExecute(stmt);
    // An execution that affects no rows can report SQL_NO_DATA; it counts as zero.
    if (rc == SQL_NO_DATA) return 0;
    if (!succeeded(rc)) return failed(statement_error(stmt));
    SQLLEN count = 0;
    if (!succeeded(SQLRowCount(stmt, &count))) return failed(statement_error(stmt));
    return static_cast<std::int64_t>(count);
}

Result<std::int64_t> PreparedStatement::execute(SQLHDBC connection, std::u16string_view sql, Params params) {
    // Taken before params is moved into the bound buffers.
    const std::size_t count = params.size();
    auto stmt = ready_for(connection, sql, count);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto bound = bind_params(*stmt, std::move(params));
    if (!bound) return failed(std::move(bound.error()));
    // Every marker bound to the new buffers now: the last ones may go.
    params_ = std::move(*bound);
    bound_ = count;
    return run(*stmt);
}

Result<std::int64_t> PreparedStatement::execute_rows(SQLHDBC connection, std::u16string_view sql,
                                                     std::span<const Params> rows) {
    // The marker count is the sum over all rows: 3 rows of 4 values make 12.
    std::size_t count = 0;
    for (const Params& row : rows) count += row.size();
    auto stmt = ready_for(connection, sql, count);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // The indicators stay where the last execution's bindings point until
    // every marker is rebound: resized only when the count changed.
    if (auto bound = bind_rows_in_place(*stmt, rows, indicators_); !bound) return failed(std::move(bound.error()));
    // No owned buffers remain: values are bound where they lie in rows, and the indicators live in
    // indicators_.
    params_ = BoundParams();
    bound_ = count;
    return run(*stmt);
}

void PreparedStatement::reset() noexcept {
    // The statement is freed before the buffers it was bound to.
    statement_.reset();
    params_ = BoundParams();
    bound_ = 0;
    text_.clear();
}

// The whole result is held in memory; a failure part way through discards the rows read so far.
Result<QueryResult> query_on(SQLHDBC connection, std::u16string_view sql, Params params) {
    auto run = run_statement(connection, sql, std::move(params));
    if (!run) return std::unexpected(std::move(run.error()));
    const SQLHSTMT stmt = run->statement.handle();
    auto columns = describe_columns(stmt);
    if (!columns) return std::unexpected(std::move(columns.error()));
    const std::vector<SqlTypeFamily> families = column_families(*columns);
    const auto buffer = std::make_unique_for_overwrite<CellBuffer>();
    QueryResult result{std::move(*columns), {}};
    for (;;) {
        const SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) return std::unexpected(statement_error(stmt));
        auto row = fetch_row(stmt, families, *buffer);
        if (!row) return std::unexpected(std::move(row.error()));
        result.rows.push_back(std::move(*row));
    }
    return result;
}

Result<RowCursor> query_cursor_on(SQLHDBC connection, std::u16string_view sql, Params params) {
    auto run = run_statement(connection, sql, std::move(params));
    if (!run) return std::unexpected(std::move(run.error()));
    auto columns = describe_columns(run->statement.handle());
    if (!columns) return std::unexpected(std::move(columns.error()));
    // The bound parameters move into the cursor with the statement, so the bindings stay valid
    // while rows are fetched.
    return RowCursor(std::move(*columns), std::move(run->params), std::move(run->statement));
}

}  // namespace vantorel
