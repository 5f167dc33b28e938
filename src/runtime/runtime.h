// Task runtimes: an io_context served by worker threads, an elastic pool of
// threads for blocking work, task spawning with abort, the cancel token that
// stops tasks, and driving a task from an outside thread.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <utility>
#include <vector>

#include "runtime/blocking.h"

namespace vantorel::rt {

// Threads for blocking work, started on demand up to a cap; a thread that
// stays idle for idle_timeout ends. These are the only threads that make
// ODBC calls. Shutting down never waits for running jobs: every thread owns
// a share of this pool's state and ends on its own. Once the process has
// begun to exit, jobs that have not started are dropped and new ones
// refused; a pool made before a fork() refuses everything in the child.
class ElasticPool final : public BlockingExecutor {
public:
    static constexpr std::size_t kDefaultMaxThreads = 512;

    ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
    ~ElasticPool() override;

    // The process-wide pool: the process runtime's, and where ODBC releases
    // made elsewhere go. Built on first use in each process, never destroyed.
    static std::shared_ptr<ElasticPool> process();

    bool submit(std::move_only_function<void()>& job) override;
    // Idle threads end now, running ones after their job; queued jobs that
    // never started are dropped (their waiters see them abandoned).
    void shutdown() noexcept;

    std::size_t thread_count() const;
    std::size_t max_threads() const noexcept;

private:
    struct State;
    static void worker(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    const std::uint64_t generation_;
};

// Sends the ODBC releases of owners dropped off the blocking threads to the
// process-wide pool. Called once at import.
void install_odbc_offload() noexcept;

struct RuntimeConfig {
    std::size_t workers = 1;
    std::size_t max_blocking_threads = ElasticPool::kDefaultMaxThreads;
    std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10);
    // A pool to share instead of one of the runtime's own.
    std::shared_ptr<ElasticPool> blocking;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    using executor_type = asio::io_context::executor_type;

    // The error is the operating system's text when a thread cannot start.
    static std::expected<std::shared_ptr<Runtime>, std::string> create(std::size_t workers);
    static std::expected<std::shared_ptr<Runtime>, std::string> create(const RuntimeConfig& config);

    // The process-wide runtime: one worker per CPU the process may run on
    // (its affinity mask at first use) and the process-wide blocking pool,
    // built on first use in each process (a forked child builds its own)
    // and never destroyed.
    static std::expected<std::shared_ptr<Runtime>, std::string> process();

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    executor_type executor() const noexcept { return io_->get_executor(); }
    // A strand of this runtime: tasks run on one so abort can reach them safely.
    asio::strand<executor_type> make_strand() const { return asio::make_strand(io_->get_executor()); }

    // Stops the workers and joins them (detaches when called on one of them).
    // Blocking jobs in flight finish on their own. Idempotent. In the child
    // of a fork() the threads do not exist: nothing is joined or freed.
    void shutdown() noexcept;
    bool is_shut_down() const noexcept { return stopped_.load(); }
    bool on_worker_thread() const noexcept;
    // Made in this process (not inherited through a fork()).
    bool usable() const noexcept;

    std::size_t worker_count() const noexcept { return workers_.size(); }
    std::size_t blocking_thread_count() const { return blocking_->thread_count(); }
    const std::shared_ptr<ElasticPool>& blocking_pool() const noexcept { return blocking_; }

    // Calls fn when the runtime shuts down (at once if it already has); for
    // waiters outside the runtime that must not outlive it.
    struct Watcher {
        virtual ~Watcher() = default;
        virtual void runtime_stopped() noexcept = 0;
    };
    bool watch(const std::shared_ptr<Watcher>& w);
    void unwatch(const std::shared_ptr<Watcher>& w);

private:
    explicit Runtime(const RuntimeConfig& config);
    std::optional<std::string> start(std::size_t workers);

    std::shared_ptr<asio::io_context> io_;
    std::shared_ptr<ElasticPool> blocking_;
    std::optional<asio::executor_work_guard<executor_type>> guard_;
    std::vector<std::thread> workers_;
    std::vector<std::thread::id> worker_ids_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<Watcher>> watchers_;
    const std::uint64_t generation_;
};

// ---- cancellation ---------------------------------------------------------

// The one way an operation is cancelled: a one-shot token fired from any
// thread (a cancelled asyncio future, a failing sibling in a task group).
// What it means is decided where it is heard: a task bound to it stops at
// its waiting point, a child token fires with it, a loop checks fired()
// between steps.
class CancelToken {
public:
    using Hook = std::move_only_function<void()>;

    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Idempotent; the hooks run on the firing thread, outside the lock.
    void fire() noexcept;
    bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

    // Runs hook once when the token fires: at once, here, if it already has.
    // The id removes it; 0 means it has run already.
    std::uint64_t on_fire(Hook hook);
    void remove(std::uint64_t id) noexcept;

    // A token that fires with this one (and may also fire on its own).
    static std::shared_ptr<CancelToken> child_of(const std::shared_ptr<CancelToken>& parent);

private:
    std::atomic<bool> fired_{false};
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::vector<std::pair<std::uint64_t, Hook>> hooks_;
};

// ---- tasks -------------------------------------------------------------

// A handle to a spawned task. abort() may be called from any thread: the
// task stops at its next suspension point (the pending operation is
// cancelled, the next co_await throws operation_aborted).
class TaskHandle {
public:
    struct State {
        asio::strand<Runtime::executor_type> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> abort_requested{false};
        bool finished = false;  // touched on the strand only
        std::shared_ptr<CancelToken> token;  // aborts the task when it fires
        // The token's hook id; kFinished once the task has ended, so that
        // whichever of the task's end and the registration comes second
        // removes the hook.
        static constexpr std::uint64_t kFinished = ~std::uint64_t{0};
        std::atomic<std::uint64_t> token_hook{0};
        explicit State(asio::strand<Runtime::executor_type> s) : strand(std::move(s)) {}
    };

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void abort() const;
    bool valid() const noexcept { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

namespace detail {

// Calls on_done exactly once: with the task's outcome, or with Cancelled
// when the task is dropped unfinished (its runtime shut down under it).
template <class T, class OnDone>
class TaskCompletion {
public:
    TaskCompletion(std::shared_ptr<TaskHandle::State> state, std::shared_ptr<std::optional<JobResult<T>>> out,
                   OnDone on_done)
        : state_(std::move(state)), out_(std::move(out)), on_done_(std::move(on_done)) {}
    TaskCompletion(TaskCompletion&& other) noexcept
        : state_(std::move(other.state_)), out_(std::move(other.out_)), on_done_(std::move(other.on_done_)),
          armed_(std::exchange(other.armed_, false)) {}
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    ~TaskCompletion() {
        if (armed_) deliver(std::unexpected(JobError::cancelled()));
    }

    void operator()(std::exception_ptr e) {
        if (!armed_) return;
        state_->finished = true;
        state_->signal.slot().clear();
        if (state_->token) {
            const std::uint64_t hook = state_->token_hook.exchange(TaskHandle::State::kFinished);
            if (hook != 0) state_->token->remove(hook);
        }
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const asio::system_error& se) {
                if (se.code() == asio::error::operation_aborted && state_->abort_requested.load())
                    deliver(std::unexpected(JobError::cancelled()));
                else
                    deliver(std::unexpected(JobError::panicked(se.what())));
            } catch (...) {
                deliver(std::unexpected(JobError::panicked(current_exception_text())));
            }
        } else if (*out_) {
            deliver(std::move(**out_));
        } else {
            deliver(std::unexpected(JobError::panicked("task ended without a result")));
        }
    }

private:
    void deliver(JobResult<T> r) noexcept {
        armed_ = false;
        try {
            on_done_(std::move(r));
        } catch (...) {
            // The delivery itself failed; nothing is left to tell.
        }
    }

    std::shared_ptr<TaskHandle::State> state_;
    std::shared_ptr<std::optional<JobResult<T>>> out_;
    OnDone on_done_;
    bool armed_ = true;
};

template <class T>
asio::awaitable<void> store_shared(asio::awaitable<T> body, std::shared_ptr<std::optional<JobResult<T>>> out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        out->emplace();
    } else {
        out->emplace(co_await std::move(body));
    }
}

}  // namespace detail

// Starts body on its own strand of rt. on_done(JobResult<T>) runs exactly
// once, on that strand: the value, Panicked with the text of an exception
// that escaped, or Cancelled after abort() or the firing of `token` (or when
// the runtime went away before the task ended).
template <class T, class OnDone>
TaskHandle spawn(Runtime& rt, asio::awaitable<T> body, OnDone on_done, std::shared_ptr<CancelToken> token = nullptr) {
    auto state = std::make_shared<TaskHandle::State>(rt.make_strand());
    auto out = std::make_shared<std::optional<JobResult<T>>>();
    detail::TaskCompletion<T, OnDone> completion(state, out, std::move(on_done));
    TaskHandle handle(state);
    // Not started: the completion's destructor reports Cancelled.
    if (rt.is_shut_down() || !rt.usable() || (token && token->fired())) return handle;
    state->token = token;
    asio::co_spawn(state->strand, detail::store_shared(std::move(body), out),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(completion)));
    if (token) {
        // Registered after the start was posted: the abort, posted to the
        // same strand, reaches the body at its first waiting point.
        const std::uint64_t hook = token->on_fire([handle] { handle.abort(); });
        if (state->token_hook.exchange(hook) == TaskHandle::State::kFinished) token->remove(hook);
    }
    return handle;
}

// ---- driving a task from outside ----------------------------------------

namespace detail {

template <class T>
struct BlockOnState final : Runtime::Watcher {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<JobResult<T>> result;
    bool stopped = false;

    void runtime_stopped() noexcept override {
        std::lock_guard lock(mutex);
        stopped = true;
        cv.notify_all();
    }
};

}  // namespace detail

// A body started on a runtime from an outside thread, which waits for its
// outcome later: block_on in two steps, so the thread can work meanwhile.
template <class T>
class Pending {
public:
    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&&) = delete;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // Not waited for: the body runs on and its outcome is dropped.
    ~Pending() {
        if (runtime_ && state_) runtime_->unwatch(state_);
    }

    // Waits at most `limit`: true once wait() returns without waiting.
    bool ready_within(std::chrono::milliseconds limit) {
        if (failed_ || !state_) return true;
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, limit, [&] { return state_->result.has_value() || state_->stopped; });
    }

    // Waits for the body's outcome, once. Panicked at once if the runtime
    // is or gets shut down before the body ends, or the body never started.
    JobResult<T> wait() {
        if (failed_) return std::unexpected(*failed_);
        if (!state_) return std::unexpected(JobError::panicked("outcome already taken"));
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->result.has_value() || state_->stopped; });
        std::optional<JobResult<T>> result = std::move(state_->result);
        lock.unlock();
        runtime_->unwatch(state_);
        state_.reset();
        if (result) return std::move(*result);
        return std::unexpected(JobError::panicked("runtime is shut down"));
    }

private:
    template <class U>
    friend Pending<U> start_on(Runtime& rt, asio::awaitable<U> body);

    explicit Pending(JobError failed) : failed_(std::move(failed)) {}
    Pending(std::shared_ptr<Runtime> runtime, std::shared_ptr<detail::BlockOnState<T>> state)
        : runtime_(std::move(runtime)), state_(std::move(state)) {}

    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<detail::BlockOnState<T>> state_;
    std::optional<JobError> failed_;
};

// Starts body on rt for a thread that is not one of rt's workers, to wait
// for with Pending::wait.
template <class T>
Pending<T> start_on(Runtime& rt, asio::awaitable<T> body) {
    if (!rt.usable()) return Pending<T>(JobError::panicked("runtime of another process"));
    if (rt.on_worker_thread()) {
        return Pending<T>(JobError::panicked("block_on called from a worker of the same runtime"));
    }
    auto state = std::make_shared<detail::BlockOnState<T>>();
    if (!rt.watch(state)) return Pending<T>(JobError::panicked("runtime is shut down"));
    spawn(rt, std::move(body), [state](JobResult<T> r) {
        std::lock_guard lock(state->mutex);
        state->result.emplace(std::move(r));
        state->cv.notify_all();
    });
    return Pending<T>(rt.shared_from_this(), std::move(state));
}

// Runs body on rt and waits on the calling thread (which must not be one of
// rt's workers) for its outcome. Returns Panicked at once if rt is or gets
// shut down before the body ends.
template <class T>
JobResult<T> block_on(Runtime& rt, asio::awaitable<T> body) {
    return start_on(rt, std::move(body)).wait();
}

}  // namespace vantorel::rt
