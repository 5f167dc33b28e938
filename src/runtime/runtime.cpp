#include "runtime/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/lifecycle.h"
#include "core/odbc/offload.h"

namespace vantorel::rt {

// ---- ElasticPool --------------------------------------------------------

struct ElasticPool::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closed = false;
    std::size_t max_threads;
    std::chrono::milliseconds idle_timeout;
};

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()), generation_(lifecycle::generation()) {
    state_->max_threads = std::max<std::size_t>(max_threads, 1);
    state_->idle_timeout = idle_timeout;
}

ElasticPool::~ElasticPool() { shutdown(); }

std::shared_ptr<ElasticPool> ElasticPool::process() {
    // One cell per process generation, swapped in without a lock: a lock
    // taken by a thread that a fork() did not copy would never be released.
    struct Cell {
        std::uint64_t generation;
        std::shared_ptr<ElasticPool> pool;
    };
    static std::atomic<Cell*> cell{nullptr};
    const std::uint64_t now = lifecycle::generation();
    Cell* current = cell.load(std::memory_order_acquire);
    if (current != nullptr && current->generation == now) return current->pool;
    auto* fresh = new Cell{now, std::make_shared<ElasticPool>(kDefaultMaxThreads, std::chrono::seconds(10))};
    // The cell it replaces (if any) is left alone: other threads may still
    // read it, and in a child its pool's state belongs to the parent.
    if (cell.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh->pool;
    delete fresh;
    return current->pool;
}

bool ElasticPool::submit(std::move_only_function<void()>& job) {
    if (!lifecycle::current(generation_) || !lifecycle::accepting()) return false;
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(job));
    // Every queued job beyond the idle threads gets a thread of its own, so
    // a slow job never delays the next one while there is room.
    if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
        try {
            std::thread(&ElasticPool::worker, state_).detach();
            ++state_->threads;
        } catch (...) {  // no thread (system_error) or no memory for it
            if (state_->threads == 0) {
                // Nobody would ever run it: hand the job back.
                job = std::move(state_->queue.back());
                state_->queue.pop_back();
                return false;
            }
            // A running thread will get to it.
        }
    }
    state_->cv.notify_one();
    return true;
}

void ElasticPool::worker(std::shared_ptr<State> state) {
    pthread_setname_np(pthread_self(), "vantorel-blk");
    odbc::mark_blocking_thread();
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->queue.empty() && !lifecycle::accepting()) {
            // The process is exiting: queued work never starts. Dropping a
            // job releases what it owns, and those releases leak by rule.
            std::deque<std::move_only_function<void()>> dropped;
            dropped.swap(state->queue);
            lock.unlock();
            dropped.clear();
            lock.lock();
            continue;
        }
        if (!state->queue.empty()) {
            auto job = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            {
                const lifecycle::Work busy;
                job();  // jobs catch their own exceptions
            }
            job = nullptr;
            lock.lock();
            continue;
        }
        if (state->closed) break;
        ++state->idle;
        const bool woken = state->cv.wait_for(lock, state->idle_timeout,
                                              [&] { return !state->queue.empty() || state->closed; });
        --state->idle;
        if (!woken) break;
    }
    --state->threads;
}

void ElasticPool::shutdown() noexcept {
    // In a forked child the threads and whoever held the lock are gone.
    if (!lifecycle::current(generation_)) return;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->queue);
        state_->cv.notify_all();
    }
    // Destroyed outside the lock: a dropped job releases what it owns.
    dropped.clear();
}

std::size_t ElasticPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t ElasticPool::max_threads() const noexcept { return state_->max_threads; }

namespace {

bool offload_to_process_pool(std::move_only_function<void()>& job) {
    return ElasticPool::process()->submit(job);
}

}  // namespace

void install_odbc_offload() noexcept { odbc::set_offload_target(&offload_to_process_pool); }

// ---- Runtime ------------------------------------------------------------

Runtime::Runtime(const RuntimeConfig& config)
    : io_(std::make_shared<asio::io_context>(static_cast<int>(std::max<std::size_t>(config.workers, 1)))),
      blocking_(config.blocking ? config.blocking
                                : std::make_shared<ElasticPool>(config.max_blocking_threads,
                                                                config.blocking_idle_timeout)),
      generation_(lifecycle::generation()) {
    asio::make_service<RuntimeService>(*io_, std::weak_ptr<void>(io_), blocking_);
    guard_.emplace(io_->get_executor());
}

std::optional<std::string> Runtime::start(std::size_t workers) {
    workers = std::max<std::size_t>(workers, 1);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            // Each worker owns a share of the context: a worker detached at
            // shutdown may still be returning from run().
            workers_.emplace_back([io = io_] {
                pthread_setname_np(pthread_self(), "vantorel-rt");
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (...) {
                        // A handler threw; keep serving the others.
                    }
                }
            });
            worker_ids_.push_back(workers_.back().get_id());
        } catch (const std::system_error& e) {
            shutdown();
            return e.code().message();
        }
    }
    return std::nullopt;
}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::create(std::size_t workers) {
    RuntimeConfig config;
    config.workers = workers;
    return create(config);
}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::create(const RuntimeConfig& config) {
    std::shared_ptr<Runtime> rt;
    try {
        rt.reset(new Runtime(config));
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (auto failure = rt->start(config.workers)) return std::unexpected(std::move(*failure));
    return rt;
}

namespace {

// The CPUs this process may run on: its affinity mask, which taskset, cgroup
// CPU sets and container runtimes narrow, not every CPU of the machine.
std::size_t available_cpus() noexcept {
    // A mask too small for the kernel's CPU count fails with EINVAL: grow it.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const bool read = sched_getaffinity(0, size, set) == 0;
        const bool too_small = !read && errno == EINVAL;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (count > 0) return static_cast<std::size_t>(count);
        if (!too_small) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::process() {
    // Never destroyed: joining threads from a static destructor at exit can
    // deadlock. One per process generation, for the reason given in
    // ElasticPool::process(); the first caller of a generation builds it.
    struct Cell {
        std::uint64_t generation;
        std::once_flag once;
        std::expected<std::shared_ptr<Runtime>, std::string> runtime;
    };
    static std::atomic<Cell*> cell{nullptr};
    const std::uint64_t now = lifecycle::generation();
    Cell* current = cell.load(std::memory_order_acquire);
    if (current == nullptr || current->generation != now) {
        auto* fresh = new Cell{now, {}, std::unexpected(std::string())};
        if (cell.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
            current = fresh;
        } else {
            delete fresh;
        }
    }
    std::call_once(current->once, [current] {
        RuntimeConfig config;
        config.workers = available_cpus();
        config.blocking = ElasticPool::process();
        current->runtime = create(config);
    });
    return current->runtime;
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::usable() const noexcept { return lifecycle::current(generation_); }

bool Runtime::on_worker_thread() const noexcept {
    const auto me = std::this_thread::get_id();
    return std::find(worker_ids_.begin(), worker_ids_.end(), me) != worker_ids_.end();
}

void Runtime::shutdown() noexcept {
    if (stopped_.exchange(true)) return;
    if (!usable()) {
        // A child of fork(): the workers never existed here, and the context
        // may be mid-operation in the parent's memory. Leave all of it.
        for (auto& t : workers_) t.detach();
        (void)new std::shared_ptr<asio::io_context>(std::move(io_));
        return;
    }
    std::unordered_set<std::shared_ptr<Watcher>> watchers;
    {
        std::lock_guard lock(mutex_);
        watchers.swap(watchers_);
    }
    guard_.reset();
    io_->stop();
    // The pool is not shut down here: objects that outlive the runtime (a
    // blocking stream) may still use it. It stops with its last holder.
    const auto me = std::this_thread::get_id();
    for (auto& t : workers_) {
        if (!t.joinable()) continue;
        if (t.get_id() == me)
            t.detach();
        else
            t.join();
    }
    for (const auto& w : watchers) w->runtime_stopped();
}

bool Runtime::watch(const std::shared_ptr<Watcher>& w) {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return false;
    watchers_.insert(w);
    return true;
}

void Runtime::unwatch(const std::shared_ptr<Watcher>& w) {
    std::lock_guard lock(mutex_);
    watchers_.erase(w);
}

// ---- TaskHandle ---------------------------------------------------------

void TaskHandle::abort() const {
    if (!state_) return;
    state_->abort_requested.store(true);
    asio::post(state_->strand, [state = state_] {
        if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
    });
}

// ---- CancelToken --------------------------------------------------------

void CancelToken::fire() noexcept {
    std::vector<std::pair<std::uint64_t, Hook>> hooks;
    {
        std::lock_guard lock(mutex_);
        if (fired_.exchange(true, std::memory_order_acq_rel)) return;
        hooks.swap(hooks_);
    }
    for (auto& [id, hook] : hooks) {
        try {
            hook();
        } catch (...) {
            // A hook that cannot act leaves its operation to end by itself.
        }
    }
}

std::uint64_t CancelToken::on_fire(Hook hook) {
    {
        std::lock_guard lock(mutex_);
        if (!fired_.load(std::memory_order_acquire)) {
            const std::uint64_t id = next_id_++;
            hooks_.emplace_back(id, std::move(hook));
            return id;
        }
    }
    hook();
    return 0;
}

void CancelToken::remove(std::uint64_t id) noexcept {
    if (id == 0) return;
    Hook gone;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (it->first == id) {
            gone = std::move(it->second);
            hooks_.erase(it);
            break;
        }
    }
}

std::shared_ptr<CancelToken> CancelToken::child_of(const std::shared_ptr<CancelToken>& parent) {
    auto child = std::make_shared<CancelToken>();
    if (parent) {
        // The parent holds the child only weakly: a child that is gone has
        // nothing left to cancel.
        std::weak_ptr<CancelToken> weak = child;
        parent->on_fire([weak] {
            if (auto c = weak.lock()) c->fire();
        });
    }
    return child;
}

}  // namespace vantorel::rt
