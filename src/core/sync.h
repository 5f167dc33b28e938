// Writing rows into a table by name: the upsert of a list of rows (merge)
// and the copy of a query's result from one system into another
// (transfer). Rows go through the bulk statement loop; the statement is a
// MERGE when the table's key is known and a plain INSERT otherwise.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bulk.h"
#include "core/error.h"
#include "core/pool.h"
#include "core/producer.h"
#include "runtime/runtime.h"

namespace vantorel {

struct MergeOutcome {
    std::int64_t rows_affected = 0;
    std::uint64_t batches = 0;
    bool used_merge = false;
    std::optional<std::string> warning;
};

// What a merge of no rows (or rows without columns) reports; it touches no
// connection.
MergeOutcome nothing_to_merge();

// How rows are written into one table.
struct WritePlan {
    std::shared_ptr<const StatementBuilder> builder;
    bool used_merge = false;
    std::optional<std::string> warning;
};

using KeyColumns = std::optional<std::vector<std::u16string>>;

// The plain INSERT, with the warning that says no key was known.
WritePlan insert_plan(std::u16string_view schema, std::u16string_view table, std::span<const std::u16string> columns);

// Keys as given (none: read from the catalog on `lease`); with keys, a
// MERGE whose source markers carry the declared types of the table's
// columns, also read on `lease`; without, the plain INSERT. Blocking.
Result<WritePlan> plan_writes(Lease& lease, std::u16string_view schema, std::u16string_view table,
                              std::span<const std::u16string> columns, const KeyColumns& keys);

struct MergeRequest {
    std::u16string schema;
    std::u16string table;
    std::vector<std::u16string> columns;
    SharedRows rows;
    KeyColumns keys;
    std::uint64_t workers = 1;
    std::uint64_t chunk = 1;
};

// Upserts the rows with parallel workers on `dest` (fail fast). The keys
// and column types are read on one lease, returned before the workers take
// theirs.
asio::awaitable<Result<MergeOutcome>> merge_rows(rt::Runtime& runtime, std::shared_ptr<Engine> dest,
                                                 MergeRequest request);

struct TransferRequest {
    std::u16string select;
    std::u16string dest_schema;
    std::u16string dest_table;
    KeyColumns keys;
    std::uint64_t chunk = 1;  // rows held at a time, at most (0 counts as 1)
};

// How a transfer reads: with room in the chunk for three statements'
// rows, batches of one statement read ahead while earlier ones are written,
// never more than `chunk` rows fetched and not yet written (the batch being
// written, those waiting and the one being fetched); otherwise a chunk at a
// time, fetched once the previous one is written.
RowProducer::Shape transfer_shape(std::uint64_t chunk, std::uint64_t per_statement);

// The writing side of a transfer: takes the producer's batches and writes
// each one into the destination table on `dest` before taking the next.
// Cells travel as they were fetched: text as text, bytes as bytes. Stops
// between batches once `stop` fires; closes the producer when it stops
// early. Blocking.
Result<MergeOutcome> transfer_report_sync(RowProducer& rows, Lease& dest, StatementLimits& limits,
                                          const WritePlan& plan, const RowProducer::Shape& shape,
                                          const rt::CancelToken* stop = nullptr);

// Copies the SELECT's rows from `source` into the destination table of
// `dest`: leases of both engines (source first), the rows read by a
// producer on `runtime`'s blocking pool while earlier ones are written.
// Cancelling the wait stops the copy at its next batch.
asio::awaitable<Result<MergeOutcome>> transfer(rt::Runtime& runtime, std::shared_ptr<Engine> source,
                                               std::shared_ptr<Engine> dest, TransferRequest request);

}  // namespace vantorel
