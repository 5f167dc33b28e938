#include "core/lifecycle.h"

#include <pthread.h>

#include <atomic>

namespace vantorel::lifecycle {

namespace {

std::atomic<bool> g_closed{false};
std::atomic<std::uint64_t> g_generation{0};

// The child handler runs in the single thread of the new process: it may
// only touch atomics. Everything per-generation is rebuilt lazily by its
// owner when it sees the new number.
void after_fork_in_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

const bool g_registered = [] {
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    return true;
}();

}  // namespace

bool accepting() noexcept { return !g_closed.load(std::memory_order_acquire); }

void close() noexcept { g_closed.store(true, std::memory_order_release); }

std::uint64_t generation() noexcept {
    (void)g_registered;
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace vantorel::lifecycle
