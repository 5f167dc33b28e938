#include "core/lifecycle.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace vantorel::lifecycle {

namespace {

std::atomic<bool> g_closed{false};
std::atomic<std::uint64_t> g_generation{0};
// Atomics only, polled: a lock held by a thread fork() did not copy would
// never be let go in the child.
std::atomic<std::int64_t> g_work{0};

// The child handler runs in the single thread of the new process: it may
// only touch atomics. Everything per-generation is rebuilt lazily by its
// owner when it sees the new number.
void after_fork_in_child() noexcept {
    g_generation.fetch_add(1, std::memory_order_relaxed);
    g_work.store(0, std::memory_order_relaxed);  // the parent's threads are not here
}

// A child made while a blocking thread is inside the driver would inherit
// the driver manager's locks held, and hang at its first ODBC call: the
// fork waits a little for running calls to end.
void before_fork() noexcept { (void)wait_for_work(kGrace); }

const bool g_registered = [] {
    pthread_atfork(&before_fork, nullptr, &after_fork_in_child);
    return true;
}();

}  // namespace

bool accepting() noexcept { return !g_closed.load(std::memory_order_acquire); }

void close() noexcept { g_closed.store(true, std::memory_order_release); }

Work::Work() noexcept { g_work.fetch_add(1, std::memory_order_acq_rel); }
Work::~Work() { g_work.fetch_sub(1, std::memory_order_acq_rel); }

bool wait_for_work(std::chrono::milliseconds limit) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (g_work.load(std::memory_order_acquire) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::uint64_t generation() noexcept {
    (void)g_registered;
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace vantorel::lifecycle
