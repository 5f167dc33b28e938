#include "py/pyref.h"

#include "core/lifecycle.h"
#include "py/handoff.h"

namespace vantorel::py {

namespace {

// Whether this thread holds the lock. PyGILState_Check() cannot say: it
// answers yes everywhere once a subinterpreter has existed in the process.
bool holds_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

}  // namespace

void drop_with_lock(std::move_only_function<void()> drop) noexcept {
    if (!lifecycle::accepting()) {
        // At exit: leaked, not dropped. The callable owns what it releases.
        try {
            (void)new std::move_only_function<void()>(std::move(drop));
        } catch (...) {
        }
        return;
    }
    if (holds_lock()) {
        drop();
        return;
    }
    if (handoff::post(drop)) return;
    try {
        (void)new std::move_only_function<void()>(std::move(drop));  // refused at exit: leaked
    } catch (...) {
    }
}

void SharedRef::reset() noexcept {
    PyObject* object = std::exchange(object_, nullptr);
    if (object == nullptr) return;
    // The raw pointer is the reference: an unrun drop leaks it.
    drop_with_lock([object] { Py_DECREF(object); });
}

}  // namespace vantorel::py
