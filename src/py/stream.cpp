// BatchStream and BlockingBatchStream, ProcStream and BlockingProcStream:
// consumers of one row producer each. A procedure's stream differs only in
// what it hands out (each batch with the number of its result set) and in
// the OUT values it keeps from the end.
//
// The asynchronous stream takes a batch out of its producer only on the
// event loop's thread, in the same step that finds its __anext__ future
// still waiting and sets the result. A batch therefore never leaves the
// producer for a future that was cancelled or timed out: it stays for the
// next __anext__. A batch (or fetch error) set on a future whose awaiting
// coroutine is then interrupted before it resumes comes back to the stream
// (see batch_future.h) and is the next __anext__'s. No row is lost or given
// twice.
#include "py/stream.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/operations.h"
#include "core/producer.h"
#include "py/batch_future.h"
#include "py/call.h"
#include "py/convert.h"
#include "py/errors.h"
#include "py/lifecycle.h"
#include "py/proc.h"

namespace vantorel::py {

namespace {

#define VANTOREL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))

// Rows per chunk of a blocking stream's batch: it converts one chunk while
// the next is fetched.
constexpr std::uint64_t kBlockingChunkRows = 1024;

Ref column_names(const std::vector<ColumnMeta>& columns) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        Ref name = str_from_utf8(columns[i].name);
        if (!name) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    return list;
}

// sql, params=None, batch_size=None. params is borrowed.
bool parse_stream_args(PyObject* args, PyObject* kwargs, const char* format, const vantorel::EngineOptions& options,
                       std::u16string& sql, PyObject*& params, std::uint64_t& batch_size) {
    static const char* kwlist[] = {"sql", "params", "batch_size", nullptr};
    PyObject* sql_obj = nullptr;
    PyObject* size_obj = Py_None;
    params = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &PyUnicode_Type, &sql_obj,
                                     &params, &size_obj)) {
        return false;
    }
    if (!sql_from_str(sql_obj, sql)) return false;
    std::optional<std::uint64_t> given;
    if (!optional_count(size_obj, "batch_size", given)) return false;
    batch_size = given.value_or(options.stream_batch_size);
    return true;
}

// How batches become Python lists: the converter is made on first use (it
// interns the column names) and kept for every batch of the stream.
struct RowShape {
    bool strip_char_padding;
    std::string decimal_mode;
    LockBound<RowConverter> converter;

    explicit RowShape(const vantorel::EngineOptions& engine)
        : strip_char_padding(engine.strip_char_padding), decimal_mode(engine.decimal_mode) {}

    // Lock held. A new list, or null with a Python error set.
    Ref convert(const std::vector<ColumnMeta>& columns, const Batch& rows) {
        if (!converter) converter.emplace(columns, ConvertOptions{strip_char_padding, decimal_mode});
        if (converter->failed()) {
            converter.reset();
            return {};
        }
        return converter->dicts(rows);
    }
};

Ref stop_async_iteration() { return Ref::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration)); }

// Where a procedure's stream is among the result sets, and the OUT values
// it was left with.
struct ProcPlace {
    explicit ProcPlace(std::vector<ProcParam> p) : params(std::move(p)) {}

    std::vector<ProcParam> params;
    std::vector<ColumnMeta> columns;  // of the result set the stream last moved to
    std::uint64_t set_index = 0;
    std::optional<std::vector<OutValue>> out_values;  // present once every result set was passed

    void move_to(RowProducer::NextSet& next, RowShape& shape) {
        columns = std::move(next.columns);
        set_index = next.set_index;
        shape.converter.reset();  // made again for the new columns
    }
};

// (set_index, rows); consumes `rows`. Null with a Python error set.
Ref proc_item(std::uint64_t set_index, Ref rows) {
    if (!rows) return {};
    Ref index = Ref::steal(PyLong_FromUnsignedLongLong(set_index));
    if (!index) return {};
    return Ref::steal(PyTuple_Pack(2, index.get(), rows.get()));
}

const char* const kOutParamsTooEarly =
    "call_proc_stream: out_params solo disponible tras agotar el stream (drenar todos los result sets)";

// The getters both procedure streams have; PlaceOf finds a stream's place
// and its row shape.
template <std::pair<ProcPlace*, RowShape*> (*PlaceOf)(PyObject*)>
struct ProcGetters {
    static PyObject* columns(PyObject* self, void*) {
        return guarded([&]() -> PyObject* { return column_names(PlaceOf(self).first->columns).release(); });
    }
    static PyObject* set_index(PyObject* self, void*) {
        return guarded([&]() -> PyObject* { return PyLong_FromUnsignedLongLong(PlaceOf(self).first->set_index); });
    }
    static PyObject* out_params(PyObject* self, void*) {
        return guarded([&]() -> PyObject* {
            auto [place, shape] = PlaceOf(self);
            if (!place->out_values) return raise(CoreError::interface(kOutParamsTooEarly));
            return out_params_to_pydict(place->params, *place->out_values,
                                        ConvertOptions{shape->strip_char_padding, shape->decimal_mode})
                .release();
        });
    }
};

// ---- BatchStream ---------------------------------------------------------

// The state of one asynchronous stream. Apart from the producer (safe from
// any thread) it is read and written with the interpreter lock held only.
struct AsyncStream {
    AsyncStream(std::shared_ptr<RowProducer> p, const vantorel::EngineOptions& options)
        : producer(std::move(p)), shape(options), query_timeout(options.query_timeout) {}

    std::shared_ptr<RowProducer> producer;
    RowShape shape;
    std::uint32_t query_timeout;  // seconds an __anext__ waits for a batch; 0 = no limit
    std::shared_ptr<Call> waiter;  // the __anext__ still waiting, if any
    SharedRef timer;               // its query_timeout timer (a loop handle)
    bool ended = false;            // the end was handed out
    bool stopped = false;          // cancel() or aclose()
    // A procedure's stream; its place is taken up when the first __anext__
    // is served, until then it reads as no columns and set 0.
    std::optional<ProcPlace> proc;
    bool placed = false;

    const char* owner() const noexcept { return proc ? "call_proc_stream" : "stream_batches"; }

    // Outcomes handed out and not taken, oldest first: served before the
    // producer's next item.
    struct Carried {
        SharedRef outcome;
        bool failed;
    };
    std::deque<Carried> carried;

    // Lock held: drops the waiter and its timer.
    void clear_waiter() {
        waiter.reset();
        if (Ref handle = timer.take()) {
            Ref cancelled = Ref::steal(PyObject_CallMethod(handle.get(), "cancel", nullptr));
            if (!cancelled) PyErr_WriteUnraisable(handle.get());
        }
    }
};

void serve(const std::shared_ptr<AsyncStream>& stream);

// The query_timeout timer of one waiter: on the loop's thread, lock held.
struct TimerBox {
    std::weak_ptr<AsyncStream> stream;
    std::weak_ptr<Call> call;
};

PyObject* on_timeout(PyObject* capsule, PyObject*) {
    auto* box = static_cast<TimerBox*>(PyCapsule_GetPointer(capsule, nullptr));
    if (box == nullptr) return nullptr;
    auto stream = box->stream.lock();
    auto call = box->call.lock();
    if (!stream || !call || stream->waiter != call) Py_RETURN_NONE;
    (void)stream->timer.take();  // it has fired: nothing to cancel
    stream->clear_waiter();
    // The batch, when it comes, stays for the next __anext__.
    call->reject(CoreError::interface(std::string(stream->owner()) + ": timeout de " +
                                      std::to_string(stream->query_timeout) + "s esperando el lote"));
    Py_RETURN_NONE;
}

PyMethodDef g_timeout_def = {"_on_timeout", on_timeout, METH_NOARGS, nullptr};

void free_timer(PyObject* capsule) { delete static_cast<TimerBox*>(PyCapsule_GetPointer(capsule, nullptr)); }

void arm_timer(const std::shared_ptr<AsyncStream>& stream, const std::shared_ptr<Call>& call) {
    if (stream->query_timeout == 0 || stream->timer.get() != nullptr) return;
    Ref capsule = Ref::steal(PyCapsule_New(new TimerBox{stream, call}, nullptr, free_timer));
    Ref callback = capsule ? Ref::steal(PyCFunction_New(&g_timeout_def, capsule.get())) : Ref();
    Ref delay = Ref::steal(PyLong_FromUnsignedLong(stream->query_timeout));
    Ref handle = callback && delay ? Ref::steal(PyObject_CallMethod(call->loop(), "call_later", "OO", delay.get(),
                                                                     callback.get()))
                                   : Ref();
    if (!handle) {
        // Without its timer the wait has no limit; the future still completes.
        PyErr_WriteUnraisable(call->future());
        return;
    }
    stream->timer = SharedRef(std::move(handle));
}

// What comes back when the coroutine awaiting a handed-out outcome is
// interrupted before it takes it.
Unclaimed take_back(const std::shared_ptr<AsyncStream>& stream) {
    return [weak = std::weak_ptr<AsyncStream>(stream)](Ref outcome, bool failed) {
        auto s = weak.lock();
        if (!s || s->stopped) return;
        // Raised afresh, not with the interrupted coroutine's frames.
        if (failed && PyException_SetTraceback(outcome.get(), Py_None) < 0) PyErr_Clear();
        s->carried.push_back({SharedRef(std::move(outcome)), failed});
        // An __anext__ that already waits for the producer is served now.
        if (s->waiter && !s->waiter->settled()) {
            (void)s->waiter->soon([weak](Call&) {
                if (auto again = weak.lock()) serve(again);
            });
        }
    };
}

// Lock held: an item taken from the producer (or taken back) goes to the
// waiter's future. A null outcome is a failure pending as the Python error.
void hand_out(const std::shared_ptr<AsyncStream>& stream, Call& call, Ref outcome, bool failed) {
    if (!outcome) {
        outcome = fetch_exception();
        failed = true;
    }
    // Without its hook the outcome is still delivered, it just cannot come back.
    if (!on_unclaimed(call.future(), take_back(stream))) PyErr_WriteUnraisable(call.future());
    if (failed) return call.reject(std::move(outcome));
    call.resolve(std::move(outcome));
}

// Lock held, on the waiter's loop thread: hands the waiter the next item if
// there is one, otherwise asks the producer to call back when there is.
void serve(const std::shared_ptr<AsyncStream>& stream) {
    std::shared_ptr<Call> call = stream->waiter;
    if (!call) return;
    if (call->settled()) return stream->clear_waiter();  // cancelled meanwhile: it takes nothing
    if (stream->stopped) stream->carried.clear();
    if (!stream->carried.empty()) {
        AsyncStream::Carried item = std::move(stream->carried.front());
        stream->carried.pop_front();
        stream->clear_waiter();
        return hand_out(stream, *call, item.outcome.take(), item.failed);
    }
    ProcPlace* proc = stream->proc ? &*stream->proc : nullptr;
    if (proc && !stream->placed) {
        proc->columns = stream->producer->columns();
        proc->set_index = stream->producer->first_set_index();
        stream->placed = true;
    }
    // After cancel() or aclose() only the end comes, once the statement and
    // the connection have been dealt with. A move to the next result set is
    // taken in passing.
    std::optional<RowProducer::Item> item;
    for (;;) {
        item = stream->producer->take_or_listen([weak = std::weak_ptr<AsyncStream>(stream), call] {
            call->post([weak](Call&) {
                if (auto s = weak.lock()) serve(s);
            });
        });
        if (!item) {
            if (!stream->stopped) arm_timer(stream, call);
            return;
        }
        auto* next = std::get_if<RowProducer::NextSet>(&*item);
        if (!next) break;
        if (proc) proc->move_to(*next, stream->shape);
    }
    stream->clear_waiter();
    if (auto* rows = std::get_if<Batch>(&*item)) {
        Ref list = stream->shape.convert(proc ? proc->columns : stream->producer->columns(), *rows);
        stream->producer->recycle(std::move(*rows));
        if (proc) list = proc_item(proc->set_index, std::move(list));
        return hand_out(stream, *call, std::move(list), false);
    }
    if (auto* error = std::get_if<CoreError>(&*item)) {
        return hand_out(stream, *call, to_py_err(*error).instance(), true);  // the stream goes on
    }
    auto& end = std::get<RowProducer::End>(*item);
    if (proc && end.out_values) proc->out_values = std::move(end.out_values);
    stream->ended = true;
    call->reject(stop_async_iteration());
}

struct BatchStreamObject {
    PyObject_HEAD
    std::shared_ptr<AsyncStream> stream;
};

PyObject* g_stream_type = nullptr;  // created once per process

std::shared_ptr<AsyncStream>& stream_of(PyObject* self) { return reinterpret_cast<BatchStreamObject*>(self)->stream; }

Ref wrap_stream(std::shared_ptr<RowProducer> producer, const vantorel::EngineOptions& options) {
    auto* type = reinterpret_cast<PyTypeObject*>(g_stream_type);
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) return {};
    new (&stream_of(object.get())) std::shared_ptr<AsyncStream>(std::make_shared<AsyncStream>(std::move(producer), options));
    return object;
}

void stream_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::shared_ptr<AsyncStream>& stream = stream_of(self);
    // An unfinished stream is cancelled: its statement may still be running.
    // The producer's job does the ODBC work; nothing here waits.
    if (stream) stream->producer->cancel();
    stream.~shared_ptr<AsyncStream>();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* stream_columns(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return column_names(stream_of(self)->producer->columns()).release(); });
}

PyObject* stream_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_anext(PyObject* self) {
    return guarded([&]() -> PyObject* {
        std::shared_ptr<AsyncStream> stream = stream_of(self);
        if (!producer_usable(*stream->producer)) return nullptr;
        if (stream->ended || stream->stopped) return failed_future(PyExc_StopAsyncIteration);
        // Another __anext__ that still waits has the stream; one whose future
        // is done (cancelled a moment ago) has not.
        if (stream->waiter && !stream->waiter->settled()) return failed_future(PyExc_StopAsyncIteration);
        std::shared_ptr<Call> call = Call::create(false, new_batch_future);
        if (!call) return nullptr;
        stream->clear_waiter();
        stream->waiter = call;
        // Served on the loop's next turn, never here: a caller that cancels
        // the future at once (or hands it to wait_for) takes no batch.
        const bool scheduled = call->soon([weak = std::weak_ptr<AsyncStream>(stream)](Call&) {
            if (auto s = weak.lock()) serve(s);
        });
        if (!scheduled) {
            stream->clear_waiter();
            return nullptr;
        }
        return Py_NewRef(call->future());
    });
}

PyObject* stream_cancel(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::shared_ptr<AsyncStream>& stream = stream_of(self);
        stream->stopped = true;
        // The producer wakes a waiting __anext__, which then ends.
        stream->producer->cancel();
        Py_RETURN_NONE;
    });
}

PyObject* close_stream(PyObject* self) {
    std::shared_ptr<AsyncStream>& stream = stream_of(self);
    stream->stopped = true;
    stream->producer->close();
    return completed_future(Py_None);
}

PyObject* stream_aclose(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return close_stream(self); });
}

PyObject* stream_aenter(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return completed_future(self); });
}

PyObject* stream_aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
        PyObject *a = nullptr, *b = nullptr, *c = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__aexit__", const_cast<char**>(kwlist), &a, &b, &c))
            return nullptr;
        return close_stream(self);
    });
}

PyMethodDef g_stream_methods[] = {
    {"cancel", stream_cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
    {"aclose", stream_aclose, METH_NOARGS, "aclose($self)\n--\n\n"},
    {"__aenter__", stream_aenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", VANTOREL_KW(stream_aexit), METH_VARARGS | METH_KEYWORDS,
     "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_stream_getset[] = {
    {"columns", stream_columns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_methods, g_stream_methods},
    {Py_tp_getset, g_stream_getset},
    {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec g_stream_spec = {"vantorel.BatchStream", sizeof(BatchStreamObject), 0, Py_TPFLAGS_DEFAULT,
                             g_stream_slots};

// ---- ProcStream: the same object over a procedure's producer ---------------

PyObject* g_proc_stream_type = nullptr;  // created once per process

std::pair<ProcPlace*, RowShape*> async_place(PyObject* self) {
    AsyncStream& stream = *stream_of(self);
    return {&*stream.proc, &stream.shape};
}

PyGetSetDef g_proc_stream_getset[] = {
    {"columns", ProcGetters<async_place>::columns, nullptr, "Columnas del result set actual.", nullptr},
    {"set_index", ProcGetters<async_place>::set_index, nullptr,
     "Indice (0-based) del result set actual entre los entregados.", nullptr},
    {"out_params", ProcGetters<async_place>::out_params, nullptr,
     "OUT/INOUT del procedimiento. Solo disponible tras agotar el stream;\nsi no, levanta `InterfaceError` (nunca "
     "parcial).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_proc_stream_methods[] = {
    {"cancel", stream_cancel, METH_NOARGS,
     "cancel($self)\n--\n\nCancela el stream ya: pide un `SQLCancel` real sobre el statement en cuanto\n"
     "termina la lectura en curso, y consume la conexion (se cierra, nunca\nvuelve al pool). El siguiente "
     "`__anext__` termina la iteracion."},
    {"aclose", stream_aclose, METH_NOARGS,
     "aclose($self)\n--\n\nCorta el stream ya: aborta la tarea (no busca un `SQLCancel` ordenado\n-- para eso "
     "esta `cancel()`) y cierra el canal si no esta en uso."},
    {"__aenter__", stream_aenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", VANTOREL_KW(stream_aexit), METH_VARARGS | METH_KEYWORDS,
     "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_proc_stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_methods, g_proc_stream_methods},
    {Py_tp_getset, g_proc_stream_getset},
    {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec g_proc_stream_spec = {"vantorel.ProcStream", sizeof(BatchStreamObject), 0, Py_TPFLAGS_DEFAULT,
                                  g_proc_stream_slots};

// ---- BlockingBatchStream -------------------------------------------------

struct BlockingStream {
    BlockingStream(std::shared_ptr<RowProducer> p, std::uint64_t size, const vantorel::EngineOptions& options)
        : producer(std::move(p)), batch_size(size), shape(options) {}

    std::shared_ptr<RowProducer> producer;  // fetches only what __next__ asks for
    std::uint64_t batch_size;
    RowShape shape;
    bool done = false;
    // A __next__ or close() runs (it lets go of the lock while it waits):
    // another thread's call is refused rather than mixed into it.
    bool busy = false;
    // A procedure's stream.
    std::optional<ProcPlace> proc;
    // A move to the next result set, or the end, met after the last batch's
    // rows: taken up by the next __next__, so that until then the stream
    // still reads as being on the set it last handed rows of.
    std::optional<RowProducer::Item> pending;
};

// The stream for the length of a __next__ or close(). False with the
// RuntimeError set when another thread's call holds it.
class Borrow {
public:
    explicit Borrow(BlockingStream& stream) : stream_(stream) {
        if (stream_.busy) {
            PyErr_SetString(PyExc_RuntimeError, "el stream ya se esta usando en otro hilo");
            return;
        }
        stream_.busy = owned_ = true;
    }
    ~Borrow() {
        if (owned_) stream_.busy = false;
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    explicit operator bool() const noexcept { return owned_; }

private:
    BlockingStream& stream_;
    bool owned_ = false;
};

struct BlockingStreamObject {
    PyObject_HEAD
    std::optional<BlockingStream> stream;
};

PyObject* g_blocking_type = nullptr;  // created once per process

std::optional<BlockingStream>& blocking_of(PyObject* self) {
    return reinterpret_cast<BlockingStreamObject*>(self)->stream;
}

void blocking_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::optional<BlockingStream>& stream = blocking_of(self);
    // Dropped before the end: the statement is freed and the connection
    // returns to the pool, on the blocking pool; no cancel.
    if (stream) stream->producer->close();
    stream.~optional<BlockingStream>();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* blocking_columns(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return column_names(blocking_of(self)->producer->columns()).release(); });
}

PyObject* blocking_iter(PyObject* self) { return Py_NewRef(self); }

// One batch: its chunks are converted while the next ones are fetched. As
// in the fetch methods, a conversion failure waits for the batch's fetch to
// end, and a fetch error met meanwhile is the one raised; a fetch error
// ends the stream. NULL without an exception set is the end of iteration.
PyObject* batch_next(BlockingStream& stream) {
    RowProducer& producer = *stream.producer;
    if (stream.batch_size == 0) {
        stream.done = true;
        producer.close();
        return nullptr;
    }
    producer.request(stream.batch_size);
    Ref rows = Ref::steal(PyList_New(0));
    if (!rows) return nullptr;
    Ref conversion_error;
    std::uint64_t received = 0;
    while (received < stream.batch_size) {
        RowProducer::Item item = without_gil([&] { return producer.wait_take(); });
        if (auto* chunk = std::get_if<Batch>(&item)) {
            received += chunk->size();
            if (!conversion_error) {
                Ref converted = stream.shape.convert(producer.columns(), *chunk);
                if (!converted || PyList_SetSlice(rows.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, converted.get()) < 0)
                    conversion_error = fetch_exception();
            }
            producer.recycle(std::move(*chunk));
            continue;
        }
        if (auto* error = std::get_if<CoreError>(&item)) {
            stream.done = true;
            producer.close();
            return raise(*error);
        }
        stream.done = true;  // the end
        break;
    }
    if (conversion_error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(conversion_error.get())), conversion_error.get());
        return nullptr;
    }
    if (PyList_GET_SIZE(rows.get()) == 0) return nullptr;
    return rows.release();
}

// Lock held: the stream takes up a move the producer announced. True when
// it was the end.
bool take_up(BlockingStream& stream, RowProducer::Item& item) {
    if (auto* next = std::get_if<RowProducer::NextSet>(&item)) {
        stream.proc->move_to(*next, stream.shape);
        return false;
    }
    auto& end = std::get<RowProducer::End>(item);
    if (end.out_values) stream.proc->out_values = std::move(end.out_values);
    stream.done = true;
    return true;
}

// One batch of a procedure's stream: the rows of one result set, at most
// the batch size, with the set's number. Result sets without rows are
// passed over. Errors as in batch_next.
PyObject* proc_next(BlockingStream& stream) {
    RowProducer& producer = *stream.producer;
    if (stream.pending) {
        RowProducer::Item moved = std::move(*stream.pending);
        stream.pending.reset();
        if (take_up(stream, moved)) return nullptr;
    }
    ProcPlace& proc = *stream.proc;
    producer.request(stream.batch_size);
    Ref rows = Ref::steal(PyList_New(0));
    if (!rows) return nullptr;
    Ref conversion_error;
    std::uint64_t received = 0;
    while (received < stream.batch_size) {
        RowProducer::Item item = without_gil([&] { return producer.wait_take(); });
        if (auto* chunk = std::get_if<Batch>(&item)) {
            received += chunk->size();
            if (!conversion_error) {
                Ref converted = stream.shape.convert(proc.columns, *chunk);
                if (!converted || PyList_SetSlice(rows.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, converted.get()) < 0)
                    conversion_error = fetch_exception();
            }
            producer.recycle(std::move(*chunk));
            continue;
        }
        if (auto* error = std::get_if<CoreError>(&item)) {
            stream.done = true;
            producer.close();
            return raise(*error);
        }
        if (received > 0) {
            stream.pending.emplace(std::move(item));
            break;
        }
        if (take_up(stream, item)) return nullptr;
        // The producer asks anew at each result set.
        producer.request(stream.batch_size);
    }
    if (conversion_error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(conversion_error.get())), conversion_error.get());
        return nullptr;
    }
    return proc_item(proc.set_index, std::move(rows)).release();
}

PyObject* blocking_next(PyObject* self) {
    return guarded([&]() -> PyObject* {
        BlockingStream& stream = *blocking_of(self);
        Borrow borrowed(stream);
        if (!borrowed) return nullptr;
        if (stream.done) return nullptr;
        if (!accepting_work() || !producer_usable(*stream.producer)) return nullptr;
        return stream.proc ? proc_next(stream) : batch_next(stream);
    });
}

PyGetSetDef g_blocking_getset[] = {
    {"columns", blocking_columns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_blocking_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_blocking_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(blocking_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_methods, g_blocking_methods},
    {Py_tp_getset, g_blocking_getset},
    {Py_tp_iter, reinterpret_cast<void*>(blocking_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(blocking_next)},
    {Py_tp_doc, const_cast<char*>(
                    "Iterador sincrono por lotes sobre el mismo cursor que el stream asincrono; cada __next__ "
                    "bloquea al llamador mientras lee un lote, asi la memoria queda acotada a un lote.")},
    {0, nullptr},
};

PyType_Spec g_blocking_spec = {"vantorel.BlockingBatchStream", sizeof(BlockingStreamObject), 0, Py_TPFLAGS_DEFAULT,
                               g_blocking_slots};

// ---- BlockingProcStream ----------------------------------------------------

PyObject* g_blocking_proc_type = nullptr;  // created once per process

std::pair<ProcPlace*, RowShape*> blocking_place(PyObject* self) {
    BlockingStream& stream = *blocking_of(self);
    return {&*stream.proc, &stream.shape};
}

PyObject* blocking_proc_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        BlockingStream& stream = *blocking_of(self);
        Borrow borrowed(stream);
        if (!borrowed) return nullptr;
        if (!stream.done) {
            stream.done = true;
            stream.pending.reset();
            // The statement is freed and the connection returned on the
            // blocking pool; nothing here waits.
            stream.producer->close();
        }
        Py_RETURN_NONE;
    });
}

PyGetSetDef g_blocking_proc_getset[] = {
    {"columns", ProcGetters<blocking_place>::columns, nullptr, "Columnas del result set actual.", nullptr},
    {"set_index", ProcGetters<blocking_place>::set_index, nullptr,
     "Indice (0-based) del result set actual entre los entregados.", nullptr},
    {"out_params", ProcGetters<blocking_place>::out_params, nullptr,
     "OUT/INOUT del procedimiento. Solo tras agotar; si no, `InterfaceError`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_blocking_proc_methods[] = {
    {"close", blocking_proc_close, METH_NOARGS,
     "close($self)\n--\n\nCierra el stream sin agotar: libera el statement y devuelve la\nconexion al pool. "
     "`out_params` queda no disponible (estricto)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_blocking_proc_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(blocking_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_methods, g_blocking_proc_methods},
    {Py_tp_getset, g_blocking_proc_getset},
    {Py_tp_iter, reinterpret_cast<void*>(blocking_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(blocking_next)},
    {Py_tp_doc, const_cast<char*>(
                    "Iterador sincrono por lotes sobre un `CALL` multi-result-set. Itera\n`(set_index, list[Row])`; "
                    "los sets vacios se saltan. `out_params` estricto\ntras agotar. RAM acotada a un lote (el cursor "
                    "nunca materializa todo).")},
    {0, nullptr},
};

PyType_Spec g_blocking_proc_spec = {"vantorel.BlockingProcStream", sizeof(BlockingStreamObject), 0,
                                    Py_TPFLAGS_DEFAULT, g_blocking_proc_slots};

}  // namespace

PyObject* make_batch_stream_type() {
    return Py_XNewRef(cached_type(g_stream_type, &g_stream_spec, "BatchStream"));
}

PyObject* make_blocking_batch_stream_type() {
    return Py_XNewRef(cached_type(g_blocking_type, &g_blocking_spec, "BlockingBatchStream"));
}

PyObject* make_proc_stream_type() {
    return Py_XNewRef(cached_type(g_proc_stream_type, &g_proc_stream_spec, "ProcStream"));
}

PyObject* make_blocking_proc_stream_type() {
    return Py_XNewRef(cached_type(g_blocking_proc_type, &g_blocking_proc_spec, "BlockingProcStream"));
}

Ref wrap_proc_stream(std::shared_ptr<RowProducer> producer, const vantorel::EngineOptions& options,
                     std::vector<ProcParam> params) {
    if (g_proc_stream_type == nullptr && !Ref::steal(make_proc_stream_type())) {
        producer->close();
        return {};
    }
    auto* type = reinterpret_cast<PyTypeObject*>(g_proc_stream_type);
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) {
        producer->close();
        return {};
    }
    auto stream = std::make_shared<AsyncStream>(std::move(producer), options);
    stream->proc.emplace(std::move(params));
    new (&stream_of(object.get())) std::shared_ptr<AsyncStream>(std::move(stream));
    return object;
}

Ref wrap_blocking_proc_stream(std::shared_ptr<RowProducer> producer, std::uint64_t batch_size,
                              const vantorel::EngineOptions& options, std::vector<ProcParam> params) {
    if (g_blocking_proc_type == nullptr && !Ref::steal(make_blocking_proc_stream_type())) {
        producer->close();
        return {};
    }
    auto* type = reinterpret_cast<PyTypeObject*>(g_blocking_proc_type);
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) {
        producer->close();
        return {};
    }
    std::optional<BlockingStream>& stream = blocking_of(object.get());
    new (&stream) std::optional<BlockingStream>(std::in_place, std::move(producer), batch_size, options);
    stream->proc.emplace(std::move(params));
    // From the start the stream reads as being on its first result set.
    stream->proc->columns = stream->producer->columns();
    stream->proc->set_index = stream->producer->first_set_index();
    return object;
}

PyObject* open_batch_stream(const EngineState& state, PyObject* args, PyObject* kwargs, const char* format) {
    return guarded([&]() -> PyObject* {
        std::u16string sql;
        PyObject* params_obj = nullptr;
        std::uint64_t batch_size = 0;
        Params params;
        if (!parse_stream_args(args, kwargs, format, state.options, sql, params_obj, batch_size)) return nullptr;
        if (!params_from_python(params_obj, params)) return nullptr;
        if (!ready(state)) return nullptr;
        if (g_stream_type == nullptr) {
            Ref type = Ref::steal(make_batch_stream_type());
            if (!type) return nullptr;
        }
        rt::Runtime* runtime = process_runtime();
        if (runtime == nullptr) return nullptr;
        // A fetch error is handed out in its place, and the stream goes on.
        const RowProducer::Shape shape{batch_size, static_cast<std::size_t>(state.options.prefetch_batches), false,
                                       false};
        auto body = ops::open_rows(state.engine, std::move(sql), std::move(params), runtime->blocking_pool(), shape);
        return start_call<std::shared_ptr<RowProducer>>(
            std::move(body),
            [options = state.options](std::shared_ptr<RowProducer>& producer) {
                return wrap_stream(std::move(producer), options);
            },
            // Opened for a future that no longer waits: nobody reads it.
            [](std::shared_ptr<RowProducer>&& producer) { producer->close(); });
    });
}

PyObject* open_blocking_batch_stream(const EngineState& state, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::u16string sql;
        PyObject* params_obj = nullptr;
        std::uint64_t batch_size = 0;
        Params params;
        if (!parse_stream_args(args, kwargs, "O!|OO:stream", state.options, sql, params_obj, batch_size))
            return nullptr;
        if (!check_no_running_loop()) return nullptr;
        if (!params_from_python(params_obj, params)) return nullptr;
        if (!ready(state)) return nullptr;
        if (g_blocking_type == nullptr) {
            Ref type = Ref::steal(make_blocking_batch_stream_type());
            if (!type) return nullptr;
        }
        const RowProducer::Shape shape{std::min(batch_size, kBlockingChunkRows), 3, true, true};
        // The stream keeps the engine's blocking pool (not its runtime): it
        // goes on fetching after the BlockingEngine object is gone.
        return run_blocking_call<std::shared_ptr<RowProducer>>(
            *state.runtime,
            ops::open_rows(state.engine, std::move(sql), std::move(params), state.runtime->blocking_pool(), shape),
            [&](std::shared_ptr<RowProducer>& producer) -> Ref {
                auto* type = reinterpret_cast<PyTypeObject*>(g_blocking_type);
                Ref object = Ref::steal(type->tp_alloc(type, 0));
                if (!object) {
                    producer->close();
                    return {};
                }
                new (&blocking_of(object.get())) std::optional<BlockingStream>(std::in_place, std::move(producer),
                                                                                batch_size, state.options);
                return object;
            });
    });
}

}  // namespace vantorel::py
