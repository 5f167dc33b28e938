// One awaitable call: the event loop it belongs to, the contextvars context
// copied when it was made, its asyncio future and its cancel token. Every
// awaitable method makes one, and whatever completes a future goes through
// it: a step that runs on the loop's thread, where the future's state is
// read and its result set in one go, so nothing is handed to a future that
// no longer waits. A value that cannot be delivered goes back to whoever
// produced it.
#pragma once

#include "py/pyref.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "py/errors.h"
#include "runtime/runtime.h"

namespace vantorel::py {

// The pending Python exception as an instance (clears the error indicator).
Ref fetch_exception();

class Call : public std::enable_shared_from_this<Call> {
public:
    // Runs on the loop's thread with the lock held.
    using Step = std::move_only_function<void(Call&)>;
    // Runs without the lock when a step cannot reach its loop.
    using Failed = std::move_only_function<void()>;

    // Lock held, on the calling thread: the running loop (its RuntimeError
    // propagates), a copy of the current context and a new future, from
    // loop.create_future() unless `make_future` makes it. With `cancellable`,
    // cancelling the future fires token(). nullptr with a Python error set.
    static std::shared_ptr<Call> create(bool cancellable, Ref (*make_future)(PyObject* loop) = nullptr);

    PyObject* future() const noexcept { return refs_->future.get(); }
    PyObject* loop() const noexcept { return refs_->loop.get(); }
    // Null unless the call is cancellable.
    const std::shared_ptr<rt::CancelToken>& token() const noexcept { return token_; }

    // ---- on the loop's thread, lock held ----
    // The future no longer waits (cancelled, or completed already).
    bool settled();
    // Completes the future unless it is settled. A null value rejects it
    // with the pending Python error.
    void resolve(Ref value);
    void reject(Ref exception);
    void reject(const CoreError& error);

    // On the loop's thread, lock held: runs step on a later turn of the
    // loop, after whatever the caller does with the future meanwhile.
    bool soon(Step step);

    // ---- any thread, no lock ----
    // Runs step on the loop's thread, in the call's context. When it cannot
    // get there (the loop is closed: printed as the interpreter prints
    // unraisable errors), `failed` runs instead; once the interpreter is
    // exiting neither runs and what they hold is leaked.
    void post(Step step, Failed failed = {});

    // The outcome of the call's work: converted and set on the loop's thread
    // unless the future no longer waits; a value that does not reach the
    // future goes to `undelivered` (without the lock).
    template <class T, class Convert, class Undelivered>
    void deliver(Result<T> outcome, Convert convert, Undelivered undelivered);

    // The work failed: a database error, or a programming error (a fault).
    void deliver_error(CoreError error);
    void deliver_fault(std::string detail);

private:
    Call() = default;
    // Lock held: loop.<method>(step, context=...). False with an error set.
    bool schedule(PyObject* method, Step step);

    // Dropped together, with the lock, wherever the last holder lets go.
    struct Refs {
        Ref loop;
        Ref future;
        Ref context;
    };
    LockBound<Refs> refs_;
    std::shared_ptr<rt::CancelToken> token_;
};

// Nothing to give back (a row count, say).
struct Discard {
    template <class T>
    void operator()(T&&) const noexcept {}
};

template <class T, class Convert, class Undelivered>
void Call::deliver(Result<T> outcome, Convert convert, Undelivered undelivered) {
    struct Held {
        Result<T> outcome;
        Convert convert;
        Undelivered undelivered;
        void hand_back() {
            if (outcome) undelivered(std::move(*outcome));
        }
    };
    auto held = std::make_shared<Held>(Held{std::move(outcome), std::move(convert), std::move(undelivered)});
    post(
        [held](Call& call) {
            if (call.settled()) return without_gil([&] { held->hand_back(); });
            if (!held->outcome) return call.reject(held->outcome.error());
            call.resolve(held->convert(*held->outcome));
        },
        [held] { held->hand_back(); });
}

// An already completed future of the running loop (new reference).
PyObject* completed_future(PyObject* value);
// An already failed future of the running loop, its exception an instance
// of `type` made without arguments (StopAsyncIteration) (new reference).
PyObject* failed_future(PyObject* type);

// The process-wide runtime, or nullptr with an exception set.
rt::Runtime* process_runtime();

// Starts body as a task of a new cancellable call on the process runtime
// and returns the call's future (new reference): cancelling the future
// stops the body at its waiting point; its outcome is delivered through
// convert(T&) -> Ref (null with a Python error set on failure), and a value
// the future no longer wants goes to undelivered(T&&).
template <class T, class Convert, class Undelivered = Discard>
PyObject* start_call(asio::awaitable<Result<T>> body, Convert convert, Undelivered undelivered = {}) {
    rt::Runtime* runtime = process_runtime();
    if (runtime == nullptr) return nullptr;
    std::shared_ptr<Call> call = Call::create(true);
    if (!call) return nullptr;
    PyObject* future = Py_NewRef(call->future());
    auto on_done = [call, convert = std::move(convert),
                    undelivered = std::move(undelivered)](rt::JobResult<Result<T>> outcome) mutable {
        if (!outcome) {
            // Cancelled: the future was, first; there is nobody to tell.
            if (!outcome.error().is_cancelled()) call->deliver_fault(outcome.error().detail);
            return;
        }
        call->deliver(std::move(*outcome), std::move(convert), std::move(undelivered));
    };
    rt::spawn(*runtime, std::move(body), std::move(on_done), call->token());
    return future;
}

// Drives body on `runtime` from the calling thread without the lock, then
// converts under it. Returns a new reference, or nullptr with the exception
// set.
template <class T, class Convert>
PyObject* run_blocking_call(rt::Runtime& runtime, asio::awaitable<Result<T>> body, Convert convert) {
    rt::JobResult<Result<T>> outcome = without_gil([&] { return rt::block_on(runtime, std::move(body)); });
    if (!outcome) return raise_internal_fault(outcome.error().detail);
    Result<T>& result = *outcome;
    if (!result) return raise(result.error());
    return convert(*result).release();
}

}  // namespace vantorel::py
