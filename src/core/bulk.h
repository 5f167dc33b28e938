// Bulk execution: a one-row INSERT rewritten into multi-row statements,
// sized by the engine's memory of statement lengths, sent piece by piece
// with halve-and-retry for statements that are too long and retries under
// lock contention, on one connection or on several workers sharing the
// pieces. Blocking parts run on threads for blocking work.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/limits.h"
#include "core/pool.h"
#include "core/types.h"
#include "runtime/runtime.h"

namespace vantorel {

// The rows of one operation, converted once and shared read-only by every
// thread that works on them; statements bind their values where they are.
using Rows = std::vector<Params>;
using SharedRows = std::shared_ptr<const Rows>;

// The caller's one-row statement: its text through VALUES plus one space,
// and the parenthesized marker group after it.
struct InsertShape {
    std::u16string head;
    std::u16string row_group;
};

Result<InsertShape> split_single_row_insert(std::u16string_view sql);

// The statement text for a number of rows. Immutable, so shared by workers.
class StatementBuilder {
public:
    virtual ~StatementBuilder() = default;
    virtual std::u16string build(std::uint64_t rows) const = 0;
};

// prefix + n row groups joined by "," + suffix (n below 1 taken as 1): the
// caller's one-row INSERT made multi-row (no suffix), and the statements
// written for a table by name. Quoting and joining are done once; a row
// count only repeats the group.
class RowGroupStatement final : public StatementBuilder {
public:
    explicit RowGroupStatement(InsertShape shape)
        : prefix_(std::move(shape.head)), row_group_(std::move(shape.row_group)) {}
    RowGroupStatement(std::u16string prefix, std::u16string row_group, std::u16string suffix)
        : prefix_(std::move(prefix)), row_group_(std::move(row_group)), suffix_(std::move(suffix)) {}
    std::u16string build(std::uint64_t rows) const override;

private:
    std::u16string prefix_, row_group_, suffix_;
};

// Rows per statement for one operation: batch_size (0 counts as 1), lowered
// to what fits the engine's budget (never below 1).
std::uint64_t rows_per_statement(const StatementBuilder& builder, std::uint64_t batch_size,
                                 const StatementLimits& limits);

struct Piece {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

// The pieces of one operation, shared by its workers.
class WorkQueue {
public:
    // Pieces of `per_statement` rows (the last one the remainder) in row order.
    WorkQueue(std::uint64_t rows, std::uint64_t per_statement);
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    std::optional<Piece> claim();
    // The two halves go to the front, the first half first.
    void requeue_halves(Piece piece);

private:
    std::mutex mutex_;
    std::deque<Piece> pieces_;
};

// A statement failure that halving may cure: too long for the driver
// manager (HY090) or for Db2 for i (native 101 / 54001).
bool is_halvable(const CoreError& error) noexcept;

// Makes the flat parameter list for one execution of a statement. The
// list is moved into the bound buffers, so an execution after a retry
// makes it again instead of every execution copying a kept one. Refers to
// the callable, which must outlive it.
class ParamSource {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ParamSource> && std::is_invocable_r_v<Params, F&>)
    ParamSource(F& make) noexcept  // NOLINT: implicit by design, like a function reference
        : target_(const_cast<void*>(static_cast<const void*>(std::addressof(make)))),
          call_([](void* target) -> Params { return (*static_cast<F*>(target))(); }) {}

    Params operator()() const { return call_(target_); }

private:
    void* target_;
    Params (*call_)(void*);
};

// Lease::execute, retried up to three times (after 100, 200, 300 ms) while
// Db2 for i reports a busy resource (native 904 or 913).
Result<std::int64_t> exec_with_retry(Lease& lease, std::u16string_view sql, ParamSource params);
// The same through a statement kept prepared for its text.
Result<std::int64_t> exec_with_retry(Lease& lease, PreparedStatement& prepared, std::u16string_view sql,
                                     ParamSource params);
// The same for a list the caller keeps: each execution binds a copy.
Result<std::int64_t> exec_with_retry(Lease& lease, std::u16string_view sql, const Params& params);

struct BulkTotals {
    std::int64_t rows_affected = 0;
    std::uint64_t batches = 0;
};

// A worker's (or the merged) result: totals and the failures it collected,
// each the first row of the failed statement and the error's display text.
struct WorkerReport {
    std::vector<std::pair<std::uint64_t, std::string>> failures;
    std::int64_t rows_affected = 0;
    std::uint64_t batches = 0;
};

// The statement loop on one lease over rows in pieces of `per_statement`:
// the first failure that halving does not cure ends it. `prepared` may be
// kept across calls with the same builder. Blocking.
Result<BulkTotals> run_statement_loop(Lease& lease, PreparedStatement& prepared, const StatementBuilder& builder,
                                      const Rows& rows, std::uint64_t per_statement, StatementLimits& limits);

// The serial statement loop on one lease: the first failure that halving
// does not cure ends it. Blocking.
Result<BulkTotals> executebatch_core_with_lease(Lease& lease, std::u16string_view sql, const Rows& rows,
                                                std::uint64_t batch_size, StatementLimits& limits);

// ---- operation bodies (any runtime; blocking work on its pool) -------------

// Serial executebatch: one lease (taken before the statement is split).
asio::awaitable<Result<BulkTotals>> executebatch(std::shared_ptr<Engine> engine, std::u16string sql, SharedRows rows,
                                                 std::uint64_t batch_size);

// Workers over one shared queue: min(pool, max(1, requested), rows) of them,
// each with its own lease. Without fail_fast failures are collected; with
// it the first one stops the others after their current statement and is
// returned. `runtime` runs the workers.
asio::awaitable<Result<WorkerReport>> execute_workers(rt::Runtime& runtime, std::shared_ptr<Engine> engine,
                                                      std::shared_ptr<const StatementBuilder> builder, SharedRows rows,
                                                      std::uint64_t requested, std::uint64_t batch_size,
                                                      bool fail_fast);

struct BulkTask {
    std::u16string sql;
    SharedRows rows;
};

struct TaskResult {
    std::size_t position = 0;  // in the caller's list of tasks
    Result<BulkTotals> result = BulkTotals{};
};

// Every task as a serial executebatch on its own lease, at most
// max(1, max_workers) at a time, started in list order. Results in the
// order the tasks finished.
asio::awaitable<std::vector<TaskResult>> parallel_execute(rt::Runtime& runtime, std::shared_ptr<Engine> engine,
                                                          std::vector<BulkTask> tasks, std::uint64_t max_workers,
                                                          std::uint64_t batch_size);

// max(1, min(ceil(total_rows / max(1, min_rows_per_worker)), max(1, max_workers))); 1 for no rows.
std::uint64_t plan_concurrency(std::uint64_t total_rows, std::uint64_t min_rows_per_worker,
                               std::uint64_t max_workers) noexcept;

}  // namespace vantorel
