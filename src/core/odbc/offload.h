// Where ODBC work may run: only on threads for blocking work. Those threads
// mark themselves; an owner of ODBC handles released anywhere else hands its
// release to the installed target (the process-wide blocking pool), so that
// destructors never call into the driver on a runtime worker or a Python
// thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace vantorel::odbc {

void mark_blocking_thread() noexcept;
bool on_blocking_thread() noexcept;

// Queues a job on threads for blocking work; false when it was not taken
// (the job is left with the caller).
using OffloadTarget = bool (*)(std::move_only_function<void()>& job);
// Set once by the process (the Python module at import). Without a target,
// releases run where they are made (tests of the core alone).
void set_offload_target(OffloadTarget target) noexcept;

// Runs `release` now on a thread for blocking work, or hands it to the
// target. Once the process has begun to exit no ODBC work starts any more:
// the release, with everything it owns, is leaked instead.
void release_on_blocking_thread(std::move_only_function<void()> release) noexcept;

// The same for an owner object: it is destroyed on a thread for blocking
// work (its destructor makes the ODBC calls), or leaked at exit.
template <class T>
void dispose(T&& owner) noexcept {
    try {
        release_on_blocking_thread([held = std::move(owner)]() mutable { T gone(std::move(held)); });
    } catch (...) {
        // No memory for the job: released here rather than not at all.
        T gone(std::move(owner));
    }
}

}  // namespace vantorel::odbc
