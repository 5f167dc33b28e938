// The future of one BatchStream.__anext__: an asyncio.Future whose outcome
// goes back to the stream when the coroutine awaiting it is interrupted
// (cancelled, timed out, closed) after the outcome was set and before it
// resumed to take it.
//
// A task is woken on a later turn of the loop than the one that completes
// its future, and a cancel() that comes in between cannot cancel the future
// any more: the task resumes with CancelledError and the outcome is dropped.
// asyncio.timeout does this on every version, and asyncio.wait_for from
// Python 3.12, which awaits the future inside the task it times out. A
// batch dropped there would be a hole in the stream.
#pragma once

#include "py/pyref.h"

#include <functional>

namespace vantorel::py {

// Lock held: the outcome nobody took, a value or an exception.
using Unclaimed = std::move_only_function<void(Ref outcome, bool failed)>;

// Lock held: a new pending future of `loop`, or null with an error set.
Ref new_batch_future(PyObject* loop);

// Lock held, before the outcome is set: `unclaimed` receives it if the
// first coroutine that resumes on the future is interrupted instead of
// taking it. Once a coroutine has taken it, or the future was cancelled,
// it is not called. False with an error set.
bool on_unclaimed(PyObject* future, Unclaimed unclaimed);

}  // namespace vantorel::py
