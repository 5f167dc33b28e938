// The one thread outside Python that takes the interpreter lock. Runtime
// workers and blocking threads never do: what needs the lock (scheduling a
// completion on an event loop, dropping a Python reference) is handed to
// this thread, which takes the lock once for everything queued meanwhile.
// So Python work never delays the runtime, and only this thread has to keep
// out of the interpreter's way at exit.
#pragma once

#include <functional>

namespace vantorel::py::handoff {

using Task = std::move_only_function<void()>;

// Queues task to run soon on the hand-off thread with the lock held. False
// once the interpreter is exiting, and the task stays with the caller, who
// leaks what it holds rather than release it without the lock.
bool post(Task& task) noexcept;

// Only from inside a task: runs `task` on the hand-off thread right after
// the current batch, without the lock (a hand-back that takes other locks).
void after_unlock(Task task);

// The exit hook, lock held, after lifecycle::close(): no task runs after
// this returns; waits (without the lock) for a batch in progress.
void close_for_exit() noexcept;

}  // namespace vantorel::py::handoff
