#include "py/batch_future.h"

#include <memory>
#include <utility>

#include "py/errors.h"

namespace vantorel::py {

namespace {

// Where a future keeps its Unclaimed until an awaiter takes the outcome or
// leaves without it: an entry of the instance __dict__ that asyncio.Future
// has on every version.
constexpr const char* kHookName = "_vantorel_unclaimed";

// Made once per process, lock held.
PyObject* g_future_type = nullptr;
PyObject* g_iter_type = nullptr;
PyObject* g_hook_key = nullptr;
struct Names {
    PyObject* done;
    PyObject* cancelled;
    PyObject* exception;
    PyObject* result;
    PyObject* blocking;      // _asyncio_future_blocking
    PyObject* loop_kwnames;  // ("loop",)
};
Names g_names{};

bool make_names() {
    if (g_names.blocking != nullptr) return true;
    Names n{PyUnicode_InternFromString("done"), PyUnicode_InternFromString("cancelled"),
            PyUnicode_InternFromString("exception"), PyUnicode_InternFromString("result"),
            PyUnicode_InternFromString("_asyncio_future_blocking"), Py_BuildValue("(s)", "loop")};
    g_hook_key = g_hook_key != nullptr ? g_hook_key : PyUnicode_InternFromString(kHookName);
    if (!n.done || !n.cancelled || !n.exception || !n.result || !n.blocking || !n.loop_kwnames || !g_hook_key)
        return false;
    g_names = n;  // the few made before a failure are kept: this runs once
    return true;
}

Ref call_method(PyObject* object, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(object, name)); }

void free_hook(PyObject* capsule) { delete static_cast<Unclaimed*>(PyCapsule_GetPointer(capsule, nullptr)); }

// Removes the hook from the future and returns it (null if there is none).
// Never leaves an error set: a failure here is printed, not raised into the
// coroutine that is resuming.
Ref take_hook(PyObject* future) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(future, nullptr));
    if (!dict) {
        PyErr_WriteUnraisable(future);
        return {};
    }
    Ref hook = Ref::borrow(PyDict_GetItemWithError(dict.get(), g_hook_key));
    if (!hook) {
        if (PyErr_Occurred()) PyErr_WriteUnraisable(future);
        return {};
    }
    if (PyDict_DelItem(dict.get(), g_hook_key) < 0) PyErr_WriteUnraisable(future);
    return hook;
}

bool call_bool(PyObject* future, PyObject* method, bool& answer) {
    Ref result = call_method(future, method);
    if (!result) return false;
    answer = result.get() == Py_True;
    return true;
}

// The awaiter leaves, `thrown` raised into it (null when it is closed). A
// task delivers a failed future's exception by throwing that very instance:
// then the outcome was taken. Otherwise it goes back, if there is one. The
// hook goes with the awaiter either way.
void leave(PyObject* future, PyObject* thrown) {
    Ref hook = take_hook(future);
    if (!hook) return;
    bool done = false, cancelled = true;
    if (!call_bool(future, g_names.done, done) || (done && !call_bool(future, g_names.cancelled, cancelled))) {
        PyErr_WriteUnraisable(future);
        return;
    }
    if (!done || cancelled) return;
    Ref exception = call_method(future, g_names.exception);
    if (!exception) return PyErr_WriteUnraisable(future);
    const bool failed = exception.get() != Py_None;
    if (failed && exception.get() == thrown) return;
    Ref outcome = failed ? std::move(exception) : call_method(future, g_names.result);
    if (!outcome) return PyErr_WriteUnraisable(future);
    auto* unclaimed = static_cast<Unclaimed*>(PyCapsule_GetPointer(hook.get(), nullptr));
    if (unclaimed == nullptr) return PyErr_WriteUnraisable(future);
    (*unclaimed)(std::move(outcome), failed);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(future);
}

// ---- the iterator __await__ returns: asyncio's own, plus leave() ----------

struct AwaitObject {
    PyObject_HEAD
    PyObject* future;  // null once the await is over
};

PyObject*& future_of(PyObject* self) { return reinterpret_cast<AwaitObject*>(self)->future; }

// Yields the future while it is pending, as asyncio's iterator does: the
// task sees _asyncio_future_blocking and waits for it. Once it is done the
// outcome is taken: returned, or raised.
PyObject* await_next(PyObject* self) {
    PyObject* future = future_of(self);
    if (future == nullptr) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    bool done = false;
    if (!call_bool(future, g_names.done, done)) return nullptr;
    if (!done) {
        Ref blocking = Ref::steal(PyObject_GetAttr(future, g_names.blocking));
        if (!blocking) return nullptr;
        if (blocking.get() == Py_True) {
            PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
            return nullptr;
        }
        if (PyObject_SetAttr(future, g_names.blocking, Py_True) < 0) return nullptr;
        return Py_NewRef(future);
    }
    Ref owned = Ref::steal(std::exchange(future_of(self), nullptr));
    (void)take_hook(owned.get());  // taken: nothing goes back
    Ref result = call_method(owned.get(), g_names.result);
    if (!result) return nullptr;
    // StopIteration(result) made explicitly: a tuple result must not become
    // the exception's arguments.
    Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, result.get()));
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
}

PyObject* await_send(PyObject* self, PyObject* value) {
    if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a BatchFuture iterator");
        return nullptr;
    }
    return await_next(self);
}

// throw(exc) or throw(type[, value[, traceback]]): what interrupts the
// coroutine. The outcome, if it came, goes back before the exception is
// raised in the coroutine.
PyObject* await_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    Ref exception;
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exception = Ref::borrow(type);
    } else if (PyExceptionClass_Check(type)) {
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exception = Ref::borrow(value);
        } else if (value == Py_None) {
            exception = Ref::steal(PyObject_CallNoArgs(type));
        } else if (PyTuple_Check(value)) {
            exception = Ref::steal(PyObject_Call(type, value, nullptr));
        } else {
            exception = Ref::steal(PyObject_CallOneArg(type, value));
        }
        if (!exception) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes deriving BaseException or instances of such a class");
        return nullptr;
    }
    if (traceback != Py_None) {
        if (!PyTraceBack_Check(traceback)) {
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            return nullptr;
        }
        if (PyException_SetTraceback(exception.get(), traceback) < 0) return nullptr;
    }
    if (Ref future = Ref::steal(std::exchange(future_of(self), nullptr))) leave(future.get(), exception.get());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

// The coroutine is closed (GeneratorExit) while it awaits.
PyObject* await_close(PyObject* self, PyObject*) {
    if (Ref future = Ref::steal(std::exchange(future_of(self), nullptr))) leave(future.get(), nullptr);
    Py_RETURN_NONE;
}

int await_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(future_of(self));
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int await_clear(PyObject* self) {
    Py_CLEAR(future_of(self));
    return 0;
}

void await_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)await_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef g_await_methods[] = {
    {"send", await_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(await_throw)), METH_FASTCALL, nullptr},
    {"close", await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_await_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(await_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(await_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(await_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_next)},
    {Py_tp_methods, g_await_methods},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {0, nullptr},
};

PyType_Spec g_await_spec = {"vantorel.BatchFutureIter", sizeof(AwaitObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_await_slots};

// BatchFuture.__await__ (and __iter__), bound like a Python method.
PyObject* future_await(PyObject*, PyObject* future) {
    auto* type = reinterpret_cast<PyTypeObject*>(g_iter_type);
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    future_of(self) = Py_NewRef(future);
    return self;
}

PyMethodDef g_future_await_def = {"__await__", future_await, METH_O, nullptr};

// A subclass of asyncio.Future made as a class statement would make it, so
// that it keeps everything the base has (its __dict__, weak references,
// garbage collection) on every version, whatever the base's layout.
bool make_types() {
    if (g_future_type != nullptr) return true;
    if (g_iter_type == nullptr) {
        g_iter_type = create_type(&g_await_spec, "BatchFutureIter");
        if (g_iter_type == nullptr) return false;
    }
    if (!make_names()) return false;
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    Ref base = asyncio ? Ref::steal(PyObject_GetAttrString(asyncio.get(), "Future")) : Ref();
    Ref function = Ref::steal(PyCFunction_New(&g_future_await_def, nullptr));
    Ref method = function ? Ref::steal(PyInstanceMethod_New(function.get())) : Ref();
    if (!base || !method) return false;
    Ref type = Ref::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject*>(&PyType_Type), "s(O){sOsOsss()}", "BatchFuture", base.get(), "__await__",
        method.get(), "__iter__", method.get(), "__module__", "vantorel", "__slots__"));
    if (!type) return false;
    g_future_type = type.release();
    return true;
}

}  // namespace

Ref new_batch_future(PyObject* loop) {
    if (!make_types()) return {};
    PyObject* args[] = {loop};  // BatchFuture(loop=loop)
    return Ref::steal(PyObject_Vectorcall(g_future_type, args, 0, g_names.loop_kwnames));
}

bool on_unclaimed(PyObject* future, Unclaimed unclaimed) {
    auto hook = std::make_unique<Unclaimed>(std::move(unclaimed));
    Ref capsule = Ref::steal(PyCapsule_New(hook.get(), nullptr, free_hook));
    if (!capsule) return false;
    (void)hook.release();  // the capsule owns it now
    return PyObject_SetAttr(future, g_hook_key, capsule.get()) == 0;
}

}  // namespace vantorel::py
