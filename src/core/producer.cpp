#include "core/producer.h"

#include <algorithm>
#include <utility>

#include "core/lifecycle.h"
#include "core/odbc/diag.h"
#include "core/odbc/offload.h"

namespace vantorel {

namespace {

// Storage kept for reuse: enough for the batches in flight to be recycled
// without allocating, not so much that a stream holds several results' worth.
constexpr std::size_t kMaxSpares = 2;

CoreError no_thread() { return rt::job_failure(rt::JobError::panicked("no thread available for blocking work")); }

// Waits for nothing: the cursor's running fetch has ended when the job gets
// here. Cancels the statement unless told not to (or its state is unknown),
// frees it, then closes the connection, which leaves the pool for good.
void dispose_connection(RowProducer::Opened& opened, bool cancel) noexcept {
    std::visit(
        [cancel](auto& open) {
            if (cancel) {
                const SQLHSTMT statement = open.cursor.statement();
                if (!odbc::succeeded(SQLCancel(statement))) {
                    // Read so the handle's diagnostics are consumed; a failed
                    // cancel changes nothing, the connection goes anyway.
                    (void)odbc::primary_diagnostic(SQL_HANDLE_STMT, statement);
                }
            }
            // The statement goes before the connection.
            { std::remove_reference_t<decltype(open.cursor)> freed(std::move(open.cursor)); }
            odbc::RawConnection connection = open.lease.take_connection();
            connection.close();
        },
        opened);
}

const std::vector<ColumnMeta>& columns_of(const RowProducer::Opened& opened) {
    return std::visit([](const auto& open) -> const std::vector<ColumnMeta>& { return open.cursor.columns(); },
                      opened);
}

}  // namespace

asio::awaitable<Result<OpenCursor>> open_cursor(std::shared_ptr<Engine> engine, std::u16string sql, Params params) {
    Result<Lease> acquired = co_await engine->acquire();
    if (!acquired) co_return std::unexpected(std::move(acquired.error()));
    auto job = [lease = std::move(*acquired), sql = std::move(sql),
                params = std::move(params)]() mutable -> Result<OpenCursor> {
        Result<RowCursor> cursor = lease.query_cursor(sql, std::move(params));
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        return OpenCursor{std::move(lease), std::move(*cursor)};
    };
    co_return rt::flatten(co_await rt::run_blocking(std::move(job)));
}

RowProducer::RowProducer(std::shared_ptr<rt::BlockingExecutor> pool, Opened opened, const Shape& shape)
    : pool_(std::move(pool)),
      columns_(columns_of(opened)),
      shape_{shape.rows_per_item, std::max<std::size_t>(shape.read_ahead, 1), shape.on_request, shape.error_ends},
      generation_(lifecycle::generation()) {
    if (const auto* proc = std::get_if<OpenProc>(&opened)) first_set_index_ = proc->cursor.set_index();
    opened_.emplace(std::move(opened));
}

std::shared_ptr<RowProducer> RowProducer::start(std::shared_ptr<rt::BlockingExecutor> pool, OpenCursor opened,
                                                const Shape& shape) {
    return start_opened(std::move(pool), Opened(std::in_place_type<OpenCursor>, std::move(opened)), shape);
}

std::shared_ptr<RowProducer> RowProducer::start(std::shared_ptr<rt::BlockingExecutor> pool, OpenProc opened,
                                                const Shape& shape) {
    return start_opened(std::move(pool), Opened(std::in_place_type<OpenProc>, std::move(opened)), shape);
}

std::shared_ptr<RowProducer> RowProducer::start_opened(std::shared_ptr<rt::BlockingExecutor> pool, Opened opened,
                                                       const Shape& shape) {
    std::shared_ptr<RowProducer> producer(new RowProducer(std::move(pool), std::move(opened), shape));
    std::unique_lock lock(producer->mutex_);
    producer->pump(lock);
    return producer;
}

RowProducer::~RowProducer() {
    // No job runs (each holds a reference). What is left is released where
    // ODBC calls may run; a producer inherited through fork() leaks it, as
    // its connection's socket belongs to the parent.
    if (!opened_) return;
    if (!lifecycle::current(generation_)) {
        (void)new Opened(std::move(*opened_));
        return;
    }
    odbc::dispose(std::move(*opened_));
}

bool RowProducer::usable() const noexcept { return lifecycle::current(generation_); }

// ---- consumer --------------------------------------------------------------

std::optional<RowProducer::Item> RowProducer::take_locked() {
    // Stopped by the consumer: the end comes once the release has happened,
    // so that whoever waits for it knows the connection's fate is settled.
    if (mode_ == Mode::Close || mode_ == Mode::Cancel) {
        if (finished_) return Item(End{});
        return std::nullopt;
    }
    if (!ready_.empty()) {
        Item item = std::move(ready_.front());
        ready_.pop_front();
        return item;
    }
    if (finished_) return Item(End{});
    return std::nullopt;
}

std::optional<RowProducer::Item> RowProducer::take() {
    std::unique_lock lock(mutex_);
    std::optional<Item> item = take_locked();
    pump(lock);
    return item;
}

std::optional<RowProducer::Item> RowProducer::take_or_listen(Listener listener) {
    Listener replaced;  // destroyed outside the lock
    std::unique_lock lock(mutex_);
    std::optional<Item> item = take_locked();
    if (!item) {
        replaced = std::exchange(listener_, std::move(listener));
    }
    pump(lock);
    return item;
}

RowProducer::Item RowProducer::wait_take() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // pump() may let go of the lock: look again after it, then wait.
        pump(lock);
        if (std::optional<Item> item = take_locked()) {
            pump(lock);
            return std::move(*item);
        }
        changed_.wait(lock);
    }
}

void RowProducer::recycle(Batch rows) {
    std::lock_guard lock(mutex_);
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(rows));
    // Otherwise `rows` goes when this returns: its cells hold no handles.
}

void RowProducer::request(std::uint64_t rows) {
    std::unique_lock lock(mutex_);
    requested_ += rows;
    pump(lock);
}

void RowProducer::drain() {
    std::deque<Item> kept;
    std::unique_lock lock(mutex_);
    if (mode_ == Mode::Close || mode_ == Mode::Cancel) return;
    if (mode_ == Mode::Fetch) {
        // A fetch error already waiting is the outcome: nothing more to read.
        auto error = std::find_if(ready_.begin(), ready_.end(),
                                  [](const Item& i) { return std::holds_alternative<CoreError>(i); });
        if (error != ready_.end()) {
            terminal_.emplace(std::move(*error));
            ready_.erase(error);
            mode_ = Mode::Finish;
        } else {
            mode_ = Mode::Drain;
        }
    }
    // Rows nobody will read go (outside the lock), and with them the news of
    // the result sets they were in; an error or the end stays.
    for (Item& item : ready_) {
        if (std::holds_alternative<CoreError>(item) || std::holds_alternative<End>(item))
            kept.push_back(std::move(item));
    }
    ready_.swap(kept);
    pump(lock);
    lock.unlock();
}

void RowProducer::close() { stop(Mode::Close); }
void RowProducer::cancel() { stop(Mode::Cancel); }

void RowProducer::stop(Mode mode) {
    std::deque<Item> dropped;  // freed outside the lock
    std::unique_lock lock(mutex_);
    if (mode_ == Mode::Cancel) return;  // the strongest stop already asked for
    if (mode_ == Mode::Close && mode == Mode::Close) return;
    mode_ = mode;
    dropped.swap(ready_);
    terminal_.reset();
    pump(lock);
    notify(lock);
}

// ---- the job ---------------------------------------------------------------

bool RowProducer::fetch_wanted_locked() const {
    if (mode_ == Mode::Drain) return true;
    if (ready_.size() >= shape_.read_ahead) return false;
    return !shape_.on_request || requested_ > 0 || shape_.rows_per_item == 0;
}

bool RowProducer::job_wanted_locked() const {
    if (finished_ || job_running_) return false;
    return mode_ != Mode::Fetch || fetch_wanted_locked();
}

void RowProducer::pump(std::unique_lock<std::mutex>& lock) {
    if (!job_wanted_locked()) return;
    job_running_ = true;
    lock.unlock();
    bool queued = false;
    try {
        std::move_only_function<void()> job = [self = shared_from_this()] { self->run(); };
        queued = lifecycle::current(generation_) && pool_->submit(job);
    } catch (...) {
        // No memory for the job: handled as a pool that took nothing.
    }
    lock.lock();
    if (queued) return;
    // Nobody will fetch: the consumer learns it from an error, then the end.
    job_running_ = false;
    if (!finished_) {
        finished_ = true;
        if (mode_ == Mode::Fetch || mode_ == Mode::Drain) ready_.push_back(no_thread());
    }
    notify(lock);
    lock.lock();
}

void RowProducer::notify(std::unique_lock<std::mutex>& lock) {
    Listener listener = std::move(listener_);
    listener_ = nullptr;
    lock.unlock();
    changed_.notify_all();
    if (listener) listener();
}

void RowProducer::end_locked(std::unique_lock<std::mutex>& lock, bool released) {
    if (!released && opened_) {
        // Not released: leaked, as running its destructor is ODBC work.
        (void)new Opened(std::move(*opened_));
        opened_.reset();
    }
    // The outcome is handed over only now: whoever acts on it finds the
    // connection back in the pool (or gone).
    if (terminal_) ready_.push_back(std::move(*terminal_));
    terminal_.reset();
    finished_ = true;
    job_running_ = false;
    notify(lock);
}

void RowProducer::finish_with(Item terminal) {
    terminal_.emplace(std::move(terminal));
    mode_ = Mode::Finish;
}

Batch RowProducer::spare_locked() {
    if (spares_.empty()) return {};
    Batch rows = std::move(spares_.back());
    spares_.pop_back();
    return rows;
}

void RowProducer::run() {
    std::unique_lock lock(mutex_);
    for (bool retried = false;; retried = true) {
        try {
            return run_locked(lock);
        } catch (...) {
            // Whatever failed (memory, most likely), the consumer must hear
            // of it: an error item, then the end. The statement is in no
            // known state, so it is freed without a cancel.
            if (!lock.owns_lock()) lock.lock();
            poisoned_ = true;
            if (mode_ == Mode::Fetch || mode_ == Mode::Drain) {
                try {
                    finish_with(rt::job_failure(rt::JobError::panicked(rt::current_exception_text())));
                } catch (...) {
                    mode_ = Mode::Finish;  // not even the error fits; the end still comes
                }
            }
            // The release failed as well: the cursor is given up.
            if (retried) return end_locked(lock, false);
        }
    }
}

void RowProducer::run_locked(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        // The process is exiting: no new ODBC work, not even a release.
        if (!lifecycle::accepting()) return end_locked(lock, false);
        switch (mode_) {
            case Mode::Cancel:
            case Mode::Close:
            case Mode::Finish: {
                std::optional<Opened> opened = std::move(opened_);
                opened_.reset();
                const bool cancel = mode_ == Mode::Cancel && !poisoned_;
                // A cursor that met an error and was fetched on may leave
                // its connection in a state the next user would meet (an
                // aborted transaction, with psqlODBC): it is not reused. Nor
                // is one the driver said is gone.
                const bool dispose = mode_ == Mode::Cancel || fetched_past_error_ || connection_lost_;
                lock.unlock();
                if (opened) {
                    if (dispose) dispose_connection(*opened, cancel);
                    opened.reset();  // the statement, then the lease: back to the pool
                }
                lock.lock();
                return end_locked(lock, true);
            }
            case Mode::Drain:
            case Mode::Fetch: break;
        }
        if (!fetch_wanted_locked()) {
            job_running_ = false;
            return;
        }
        const bool draining = mode_ == Mode::Drain;
        std::uint64_t n = shape_.rows_per_item;
        if (shape_.on_request && !draining) n = std::min(n, requested_);
        Batch rows = spare_locked();
        lock.unlock();
        Result<void> fetched =
            std::visit([&](auto& open) { return open.cursor.fetch_batch_into(n, rows); }, *opened_);
        lock.lock();
        if (!fetched && connection_lost(fetched.error())) connection_lost_ = true;

        if (mode_ != Mode::Fetch && mode_ != Mode::Drain) {
            if (spares_.size() < kMaxSpares) spares_.push_back(std::move(rows));
            continue;  // stopped meanwhile: release next
        }
        if (mode_ == Mode::Drain) {
            const bool ran_out = fetched && rows.empty();
            if (spares_.empty()) spares_.push_back(std::move(rows));
            if (!fetched) {
                finish_with(std::move(fetched.error()));
            } else if (ran_out) {
                if (auto* proc = std::get_if<OpenProc>(&*opened_)) {
                    (void)next_set(lock, *proc);
                } else {
                    finish_with(End{});
                }
            }
            continue;
        }
        if (!fetched) {
            if (shape_.error_ends) {
                finish_with(std::move(fetched.error()));
                continue;
            }
            ready_.push_back(std::move(fetched.error()));
            fetched_past_error_ = true;
        } else if (rows.empty()) {
            auto* proc = std::get_if<OpenProc>(&*opened_);
            if (!proc) {
                finish_with(End{});
                continue;
            }
            if (!next_set(lock, *proc)) continue;  // the end, or stopped meanwhile
        } else {
            if (shape_.on_request) requested_ -= std::min<std::uint64_t>(requested_, rows.size());
            ready_.push_back(std::move(rows));
            // The last rows came with this batch: the end needs no room of
            // its own, and the connection can go back now.
            if (auto* query = std::get_if<OpenCursor>(&*opened_); query && query->cursor.exhausted())
                finish_with(End{});
        }
        notify(lock);
        lock.lock();
    }
}

bool RowProducer::next_set(std::unique_lock<std::mutex>& lock, OpenProc& proc) {
    lock.unlock();
    Result<bool> moved = proc.cursor.advance();
    std::optional<std::vector<OutValue>> out_values;
    std::optional<NextSet> next;
    if (moved && *moved) {
        next.emplace(NextSet{proc.cursor.columns(), proc.cursor.set_index()});
    } else if (moved) {
        out_values.emplace(proc.cursor.take_out_values());
    }
    lock.lock();
    if (!moved && connection_lost(moved.error())) connection_lost_ = true;
    if (mode_ != Mode::Fetch && mode_ != Mode::Drain) return false;  // stopped meanwhile: release next
    if (!moved) {
        finish_with(std::move(moved.error()));
        return false;
    }
    if (!next) {
        finish_with(End{std::move(out_values)});
        return false;
    }
    if (mode_ == Mode::Drain) return false;
    // What was asked for ends with its result set: the consumer asks again
    // for the next one, so a set's change never brings its rows along early.
    if (shape_.on_request) requested_ = 0;
    ready_.push_back(std::move(*next));
    return true;
}

}  // namespace vantorel
