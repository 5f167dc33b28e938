#include "core/bulk.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "core/operations.h"
#include "runtime/blocking.h"
#include "runtime/task_group.h"

namespace vantorel {
namespace {

constexpr std::u16string_view kValues = u"VALUES";

CoreError no_values_error() { return CoreError::parameter("executebatch espera un INSERT ... VALUES (?,...)"); }
CoreError not_one_group_error() {
    return CoreError::parameter("executebatch espera exactamente un grupo (?, ...) despues de VALUES");
}

// Unicode White_Space; every member is a single UTF-16 unit.
bool is_white_space(char16_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char16_t ascii_upper(char16_t c) noexcept { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; }

// Where the last VALUES starts, letters compared without regard to case.
std::optional<std::size_t> last_values_keyword(std::u16string_view sql) noexcept {
    if (sql.size() < kValues.size()) return std::nullopt;
    for (std::size_t at = sql.size() - kValues.size() + 1; at-- > 0;) {
        bool same = true;
        for (std::size_t i = 0; i < kValues.size() && same; ++i) same = ascii_upper(sql[at + i]) == kValues[i];
        if (same) return at;
    }
    return std::nullopt;
}

// A busy resource on Db2 for i: a resource limit (904) or a row or object
// in use (913). Worth waiting for; anything else is not.
bool is_contention(const CoreError& error) noexcept {
    if (error.kind() != ErrorKind::Query) return false;
    const std::int64_t code = std::abs(static_cast<std::int64_t>(error.native_error()));
    return code == 904 || code == 913;
}

// Sleeps the whole span even when a signal interrupts the wait.
void sleep_fully(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

// Runs attempt() again, up to three times (after 100, 200, 300 ms), while
// Db2 for i reports a busy resource.
template <class Attempt>
Result<std::int64_t> retry_while_busy(Attempt attempt) {
    Result<std::int64_t> result = attempt();
    for (int tries = 1; tries <= 3 && !result && is_contention(result.error()); ++tries) {
        sleep_fully(std::chrono::milliseconds(100 * tries));
        result = attempt();
    }
    return result;
}

// The statement text for a count of rows, built again only when the count
// changes: a loop's pieces are all of one size but the last and the halves.
class StatementText {
public:
    explicit StatementText(const StatementBuilder& builder) : builder_(builder) {}

    const std::u16string& for_rows(std::uint64_t rows) {
        if (!built_ || rows != rows_) {
            text_ = builder_.build(rows);
            rows_ = rows;
            built_ = true;
        }
        return text_;
    }

private:
    const StatementBuilder& builder_;
    std::u16string text_;
    std::uint64_t rows_ = 0;
    bool built_ = false;
};

// Runs one claimed piece. A success is counted and its length remembered;
// a piece of two or more rows that was too long is remembered and goes
// back to the queue as two halves; any other failure is returned.
Result<void> run_piece(Lease& lease, PreparedStatement& prepared, StatementText& text, const Rows& rows,
                       Piece piece, WorkQueue& queue, StatementLimits& limits, BulkTotals& totals) {
    const std::u16string& sql = text.for_rows(piece.count);
    const std::uint64_t units = sql.size();
    // Bound straight from the shared rows: nothing is copied per statement.
    const std::span<const Params> values(rows.data() + piece.start, piece.count);
    Result<std::int64_t> done =
        retry_while_busy([&] { return lease.execute_prepared_rows(prepared, sql, values); });
    if (done) {
        totals.rows_affected += *done;
        ++totals.batches;
        limits.record_ok(units);
        return {};
    }
    if (piece.count >= 2 && is_halvable(done.error())) {
        limits.record_failed(units);
        queue.requeue_halves(piece);
        return {};
    }
    return std::unexpected(std::move(done.error()));
}

// What the workers of one execute_workers call share.
struct WorkerShared {
    WorkerShared(std::shared_ptr<const StatementBuilder> b, SharedRows r, std::uint64_t per_statement,
                 std::shared_ptr<rt::CancelToken> s, bool ff)
        : builder(std::move(b)), rows(std::move(r)), queue(rows->size(), per_statement), stop(std::move(s)),
          fail_fast(ff) {}

    std::shared_ptr<const StatementBuilder> builder;
    SharedRows rows;
    WorkQueue queue;
    // Set by the first failing worker under fail_fast.
    std::atomic<bool> cancel{false};
    // The group's token: fires when the whole operation is abandoned.
    std::shared_ptr<rt::CancelToken> stop;
    bool fail_fast;
};

// One worker's statement loop on its own lease. Blocking.
Result<WorkerReport> worker_loop(Lease& lease, WorkerShared& shared, StatementLimits& limits) {
    // Pieces of one size run one statement text: prepared once, run again.
    PreparedStatement prepared;
    StatementText text(*shared.builder);
    WorkerReport report;
    BulkTotals totals;
    for (;;) {
        if (shared.cancel.load(std::memory_order_relaxed) || shared.stop->fired()) break;
        std::optional<Piece> piece = shared.queue.claim();
        if (!piece) break;
        Result<void> done =
            run_piece(lease, prepared, text, *shared.rows, *piece, shared.queue, limits, totals);
        if (done) continue;
        if (shared.fail_fast) {
            shared.cancel.store(true, std::memory_order_relaxed);
            return std::unexpected(std::move(done.error()));
        }
        // The rows of the failed piece are reported, not retried.
        // Reports reach Python as plain text: passwords masked here, as the
        // exceptions mask theirs.
        report.failures.emplace_back(piece->start, scrub_password(done.error().display()));
    }
    report.rows_affected = totals.rows_affected;
    report.batches = totals.batches;
    return report;
}

asio::awaitable<Result<WorkerReport>> run_worker(std::shared_ptr<Engine> engine, std::shared_ptr<WorkerShared> shared) {
    Result<Lease> acquired = co_await engine->acquire();
    if (!acquired) co_return std::unexpected(std::move(acquired.error()));
    // The job owns the lease: a worker abandoned at this wait gives its
    // connection back once the running statement ends.
    auto work = [lease = std::move(*acquired), engine = std::move(engine), shared = std::move(shared)]() mutable {
        return worker_loop(lease, *shared, engine->limits());
    };
    co_return rt::flatten(co_await rt::run_blocking(std::move(work)));
}

}  // namespace

Result<InsertShape> split_single_row_insert(std::u16string_view sql) {
    const std::optional<std::size_t> at = last_values_keyword(sql);
    if (!at) return std::unexpected(no_values_error());
    const std::size_t head_end = *at + kValues.size();
    std::u16string_view tail = sql.substr(head_end);
    while (!tail.empty() && is_white_space(tail.front())) tail.remove_prefix(1);
    while (!tail.empty() && is_white_space(tail.back())) tail.remove_suffix(1);
    if (tail.size() < 2 || tail.front() != u'(' || tail.back() != u')') return std::unexpected(not_one_group_error());
    InsertShape shape;
    shape.head.reserve(head_end + 1);
    shape.head.append(sql.substr(0, head_end));
    shape.head.push_back(u' ');
    shape.row_group.assign(tail);
    return shape;
}

std::u16string RowGroupStatement::build(std::uint64_t rows) const {
    const std::uint64_t n = std::max<std::uint64_t>(rows, 1);
    std::u16string sql;
    sql.reserve(prefix_.size() + n * (row_group_.size() + 1) + suffix_.size());
    sql.append(prefix_);
    sql.append(row_group_);
    for (std::uint64_t i = 1; i < n; ++i) {
        sql.push_back(u',');
        sql.append(row_group_);
    }
    sql.append(suffix_);
    return sql;
}

std::uint64_t rows_per_statement(const StatementBuilder& builder, std::uint64_t batch_size,
                                 const StatementLimits& limits) {
    const std::uint64_t len1 = builder.build(1).size();
    const std::uint64_t len2 = builder.build(2).size();
    const std::uint64_t per_row = len2 > len1 ? len2 - len1 : 0;
    const std::optional<std::uint64_t> budget = limits.budget();
    const std::uint64_t cap = std::max<std::uint64_t>(batch_size, 1);
    if (!budget || per_row == 0) return cap;
    // The first row always goes, even alone beyond the budget.
    const std::uint64_t fit = (*budget > len1 ? *budget - len1 : 0) / per_row + 1;
    return std::min(cap, fit);
}

WorkQueue::WorkQueue(std::uint64_t rows, std::uint64_t per_statement) {
    const std::uint64_t chunk = std::max<std::uint64_t>(1, std::min(per_statement, std::max<std::uint64_t>(1, rows)));
    for (std::uint64_t start = 0; start < rows;) {
        const std::uint64_t count = std::min(chunk, rows - start);
        pieces_.push_back(Piece{start, count});
        start += count;
    }
}

std::optional<Piece> WorkQueue::claim() {
    std::lock_guard lock(mutex_);
    if (pieces_.empty()) return std::nullopt;
    Piece piece = pieces_.front();
    pieces_.pop_front();
    return piece;
}

void WorkQueue::requeue_halves(Piece piece) {
    std::lock_guard lock(mutex_);
    const std::uint64_t first = piece.count / 2;
    // A one-row piece cannot be halved; it goes back whole rather than as
    // an empty piece.
    if (first == 0) {
        pieces_.push_front(piece);
        return;
    }
    pieces_.push_front(Piece{piece.start + first, piece.count - first});
    pieces_.push_front(Piece{piece.start, first});
}

bool is_halvable(const CoreError& error) noexcept {
    if (error.kind() != ErrorKind::Query) return false;
    const std::int64_t code = std::abs(static_cast<std::int64_t>(error.native_error()));
    return code == 101 || code == 54001 || error.sqlstate() == "HY090";
}

Result<std::int64_t> exec_with_retry(Lease& lease, std::u16string_view sql, ParamSource params) {
    return retry_while_busy([&] { return lease.execute(sql, params()); });
}

Result<std::int64_t> exec_with_retry(Lease& lease, PreparedStatement& prepared, std::u16string_view sql,
                                     ParamSource params) {
    return retry_while_busy([&] { return lease.execute_prepared(prepared, sql, params()); });
}

Result<std::int64_t> exec_with_retry(Lease& lease, std::u16string_view sql, const Params& params) {
    auto copy = [&params] { return params; };
    return exec_with_retry(lease, sql, copy);
}

namespace {

Result<BulkTotals> statement_loop(Lease& lease, PreparedStatement& prepared, StatementText& text, const Rows& rows,
                                  std::uint64_t per_statement, StatementLimits& limits) {
    WorkQueue queue(rows.size(), per_statement);
    BulkTotals totals;
    while (std::optional<Piece> piece = queue.claim()) {
        Result<void> done = run_piece(lease, prepared, text, rows, *piece, queue, limits, totals);
        if (!done) return std::unexpected(std::move(done.error()));
    }
    return totals;
}

}  // namespace

Result<BulkTotals> run_statement_loop(Lease& lease, PreparedStatement& prepared, const StatementBuilder& builder,
                                      const Rows& rows, std::uint64_t per_statement, StatementLimits& limits) {
    StatementText text(builder);
    return statement_loop(lease, prepared, text, rows, per_statement, limits);
}

Result<BulkTotals> executebatch_core_with_lease(Lease& lease, std::u16string_view sql, const Rows& rows,
                                                std::uint64_t batch_size, StatementLimits& limits) {
    Result<InsertShape> shape = split_single_row_insert(sql);
    if (!shape) return std::unexpected(std::move(shape.error()));
    const RowGroupStatement builder(std::move(*shape));
    PreparedStatement prepared;  // freed before the lease goes
    return run_statement_loop(lease, prepared, builder, rows, rows_per_statement(builder, batch_size, limits), limits);
}

asio::awaitable<Result<BulkTotals>> executebatch(std::shared_ptr<Engine> engine, std::u16string sql, SharedRows rows,
                                                 std::uint64_t batch_size) {
    return ops::with_lease(std::move(engine), [sql = std::move(sql), rows = std::move(rows), batch_size](Lease& lease) {
        static const Rows kNoRows;
        return executebatch_core_with_lease(lease, sql, rows ? *rows : kNoRows, batch_size, lease.engine()->limits());
    });
}

asio::awaitable<Result<WorkerReport>> execute_workers(rt::Runtime& runtime, std::shared_ptr<Engine> engine,
                                                      std::shared_ptr<const StatementBuilder> builder, SharedRows rows,
                                                      std::uint64_t requested, std::uint64_t batch_size,
                                                      bool fail_fast) {
    const std::uint64_t n = rows ? rows->size() : 0;
    if (n == 0) co_return WorkerReport{};
    const std::uint64_t per_statement = std::min(rows_per_statement(*builder, batch_size, engine->limits()), n);
    const std::uint64_t workers =
        std::min({static_cast<std::uint64_t>(engine->max_size()), std::max<std::uint64_t>(requested, 1), n});

    // Failures travel in the reports or through the cancel flag, so the
    // group itself never cancels a sibling.
    rt::TaskGroup<WorkerReport> group(runtime, false);
    auto shared = std::make_shared<WorkerShared>(std::move(builder), std::move(rows), per_statement, group.token(),
                                                 fail_fast);
    for (std::uint64_t i = 0; i < workers; ++i) group.spawn(run_worker(engine, shared));

    // Merged in the order the workers finish; the first error wins.
    WorkerReport merged;
    std::optional<CoreError> first_error;
    while (std::optional<rt::TaskGroup<WorkerReport>::Finished> finished = co_await group.next()) {
        Result<WorkerReport> outcome = rt::flatten(std::move(finished->outcome));
        if (first_error) continue;
        if (!outcome) {
            first_error.emplace(std::move(outcome.error()));
            continue;
        }
        merged.rows_affected += outcome->rows_affected;
        merged.batches += outcome->batches;
        merged.failures.insert(merged.failures.end(), std::make_move_iterator(outcome->failures.begin()),
                               std::make_move_iterator(outcome->failures.end()));
    }
    if (first_error) co_return std::unexpected(std::move(*first_error));
    co_return merged;
}

asio::awaitable<std::vector<TaskResult>> parallel_execute(rt::Runtime& runtime, std::shared_ptr<Engine> engine,
                                                          std::vector<BulkTask> tasks, std::uint64_t max_workers,
                                                          std::uint64_t batch_size) {
    const std::uint64_t at_once = std::max<std::uint64_t>(max_workers, 1);
    // Every task runs to its end whatever the others do.
    rt::TaskGroup<BulkTotals> group(runtime, false);
    std::size_t started = 0;
    // Spawned in list order, so a child's spawn position is its task's.
    auto start_next = [&] {
        BulkTask& task = tasks[started++];
        group.spawn(executebatch(engine, std::move(task.sql), std::move(task.rows), batch_size));
    };
    while (started < tasks.size() && started < at_once) start_next();

    std::vector<TaskResult> results;
    results.reserve(tasks.size());
    while (std::optional<rt::TaskGroup<BulkTotals>::Finished> finished = co_await group.next()) {
        results.push_back(TaskResult{finished->index, rt::flatten(std::move(finished->outcome))});
        if (started < tasks.size()) start_next();
    }
    co_return results;
}

std::uint64_t plan_concurrency(std::uint64_t total_rows, std::uint64_t min_rows_per_worker,
                               std::uint64_t max_workers) noexcept {
    if (total_rows == 0) return 1;
    const std::uint64_t per_worker = std::max<std::uint64_t>(min_rows_per_worker, 1);
    const std::uint64_t wanted = total_rows / per_worker + (total_rows % per_worker != 0 ? 1 : 0);
    return std::max<std::uint64_t>(1, std::min(wanted, std::max<std::uint64_t>(max_workers, 1)));
}

}  // namespace vantorel
