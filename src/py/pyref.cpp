#include "py/pyref.h"

#include "core/lifecycle.h"
#include "py/handoff.h"

namespace vantorel::py {

void drop_with_lock(std::move_only_function<void()> drop) noexcept {
    if (!lifecycle::accepting()) {
        // At exit: leaked, not dropped. The callable owns what it releases.
        try {
            (void)new std::move_only_function<void()>(std::move(drop));
        } catch (...) {
        }
        return;
    }
    if (PyGILState_Check()) {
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
