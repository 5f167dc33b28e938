/*
 * Implements the awaitable call: it builds a future on the running asyncio loop, keeps the loop,
 * the future and a copy of the caller's contextvars context together, and, for cancellable calls,
 * hooks a done-callback that fires the cancel token when the future is cancelled. Every completion
 * takes the same route: post hands a task to handoff, the task schedules a step with
 * call_soon_threadsafe in the call's context, and run_step runs it on the loop's thread. resolve
 * and reject check the future's state before setting it, and run_step rejects the future with any
 * error a step leaves. The method names used on loops and futures are interned once per process
 * and shared by every call.
 */
#include "py/call.h"

#include "py/handoff.h"
#include "py/lifecycle.h"

namespace vantorel::py {

namespace {

// Interned names and helpers, made once per process under the lock.
struct Names {
    PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
    // Apart from get_running_loop, which is a function object, these are interned strings passed
    // to PyObject_CallMethod*, so no method-name str is built on each call.
    PyObject* create_future = nullptr;
    PyObject* add_done_callback = nullptr;
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* call_soon = nullptr;
    PyObject* cancelled = nullptr;
    PyObject* done = nullptr;
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* context_kwnames = nullptr;  // ("context",)
};

const Names* names() {
    // cached is only assigned once every object exists, so a failed attempt returns nullptr with
    // the Python error set and the next call starts again from scratch.
    static Names* cached = nullptr;  // written once under the lock
    if (cached != nullptr) return cached;
    auto n = std::make_unique<Names>();
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    n->get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    n->create_future = PyUnicode_InternFromString("create_future");
    n->add_done_callback = PyUnicode_InternFromString("add_done_callback");
    n->call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
    n->call_soon = PyUnicode_InternFromString("call_soon");
    n->cancelled = PyUnicode_InternFromString("cancelled");
    n->done = PyUnicode_InternFromString("done");
    n->set_result = PyUnicode_InternFromString("set_result");
    n->set_exception = PyUnicode_InternFromString("set_exception");
    // A one-element tuple used as vectorcall kwnames in schedule, so that the last argument passes
    // as context=.
    n->context_kwnames = Py_BuildValue("(s)", "context");
    if (!n->get_running_loop || !n->create_future || !n->add_done_callback || !n->call_soon_threadsafe || !n->call_soon ||
        !n->cancelled || !n->done || !n->set_result || !n->set_exception || !n->context_kwnames) {
        return nullptr;  // the few objects made are kept: this runs once
    }
    cached = n.release();
    return cached;
}

// ---- the future's done-callback: cancellation fires the call's token ----

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    // The capsule holds a heap copy of the call's shared_ptr, so the token lives as long as the
    // hook, even if the Call is gone; free_token deletes that copy.
    auto* token = static_cast<std::shared_ptr<rt::CancelToken>*>(PyCapsule_GetPointer(capsule, nullptr));
    if (token == nullptr) return nullptr;
    const Names* n = names();
    if (n == nullptr) return nullptr;
    Ref is_cancelled = Ref::steal(PyObject_CallMethodNoArgs(future, n->cancelled));
    if (!is_cancelled) return nullptr;
    // Only cancellation fires the token; a future completed with a result or an exception leaves
    // the running work alone. A nullptr return above leaves its error for the loop's callback
    // handler.
    if (is_cancelled.get() == Py_True) (*token)->fire();
    Py_RETURN_NONE;
}

// METH_O: the capsule arrives as self and the future as the single argument.
PyMethodDef g_done_def = {"_on_done", on_future_done, METH_O, nullptr};

void free_token(PyObject* capsule) {
    delete static_cast<std::shared_ptr<rt::CancelToken>*>(PyCapsule_GetPointer(capsule, nullptr));
}

// ---- a step on the loop's thread ----

struct StepBox {
    std::shared_ptr<Call> call;
    Call::Step step;
};

// The callable given to call_soon_threadsafe. Whatever happens inside, the
// future hears of it: a C++ exception or a Python error left behind rejects
// it, so no failure leaves a future pending.
PyObject* run_step(PyObject* capsule, PyObject*) {
    auto* box = static_cast<StepBox*>(PyCapsule_GetPointer(capsule, nullptr));
    if (box == nullptr || !box->step) Py_RETURN_NONE;
    // Moving the step out and clearing the slot means that a second invocation of the same
    // callable finds no step and returns None.
    Call::Step step = std::move(box->step);
    box->step = nullptr;
    Call& call = *box->call;
    PyObject* ok = guarded([&]() -> PyObject* {
        step(call);
        step = nullptr;  // what it held goes now, with the lock
        // A step that leaves a Python error without throwing counts as failed too.
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    });
    if (ok != nullptr) return ok;
    Ref exception = fetch_exception();
    // An unsettled future takes the error as its exception; a settled one cannot, so the exception
    // is restored and reported as unraisable against the future rather than dropped.
    if (!call.settled()) {
        call.reject(std::move(exception));
    } else if (exception) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
        PyErr_WriteUnraisable(call.future());
    }
    // Nothing is left pending, so the loop sees the callback return None.
    PyErr_Clear();
    Py_RETURN_NONE;
}

// METH_NOARGS: the capsule is self and no argument is passed.
PyMethodDef g_step_def = {"_step", run_step, METH_NOARGS, nullptr};

void free_step(PyObject* capsule) { delete static_cast<StepBox*>(PyCapsule_GetPointer(capsule, nullptr)); }

}  // namespace

Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the raised exception is already a normalized instance that carries its traceback.
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // No pending error gives an empty Ref.
    if (type == nullptr) return {};
    // Older versions can hold a type and a raw value; normalizing turns the value into an
    // instance, and the traceback is attached to it so that the single returned object carries
    // everything.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

std::shared_ptr<Call> Call::create(bool cancellable, Ref (*make_future)(PyObject* loop)) {
    // No new call is made once accepting_work() is false.
    if (!accepting_work()) return nullptr;
    const Names* n = names();
    if (n == nullptr) return nullptr;
    // Outside a running loop this raises RuntimeError, which is what the caller sees.
    Ref loop = Ref::steal(PyObject_CallNoArgs(n->get_running_loop));
    if (!loop) return nullptr;
    // The copy is passed as context= to every scheduled step, so steps see the caller's
    // contextvars.
    Ref context = Ref::steal(PyContext_CopyCurrent());
    if (!context) return nullptr;
    Ref future = make_future != nullptr ? make_future(loop.get())
                                        : Ref::steal(PyObject_CallMethodNoArgs(loop.get(), n->create_future));
    if (!future) return nullptr;

    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<Call> call(new Call());
    if (cancellable) {
        call->token_ = std::make_shared<rt::CancelToken>();
        Ref capsule =
            Ref::steal(PyCapsule_New(new std::shared_ptr<rt::CancelToken>(call->token_), nullptr, free_token));
        if (!capsule) return nullptr;
        Ref hook = Ref::steal(PyCFunction_New(&g_done_def, capsule.get()));
        if (!hook) return nullptr;
        Ref added = Ref::steal(PyObject_CallMethodOneArg(future.get(), n->add_done_callback, hook.get()));
        if (!added) return nullptr;
    }
    // refs_ is only filled after every step has succeeded; an early return drops the loop, the
    // future and the context through their Refs.
    call->refs_.emplace(Refs{std::move(loop), std::move(future), std::move(context)});
    return call;
}

// Any failure to read the state counts as settled (the error is cleared or printed), so nothing is
// set on a future whose state is unknown.
bool Call::settled() {
    const Names* n = names();
    if (n == nullptr) {
        PyErr_Clear();
        return true;
    }
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(future(), n->done));
    if (!result) {
        PyErr_WriteUnraisable(future());
        return true;
    }
    return result.get() == Py_True;
}

void Call::resolve(Ref value) {
    if (!value) return reject(fetch_exception());
    // set_result on a done future raises InvalidStateError; the check and the set run together on
    // the loop's thread, so nothing changes in between.
    if (settled()) return;
    const Names* n = names();
    Ref done = Ref::steal(PyObject_CallMethodOneArg(future(), n->set_result, value.get()));
    if (!done) PyErr_WriteUnraisable(future());
}

void Call::reject(Ref exception) {
    if (!exception) {
        // Making the exception failed and left no error: say so rather than
        // leave the future waiting.
        raise_internal_fault("no se pudo crear la excepcion");
        exception = fetch_exception();
        if (!exception) return;
    }
    if (settled()) return;
    const Names* n = names();
    Ref done = Ref::steal(PyObject_CallMethodOneArg(future(), n->set_exception, exception.get()));
    if (!done) PyErr_WriteUnraisable(future());
}

void Call::reject(const CoreError& error) {
    // If making the instance fails, the error left by that failure becomes the rejection instead.
    Ref exception = to_py_err(error).instance();
    reject(exception ? std::move(exception) : fetch_exception());
}

void Call::deliver_error(CoreError error) {
    post([error = std::move(error)](Call& call) { call.reject(error); });
}

void Call::deliver_fault(std::string detail) {
    post([detail = std::move(detail)](Call& call) {
        // Raising and then fetching turns the detail text into the exception instance that rejects
        // the future.
        raise_internal_fault(detail);
        call.reject(fetch_exception());
    });
}

bool Call::schedule(PyObject* method, Step step) {
    const Names* n = names();
    if (n == nullptr) return false;
    // The box holds shared_from_this, so the Call and its refs stay alive until the loop runs the
    // callable or drops it.
    Ref capsule = Ref::steal(PyCapsule_New(new StepBox{shared_from_this(), std::move(step)}, nullptr, free_step));
    Ref callable = capsule ? Ref::steal(PyCFunction_New(&g_step_def, capsule.get())) : Ref();
    if (!callable) return false;
    // loop.call_soon[_threadsafe](step, context=ctx)
    PyObject* args[] = {loop(), callable.get(), refs_->context.get()};
    // nargsf 2 covers the loop as self and the callable; the context follows as the keyword named
    // in context_kwnames. The returned handle is not kept.
    Ref handle = Ref::steal(PyObject_VectorcallMethod(method, args, 2, n->context_kwnames));
    return static_cast<bool>(handle);
}

bool Call::soon(Step step) {
    const Names* n = names();
    return n != nullptr && schedule(n->call_soon, std::move(step));
}

void Call::post(Step step, Failed failed) {
    // mutable so that step and failed can be moved out when the task runs.
    handoff::Task task = [self = shared_from_this(), step = std::move(step), failed = std::move(failed)]() mutable {
        const Names* n = names();
        const bool scheduled = n != nullptr && self->schedule(n->call_soon_threadsafe, std::move(step));
        if (!scheduled) {
            // Typically a loop closed meanwhile: print and hand back.
            PyErr_WriteUnraisable(self->future());
            // failed runs without the lock, so after_unlock holds it back until the lock is
            // released.
            if (failed) handoff::after_unlock(std::move(failed));
        }
    };
    (void)handoff::post(task);  // refused at exit: the task, and what it holds, is leaked
}

namespace {

// A future of the running loop, completed by `method` with `value`.
PyObject* settled_future(PyObject* Names::*method, PyObject* value) {
    // method selects set_result or set_exception through a pointer to member of Names.
    const Names* n = names();
    // A null value means the caller could not make it, and its error is already set.
    if (n == nullptr || value == nullptr) return nullptr;
    Ref loop = Ref::steal(PyObject_CallNoArgs(n->get_running_loop));
    if (!loop) return nullptr;
    Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), n->create_future));
    if (!future) return nullptr;
    Ref done = Ref::steal(PyObject_CallMethodOneArg(future.get(), n->*method, value));
    if (!done) return nullptr;
    return future.release();
}

}  // namespace

PyObject* completed_future(PyObject* value) { return settled_future(&Names::set_result, value); }

PyObject* failed_future(PyObject* type) {
    // The type is called with no arguments; if that fails, settled_future gets null and returns
    // nullptr with the error kept.
    Ref exception = Ref::steal(PyObject_CallNoArgs(type));
    return settled_future(&Names::set_exception, exception.get());
}

rt::Runtime* process_runtime() {
    if (!accepting_work()) return nullptr;
    auto runtime = rt::Runtime::process();
    if (!runtime) {
        // The runtime's error text is appended to the fault message.
        raise_internal_fault("no se pudo crear el runtime: " + runtime.error());
        return nullptr;
    }
    return runtime->get();
}

}  // namespace vantorel::py
