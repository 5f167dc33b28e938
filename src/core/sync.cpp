/*
 * Writes rows into a named table in two ways: merge_rows upserts rows already held in memory
 * through parallel bulk workers, and transfer copies a SELECT's rows from one engine into another.
 * Both get a WritePlan from plan_writes, which is a MERGE when key columns are given or found in
 * the catalog and otherwise a plain INSERT with a warning. A transfer leases the source and then
 * the destination, opens the cursor and the plan in one blocking job, then starts a RowProducer
 * shaped by transfer_shape and writes its batches in a second blocking job through
 * transfer_report_sync, checking a cancel token between batches.
 */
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

// Text and bytes are moved into the parameter; any other alternative of the cell becomes a
// default-constructed ParamValue.
ParamValue param_of(ColumnValue&& cell) {
    if (auto* text = std::get_if<std::u16string>(&cell)) return ParamValue(std::move(*text));
    if (auto* bytes = std::get_if<Bytes>(&cell)) return ParamValue(std::move(*bytes));
    return ParamValue();
}

// Fetched rows as parameter rows, the cells moved, `rows` reused.
void rows_from_batch(Batch& batch, Rows& rows) {
    // clear() keeps the outer vector's capacity, so its storage is reused from one batch to the
    // next.
    rows.clear();
    rows.reserve(batch.size());
    for (Row& row : batch) {
        Params& params = rows.emplace_back();
        params.reserve(row.size());
        for (ColumnValue& cell : row) params.push_back(param_of(std::move(cell)));
    }
}

// What the first blocking step of a transfer opens.
struct TransferStart {
    OpenCursor reading;
    WritePlan plan;
};

// Runs the SELECT on the source lease and works out how the destination is
// written, on its lease. Blocking.
Result<TransferStart> start_transfer(Lease& source, Lease& dest, const TransferRequest& request) {
    // Empty parameter list: the SELECT runs as written.
    Result<RowCursor> cursor = source.query_cursor(request.select, {});
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    std::vector<std::u16string> columns;
    columns.reserve(cursor->columns().size());
    for (const ColumnMeta& column : cursor->columns()) columns.push_back(odbc::to_utf16(column.name));
    // With no columns there is no column list for the INSERT or MERGE, so this fails before
    // anything is written to the destination.
    if (columns.empty()) {
        return std::unexpected(CoreError::query(
            "42S02", "transfer(): el SELECT no devolvio columnas: " + odbc::from_utf16_lossy(request.select), {}, 0));
    }
    Result<WritePlan> plan = plan_writes(dest, request.dest_schema, request.dest_table, columns, request.keys);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The source lease moves into the OpenCursor beside its cursor, so the cursor keeps its
    // connection while the producer reads.
    return TransferStart{OpenCursor{std::move(source), std::move(*cursor)}, std::move(*plan)};
}

asio::awaitable<Result<MergeOutcome>> transfer_with_leases(std::shared_ptr<rt::BlockingExecutor> pool,
                                                           std::shared_ptr<Engine> source,
                                                           std::shared_ptr<Engine> dest, TransferRequest request,
                                                           std::shared_ptr<rt::CancelToken> stop) {
    // The source lease is taken first; if the destination lease fails, the source lease is dropped
    // on return.
    Result<Lease> reading = co_await source->acquire();
    if (!reading) co_return std::unexpected(std::move(reading.error()));
    Result<Lease> writing = co_await dest->acquire();
    if (!writing) co_return std::unexpected(std::move(writing.error()));

    // A chunk of 0 counts as 1, so rows_per_statement and transfer_shape always get a chunk of at
    // least one row.
    const std::uint64_t chunk = std::max<std::uint64_t>(request.chunk, 1);
    // The jobs own the leases: an abandoned wait lets them end on their own
    // and give the connections back.
    auto open = [source = std::move(*reading), dest = std::move(*writing),
                 request = std::move(request)]() mutable -> Result<std::pair<TransferStart, Lease>> {
        Result<TransferStart> started = start_transfer(source, dest, request);
        if (!started) return std::unexpected(std::move(started.error()));
        return std::pair<TransferStart, Lease>(std::move(*started), std::move(dest));
    };
    // The destination lease comes back out of the first job with the started transfer, because the
    // write job needs it.
    Result<std::pair<TransferStart, Lease>> opened = rt::flatten(co_await rt::run_blocking(std::move(open)));
    if (!opened) co_return std::unexpected(std::move(opened.error()));

    auto& [started, dest_lease] = *opened;
    StatementLimits& limits = dest_lease.engine()->limits();
    // The rows one statement can carry for a full chunk under the destination's limits decide how
    // the producer batches.
    const RowProducer::Shape shape = transfer_shape(chunk, rows_per_statement(*started.plan.builder, chunk, limits));
    // The producer fetches on the blocking pool while the write job consumes; both hold the shared
    // `rows`.
    std::shared_ptr<RowProducer> rows = RowProducer::start(std::move(pool), std::move(started.reading), shape);
    auto write = [rows, dest = std::move(dest_lease), plan = std::move(started.plan), shape,
                  stop = std::move(stop)]() mutable {
        return transfer_report_sync(*rows, dest, dest.engine()->limits(), plan, shape, stop.get());
    };
    co_return rt::flatten(co_await rt::run_blocking(std::move(write)));
}

}  // namespace

MergeOutcome nothing_to_merge() {
    return MergeOutcome{0, 0, false, std::string("merge(): records vacio, nada para hacer")};
}

WritePlan insert_plan(std::u16string_view schema, std::u16string_view table, std::span<const std::u16string> columns) {
    // The warning names the table as schema.table, both converted lossily from UTF-16.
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
    // Both an explicit empty key list and a catalog that lists no key lead to the plain INSERT,
    // with no column description read.
    if (key_columns.empty()) return insert_plan(schema, table, columns);
    // Db2 for i refuses untyped markers in a MERGE source: each one is cast
    // to its column's declared type.
    Result<std::vector<TableColumn>> described = lease.table_columns(schema, table);
    if (!described) return std::unexpected(std::move(described.error()));
    // column_casts gives nullopt for columns the catalog does not list; their source markers stay
    // a bare "?".
    return WritePlan{merge_sql_builder(schema, table, columns, key_columns, column_casts(columns, *described)), true,
                     std::nullopt};
}

asio::awaitable<Result<MergeOutcome>> merge_rows(rt::Runtime& runtime, std::shared_ptr<Engine> dest,
                                                 MergeRequest request) {
    // A null row set, an empty one, or no columns returns without acquiring a lease.
    if (!request.rows || request.rows->empty() || request.columns.empty()) co_return nothing_to_merge();
    Result<WritePlan> plan = WritePlan{};
    // An explicit empty key list needs no catalog, so no lease is taken for planning.
    if (request.keys && request.keys->empty()) {
        plan = insert_plan(request.schema, request.table, request.columns);
    } else {
        // Copies: an abandoned wait leaves the job running after this frame.
        // Named before co_await: g++ 12 mishandles a capturing lambda
        // written inside a co_await expression.
        auto lookup = [schema = request.schema, table = request.table, columns = request.columns,
                       keys = request.keys](Lease& lease) { return plan_writes(lease, schema, table, columns, keys); };
        plan = co_await ops::with_lease(dest, std::move(lookup));
    }
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    Result<WorkerReport> report = co_await execute_workers(runtime, std::move(dest), plan->builder,
                                                           std::move(request.rows), request.workers, request.chunk,
                                                           true);
    if (!report) co_return std::unexpected(std::move(report.error()));
    // The plan's warning moves into the outcome; the plan is not used after this.
    co_return MergeOutcome{report->rows_affected, report->batches, plan->used_merge, std::move(plan->warning)};
}

RowProducer::Shape transfer_shape(std::uint64_t chunk, std::uint64_t per_statement) {
    RowProducer::Shape shape;
    shape.error_ends = true;
    // A per-statement count of 0 is raised to 1 so the divisions below are defined.
    per_statement = std::max<std::uint64_t>(per_statement, 1);
    // Example: chunk 200 and 100 rows per statement gives 200/3 = 66 < 100, so chunks of 200 are
    // fetched on request with a read-ahead of 1.
    if (chunk / 3 < per_statement) {
        // Too small to hold a statement being written and two more: one
        // chunk is fetched once the previous one is written.
        shape.rows_per_item = chunk;
        shape.read_ahead = 1;
        shape.on_request = true;
        return shape;
    }
    // One statement a batch; the one being written, those waiting and the
    // one being fetched stay within the chunk.
    shape.rows_per_item = per_statement;
    shape.read_ahead = static_cast<std::size_t>(chunk / per_statement - 2);
    return shape;
}

Result<MergeOutcome> transfer_report_sync(RowProducer& rows, Lease& dest, StatementLimits& limits,
                                          const WritePlan& plan, const RowProducer::Shape& shape,
                                          const rt::CancelToken* stop) {
    // The warning is copied, since the plan is borrowed.
    MergeOutcome outcome{0, 0, plan.used_merge, plan.warning};
    // Kept prepared across batches of one size; freed before the lease goes.
    PreparedStatement prepared;
    Rows params;
    // Closing the producer first stops its fetching before the error is returned.
    const auto give_up = [&rows](CoreError error) -> Result<MergeOutcome> {
        rows.close();
        return std::unexpected(std::move(error));
    };
    for (;;) {
        // Cancellation is checked only between batches and is not an error: the rows written so
        // far are reported.
        if (stop && stop->fired()) {
            rows.close();
            return outcome;
        }
        // In on-request mode the next chunk is asked for only now, once the previous one has been
        // written.
        if (shape.on_request) rows.request(shape.rows_per_item);
        RowProducer::Item item = rows.wait_take();
        if (auto* error = std::get_if<CoreError>(&item)) return give_up(std::move(*error));
        auto* batch = std::get_if<Batch>(&item);
        if (batch == nullptr) break;  // the end (a query has no further result sets)
        rows_from_batch(*batch, params);
        // The emptied batch goes back to the producer so its storage can be reused for a later
        // fetch.
        rows.recycle(std::move(*batch));
        Result<BulkTotals> written =
            run_statement_loop(dest, prepared, *plan.builder, params,
                               rows_per_statement(*plan.builder, shape.rows_per_item, limits), limits);
        if (!written) return give_up(std::move(written.error()));
        // Counts add up over batches; a failing batch returns its error and drops the totals.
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
    // The group's token is the transfer's stop token, checked by the write loop between batches.
    group.spawn(transfer_with_leases(runtime.blocking_pool(), std::move(source), std::move(dest), std::move(request),
                                     group.token()));
    std::optional<rt::TaskGroup<MergeOutcome>::Finished> finished = co_await group.next();
    // With one task spawned, the first next() carries that task's outcome.
    co_return rt::flatten(std::move(finished->outcome));
}

}  // namespace vantorel
