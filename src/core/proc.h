// Stored procedures at the ODBC level: the parameter list from the catalog,
// the CALL with every parameter bound as text (large character values sent
// in pieces), the walk over its result sets and, at the end, the values of
// its OUT and INOUT parameters. Blocking; runs on threads for blocking work.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cursor.h"
#include "core/error.h"
#include "core/odbc/handles.h"
#include "core/types.h"

namespace vantorel {

inline constexpr std::int16_t kParamIn = 1;
inline constexpr std::int16_t kParamInOut = 2;
inline constexpr std::int16_t kParamOut = 4;

// One parameter, from one row of SQLProcedureColumnsW.
struct ProcParam {
    std::string name;       // COLUMN_NAME (4); empty when NULL
    std::string type_name;  // TYPE_NAME (7)
    std::uint64_t column_size = 0;   // COLUMN_SIZE (8)
    std::int16_t direction = 0;      // COLUMN_TYPE (5): 1 IN, 2 INOUT, 4 OUT
    std::int16_t data_type = 0;      // DATA_TYPE (6)
    std::int16_t decimal_digits = 0; // DECIMAL_DIGITS (10)
    // ORDINAL_POSITION (18): the catalog's rows are not in call order on
    // every system, so they are sorted by it.
    std::optional<std::int32_t> ordinal;

    bool operator==(const ProcParam&) const = default;
};

// Reads the catalog rows of `schema`.`proc` (names passed as given), keeps
// the IN, INOUT and OUT ones and sorts them by ordinal position (stable;
// rows without one keep their place after the numbered ones).
Result<std::vector<ProcParam>> proc_columns_on(SQLHDBC connection, std::string_view schema, std::string_view proc);

// The catalog of an overloaded name lists every signature's parameters
// together (two rows with one ordinal position): no CALL can bind that.
// The error names `method`, as the Python method that met it.
Result<void> check_single_signature(std::span<const ProcParam> params, std::string_view method,
                                    std::string_view schema, std::string_view proc);

SqlTypeFamily classify_proc_param(const ProcParam& param) noexcept;

// ---- positional argument checks (call_proc_args) ----------------------------

// "VARCHAR(5)", "DECIMAL(9, 2)", the family's name when the catalog gives
// no type name.
std::string declared_type(const ProcParam& param);
// The message of a failed check of `text` against the parameter's declared
// type and length; nullopt when the value passes.
std::optional<std::string> check_proc_arg(const ProcParam& param, std::string_view text);

struct ProcParamError {
    std::string name;
    std::string declared;
    std::string value;
    std::string message;
    std::size_t position = 0;  // 0-based
};

// "call_proc_args: {n} parametro(s) invalido(s) para {schema}.{proc}: ..."
// with every failure in parameter order, passwords masked.
std::string proc_validation_message(std::string_view schema, std::string_view proc,
                                    std::span<const ProcParamError> failures);

// ---- the call ----------------------------------------------------------------

// (parameter position, value as text; nullopt for NULL)
using OutValue = std::pair<std::size_t, std::optional<std::string>>;

// What one bound parameter needs while its statement lives. Every buffer is
// its own heap allocation, so growing the list never moves what the driver
// holds the address of.
struct ProcParamBuffer {
    std::unique_ptr<char16_t[]> wide;  // bind units + 1, zero-filled; null for data at execution
    std::size_t wide_units = 0;
    std::optional<std::string> lob_text;  // data at execution: the UTF-8 text to send
    std::unique_ptr<SQLLEN> indicator = std::make_unique<SQLLEN>(0);
};

// An executed CALL, positioned on a result set that has columns, or finished
// (every result set passed, OUT values collected). Moves forward only.
// Destruction frees the statement, then the buffers. It does not own the
// connection.
class ProcCursor {
public:
    ProcCursor(ProcCursor&&) noexcept = default;
    ProcCursor& operator=(ProcCursor&& other) noexcept;
    ~ProcCursor();

    // Columns of the current result set; empty once finished.
    const std::vector<ColumnMeta>& columns() const noexcept { return columns_; }
    SQLHSTMT statement() const noexcept { return statement_.handle(); }
    // 0-based number of the current result set among those with columns.
    std::uint64_t set_index() const noexcept { return set_index_; }
    bool finished() const noexcept { return finished_; }
    // The current result set has no more rows (the next fetch gives none).
    bool exhausted() const noexcept { return exhausted_ || finished_; }

    // At most n rows of the current result set; none once it is exhausted.
    Result<Batch> fetch_batch(std::uint64_t n);
    // The same into `rows`, reusing the rows it holds; empty on error.
    Result<void> fetch_batch_into(std::uint64_t n, Batch& rows);
    // Moves to the next result set with columns: true when there is one;
    // false once they have run out, with the OUT values collected.
    Result<bool> advance();

    // Present once finished.
    const std::optional<std::vector<OutValue>>& out_values() const noexcept { return out_values_; }
    // The OUT values, taken out (empty when there are none).
    std::vector<OutValue> take_out_values();

    // SQLCancel on the statement.
    Result<void> cancel();

private:
    friend Result<ProcCursor> call_proc_cursor_on(SQLHDBC, std::string_view, std::string_view,
                                                  std::span<const ProcParam>, std::span<const std::optional<ParamValue>>);
    ProcCursor() = default;

    // Describes the current result: a non-empty column list positions the
    // cursor on it. Errors count as no columns.
    bool take_columns_of_current();
    void finish_out();

    std::vector<ProcParamBuffer> buffers_;  // declared before statement_: released after it
    std::vector<std::size_t> out_indices_;
    odbc::RawStatement statement_;
    std::vector<ColumnMeta> columns_;
    std::vector<SqlTypeFamily> families_;
    std::unique_ptr<CellBuffer> cell_;
    std::optional<std::vector<OutValue>> out_values_;
    std::uint64_t set_index_ = 0;
    bool exhausted_ = false;
    bool finished_ = false;
};

// "{CALL schema.proc(?,...)}", one marker per parameter.
std::string call_text(std::string_view schema, std::string_view proc, std::size_t markers);

// Builds, binds and executes the CALL; `values` aligned with `params` by
// position (missing or nullopt: NULL). Positioned on the first result set
// with columns, or finished.
Result<ProcCursor> call_proc_cursor_on(SQLHDBC connection, std::string_view schema, std::string_view proc,
                                       std::span<const ProcParam> params,
                                       std::span<const std::optional<ParamValue>> values);

}  // namespace vantorel
