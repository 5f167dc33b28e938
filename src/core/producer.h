// The one way rows leave a cursor: a producer that fetches on threads for
// blocking work, ahead of its consumer but never more than it allows, and
// hands the rows over as batches through a small queue. Every consumer of
// rows (the fetch methods, the result streams, the procedure calls and
// their streams) reads from one. A procedure's cursor walks several result
// sets: the producer moves on to the next one itself, says so with an item,
// and ends with the OUT values.
//
// The producer owns the lease and the cursor. Only its jobs touch them, on
// the blocking pool, so every ODBC call of a query (fetch, free, cancel,
// disconnect) runs there, whatever the consumer does and on whichever
// thread it lets go.
#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/cursor.h"
#include "core/error.h"
#include "core/pool.h"
#include "core/proc.h"
#include "runtime/blocking.h"

namespace vantorel {

// An executed SELECT and the lease it runs on. The cursor is declared after
// the lease so that it goes first: its statement is freed while the
// connection is still ours.
struct OpenCursor {
    Lease lease;
    RowCursor cursor;
};

// An executed CALL and the lease it runs on, in the same order.
struct OpenProc {
    Lease lease;
    ProcCursor cursor;
};

// Acquires a lease and runs the query on a blocking thread of the awaiting
// runtime. An abandoned wait leaves the job to free what it opened.
asio::awaitable<Result<OpenCursor>> open_cursor(std::shared_ptr<Engine> engine, std::u16string sql, Params params);

class RowProducer : public std::enable_shared_from_this<RowProducer> {
public:
    // The end. A procedure's cursor that passed every result set brings its
    // OUT values (once; an end after a stop, an error or a close has none).
    struct End {
        std::optional<std::vector<OutValue>> out_values;
    };
    // A procedure's cursor moved to its next result set with columns; the
    // batches after it are of that set.
    struct NextSet {
        std::vector<ColumnMeta> columns;
        std::uint64_t set_index = 0;
    };
    // A batch of rows (never empty), the error of one fetch, the end, or a
    // move to the next result set. An error is not the end: the consumer
    // decides whether to go on (an error moving to the next result set is
    // followed by the end).
    using Item = std::variant<Batch, CoreError, End, NextSet>;
    using Listener = std::move_only_function<void()>;
    // What the producer reads from: a query's cursor or a procedure's.
    using Opened = std::variant<OpenCursor, OpenProc>;

    struct Shape {
        std::uint64_t rows_per_item = 1024;
        std::size_t read_ahead = 2;  // items waiting for the consumer, at most (0 counts as 1)
        bool on_request = false;     // fetch only the rows asked for with request()
        // A fetch error ends the query: nothing more is fetched after it, and
        // the cursor is released. Otherwise fetching goes on after it, and
        // the connection is closed at the end instead of going back to the
        // pool.
        bool error_ends = true;
    };

    // Starts fetching at once (with on_request, once rows are asked for).
    static std::shared_ptr<RowProducer> start(std::shared_ptr<rt::BlockingExecutor> pool, OpenCursor opened,
                                              const Shape& shape);
    static std::shared_ptr<RowProducer> start(std::shared_ptr<rt::BlockingExecutor> pool, OpenProc opened,
                                              const Shape& shape);
    ~RowProducer();
    RowProducer(const RowProducer&) = delete;
    RowProducer& operator=(const RowProducer&) = delete;

    // The columns of the (first) result set, and its number: the batches
    // before any NextSet are of this set.
    const std::vector<ColumnMeta>& columns() const noexcept { return columns_; }
    std::uint64_t first_set_index() const noexcept { return first_set_index_; }
    // Made in this process, not inherited through fork(): an inherited
    // producer has no threads to fetch with and releases nothing.
    bool usable() const noexcept;

    // ---- the consumer's side: any thread, and nothing here waits but
    // wait_take(), for blocking consumers that hold no interpreter lock.

    // The next item, if one is ready.
    std::optional<Item> take();
    // The same; when nothing is ready, `listener` is armed instead and runs
    // once, on a producer thread with no lock held, when an item or the end
    // of the producer comes. A new listener replaces an armed one.
    std::optional<Item> take_or_listen(Listener listener);
    Item wait_take();

    // A converted batch whose storage the next fetch reuses.
    void recycle(Batch rows);
    // With on_request: `rows` more may be fetched.
    void request(std::uint64_t rows);

    // The consumer stopped using rows but the statement runs to its end: the
    // rest is fetched and dropped. What comes next is the first fetch error
    // (one already waiting included) or the end.
    void drain();
    // No more rows: the statement is freed and the connection goes back to
    // the pool once a running fetch has ended. The end comes once that is
    // done; nothing before it.
    void close();
    // The statement is cancelled, then freed, and the connection closed and
    // taken out of the pool, once a running fetch has ended. The end comes
    // once that is done; nothing before it.
    void cancel();

private:
    enum class Mode : std::uint8_t {
        Fetch,   // hand rows over, within the read-ahead
        Drain,   // fetch and drop until the end or an error
        Finish,  // the query is over: release the cursor, then hand over its outcome
        Close,   // the consumer is gone: release the cursor
        Cancel,  // the consumer is gone: cancel, then dispose of the connection
    };

    RowProducer(std::shared_ptr<rt::BlockingExecutor> pool, Opened opened, const Shape& shape);
    static std::shared_ptr<RowProducer> start_opened(std::shared_ptr<rt::BlockingExecutor> pool, Opened opened,
                                                     const Shape& shape);

    std::optional<Item> take_locked();
    bool fetch_wanted_locked() const;
    bool job_wanted_locked() const;
    // Starts the job if it has something to do. Lets go of the lock for a
    // while; holds it again on return.
    void pump(std::unique_lock<std::mutex>& lock);
    // Wakes the consumer: its condition and its listener. Returns unlocked.
    void notify(std::unique_lock<std::mutex>& lock);
    void stop(Mode mode);
    void run();
    void run_locked(std::unique_lock<std::mutex>& lock);
    Batch spare_locked();
    // The job's last act: the producer has finished, its outcome is handed
    // over. A cursor still held when `released` is false is leaked.
    // Returns unlocked.
    void end_locked(std::unique_lock<std::mutex>& lock, bool released);
    // The query is over: the cursor is released, then `terminal` (the end,
    // or the error that ended it) is handed over. Lock held.
    void finish_with(Item terminal);
    // A procedure's cursor ran out of rows in its result set: moves it to
    // the next one (true: its NextSet is handed over), or ends with the OUT
    // values. Lets go of the lock while the driver works; holds it again on
    // return.
    bool next_set(std::unique_lock<std::mutex>& lock, OpenProc& proc);

    std::shared_ptr<rt::BlockingExecutor> pool_;
    std::vector<ColumnMeta> columns_;
    std::uint64_t first_set_index_ = 0;
    const Shape shape_;
    const std::uint64_t generation_;

    std::mutex mutex_;  // never held during an ODBC call or while calling out
    std::condition_variable changed_;
    Mode mode_ = Mode::Fetch;
    bool job_running_ = false;
    bool finished_ = false;  // the cursor and the lease are gone
    bool poisoned_ = false;  // a fetch threw: the statement is in no known state
    bool fetched_past_error_ = false;  // fetching went on after a fetch error
    bool connection_lost_ = false;     // a fetch error said the connection is gone
    std::deque<Item> ready_;
    std::optional<Item> terminal_;  // handed over once the cursor is released
    std::vector<Batch> spares_;
    std::uint64_t requested_ = 0;
    Listener listener_;
    std::optional<Opened> opened_;  // used by the job, outside the lock
};

}  // namespace vantorel
