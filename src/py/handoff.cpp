#include "py/handoff.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/lifecycle.h"
#include "py/pyref.h"

namespace vantorel::py::handoff {

namespace {

struct State {
    explicit State(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<Task> queue;
    bool started = false;
    bool inside = false;  // a batch runs with the lock
};

// One state per process generation: in a forked child the thread is gone
// and the lock may have been held by it. Never freed, as the thread keeps a
// pointer to its state until the process ends.
State& state() {
    static std::atomic<State*> cell{nullptr};
    const std::uint64_t now = lifecycle::generation();
    State* current = cell.load(std::memory_order_acquire);
    if (current != nullptr && current->generation == now) return *current;
    auto* fresh = new State(now);
    if (cell.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *current;
}

thread_local std::vector<Task>* t_after_unlock = nullptr;

void leak(std::vector<Task>& tasks) noexcept {
    try {
        (void)new std::vector<Task>(std::move(tasks));
    } catch (...) {
    }
    tasks.clear();
}

// locked: the interpreter lock is held, so a stray Python error is printed.
void run_all(std::vector<Task>& tasks, bool locked) noexcept {
    for (Task& task : tasks) {
        try {
            task();
        } catch (...) {
            // Tasks end in their own catch chains; nothing is left to tell.
        }
        if (locked && PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        task = nullptr;  // what it held goes now (with the lock, when locked)
    }
    tasks.clear();
}

void worker(State* s) {
    pthread_setname_np(pthread_self(), "vantorel-py");
    PyThreadState* thread = nullptr;
    std::vector<Task> batch;
    std::vector<Task> unlocked;
    for (;;) {
        {
            std::unique_lock lock(s->mutex);
            s->wake.wait(lock, [&] { return !s->queue.empty(); });
            batch.swap(s->queue);
            if (!lifecycle::accepting()) {
                // Closed for exit: what came late is leaked, not run.
                lock.unlock();
                leak(batch);
                continue;
            }
            s->inside = true;
        }
        if (thread == nullptr) {
            // The first time: a thread state of our own, kept for good.
            PyGILState_Ensure();
        } else {
            restore_thread(thread);
        }
        t_after_unlock = &unlocked;
        run_all(batch, true);
        t_after_unlock = nullptr;
        thread = PyEval_SaveThread();
        run_all(unlocked, false);
        {
            std::lock_guard lock(s->mutex);
            s->inside = false;
        }
        s->idle.notify_all();
    }
}

}  // namespace

bool post(Task& task) noexcept {
    if (!lifecycle::accepting()) return false;
    State& s = state();
    try {
        std::lock_guard lock(s.mutex);
        if (!lifecycle::accepting()) return false;
        if (!s.started) {
            std::thread(worker, &s).detach();
            s.started = true;
        }
        s.queue.push_back(std::move(task));
    } catch (...) {
        return false;  // no thread, or no memory: the caller keeps the task
    }
    s.wake.notify_one();
    return true;
}

void after_unlock(Task task) {
    if (t_after_unlock != nullptr) {
        t_after_unlock->push_back(std::move(task));
    } else {
        task();
    }
}

void close_for_exit() noexcept {
    State& s = state();
    without_gil([&] {
        std::unique_lock lock(s.mutex);
        s.idle.wait(lock, [&] { return !s.inside; });
    });
}

}  // namespace vantorel::py::handoff
