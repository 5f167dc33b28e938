#include "core/sync.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/odbc/utf16.h"
#include "core/operations.h"
#include "core/statements.h"
#include "runtime/blocking.h"
#include "runtime/task_group.h"

namespace vantorel {
namespace {

ParamValue param_of(ColumnValue&& cell) {
    if (auto* text = std::get_if<std::u16string>(&cell)) return ParamValue(std::move(*text));
    if (auto* bytes = std::get_if<Bytes>(&cell)) return ParamValue(std::move(*bytes));
    return ParamValue();
}

// Fetched rows as parameter rows, the cells moved, `rows` reused.
void rows_from_batch(Batch& batch, Rows& rows) {
    rows.clear();
    rows.reserve(batch.size());
    for (Row& row : batch) {
        Params& params = rows.emplace_back();
        params.reserve(row.size());
        for (ColumnValue& cell : row) params.push_back(param_of(std::move(cell)));
    }
}

asio::awaitable<Result<MergeOutcome>> transfer_with_leases(std::shared_ptr<Engine> source,
                                                           std::shared_ptr<Engine> dest, TransferRequest request,
                                                           std::shared_ptr<rt::CancelToken> stop) {
    Result<Lease> reading = co_await source->acquire();
    if (!reading) co_return std::unexpected(std::move(reading.error()));
    Result<Lease> writing = co_await dest->acquire();
    if (!writing) co_return std::unexpected(std::move(writing.error()));
    // The job owns both leases: an abandoned wait lets it stop at its next
    // chunk and give both connections back.
    auto work = [source = std::move(*reading), dest = std::move(*writing), request = std::move(request),
                 stop = std::move(stop)]() mutable {
        return transfer_report_sync(source, dest, dest.engine()->limits(), request, stop.get());
    };
    co_return rt::flatten(co_await rt::run_blocking(std::move(work)));
}

}  // namespace

MergeOutcome nothing_to_merge() {
    return MergeOutcome{0, 0, false, std::string("merge(): records vacio, nada para hacer")};
}

WritePlan insert_plan(std::u16string_view schema, std::u16string_view table, std::span<const std::u16string> columns) {
    std::string warning = odbc::from_utf16_lossy(schema);
    warning += ".";
    warning += odbc::from_utf16_lossy(table);
    warning += " no tiene PK/indice unico en el catalogo -- se hizo INSERT simple, no MERGE";
    return WritePlan{insert_statement(insert_sql_builder(schema, table, columns)), false, std::move(warning)};
}

Result<WritePlan> plan_writes(Lease& lease, std::u16string_view schema, std::u16string_view table,
                              std::span<const std::u16string> columns, const KeyColumns& keys) {
    std::vector<std::u16string> found;
    if (!keys) {
        Result<std::vector<std::u16string>> looked_up = primary_key_columns(lease, schema, table);
        if (!looked_up) return std::unexpected(std::move(looked_up.error()));
        found = std::move(*looked_up);
    }
    const std::vector<std::u16string>& key_columns = keys ? *keys : found;
    if (key_columns.empty()) return insert_plan(schema, table, columns);
    // Db2 for i refuses untyped markers in a MERGE source: each one is cast
    // to its column's declared type.
    Result<std::vector<TableColumn>> described = lease.table_columns(schema, table);
    if (!described) return std::unexpected(std::move(described.error()));
    return WritePlan{merge_sql_builder(schema, table, columns, key_columns, column_casts(columns, *described)), true,
                     std::nullopt};
}

asio::awaitable<Result<MergeOutcome>> merge_rows(rt::Runtime& runtime, std::shared_ptr<Engine> dest,
                                                 MergeRequest request) {
    if (!request.rows || request.rows->empty() || request.columns.empty()) co_return nothing_to_merge();
    Result<WritePlan> plan = WritePlan{};
    if (request.keys && request.keys->empty()) {
        plan = insert_plan(request.schema, request.table, request.columns);
    } else {
        // Copies: an abandoned wait leaves the job running after this frame.
        plan = co_await ops::with_lease(dest, [schema = request.schema, table = request.table,
                                               columns = request.columns, keys = request.keys](Lease& lease) {
            return plan_writes(lease, schema, table, columns, keys);
        });
    }
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    Result<WorkerReport> report = co_await execute_workers(runtime, std::move(dest), plan->builder,
                                                           std::move(request.rows), request.workers, request.chunk,
                                                           true);
    if (!report) co_return std::unexpected(std::move(report.error()));
    co_return MergeOutcome{report->rows_affected, report->batches, plan->used_merge, std::move(plan->warning)};
}

Result<MergeOutcome> transfer_report_sync(Lease& source, Lease& dest, StatementLimits& limits,
                                          const TransferRequest& request, const rt::CancelToken* stop) {
    Result<RowCursor> cursor = source.query_cursor(request.select, {});
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    std::vector<std::u16string> columns;
    columns.reserve(cursor->columns().size());
    for (const ColumnMeta& column : cursor->columns()) columns.push_back(odbc::to_utf16(column.name));
    if (columns.empty()) {
        return std::unexpected(CoreError::query(
            "42S02", "transfer(): el SELECT no devolvio columnas: " + odbc::from_utf16_lossy(request.select), {}, 0));
    }
    Result<WritePlan> plan = plan_writes(dest, request.dest_schema, request.dest_table, columns, request.keys);
    if (!plan) return std::unexpected(std::move(plan.error()));

    const std::uint64_t chunk = std::max<std::uint64_t>(request.chunk, 1);
    MergeOutcome outcome{0, 0, plan->used_merge, std::move(plan->warning)};
    // Kept prepared across chunks of one size; freed before the leases go.
    PreparedStatement prepared;
    Batch batch;
    Rows rows;
    while (!(stop && stop->fired())) {
        Result<void> fetched = cursor->fetch_batch_into(chunk, batch);
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        if (batch.empty()) break;
        rows_from_batch(batch, rows);
        Result<BulkTotals> written = run_statement_loop(dest, prepared, *plan->builder, rows,
                                                        rows_per_statement(*plan->builder, chunk, limits), limits);
        if (!written) return std::unexpected(std::move(written.error()));
        outcome.rows_affected += written->rows_affected;
        outcome.batches += written->batches;
    }
    return outcome;
}

asio::awaitable<Result<MergeOutcome>> transfer(rt::Runtime& runtime, std::shared_ptr<Engine> source,
                                               std::shared_ptr<Engine> dest, TransferRequest request) {
    // A group of one: a cancelled wait fires its token, which the copy
    // checks between chunks.
    rt::TaskGroup<MergeOutcome> group(runtime, false);
    group.spawn(transfer_with_leases(std::move(source), std::move(dest), std::move(request), group.token()));
    std::optional<rt::TaskGroup<MergeOutcome>::Finished> finished = co_await group.next();
    co_return rt::flatten(std::move(finished->outcome));
}

}  // namespace vantorel
