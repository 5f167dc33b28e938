#include "core/odbc/offload.h"

#include <atomic>

#include "core/lifecycle.h"

namespace vantorel::odbc {

namespace {

thread_local bool t_blocking = false;
std::atomic<OffloadTarget> g_target{nullptr};

// What cannot run any more stays allocated: running its destructor here
// would make the very ODBC calls that must not happen.
void leak(std::move_only_function<void()>& release) noexcept {
    try {
        (void)new std::move_only_function<void()>(std::move(release));
    } catch (...) {
        // Out of memory at exit: the owner's storage goes with the process.
    }
}

}  // namespace

void mark_blocking_thread() noexcept { t_blocking = true; }
bool on_blocking_thread() noexcept { return t_blocking; }

void set_offload_target(OffloadTarget target) noexcept { g_target.store(target); }

void release_on_blocking_thread(std::move_only_function<void()> release) noexcept {
    if (!release) return;
    if (!lifecycle::accepting()) return leak(release);
    const OffloadTarget target = g_target.load();
    if (t_blocking || target == nullptr) {
        release();
        return;
    }
    try {
        if (target(release)) return;
    } catch (...) {
        // Queueing failed (out of memory): handled as a refusal.
    }
    leak(release);
}

}  // namespace vantorel::odbc
