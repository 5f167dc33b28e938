// BlockingEngine: the asynchronous engine's bodies, driven to completion on
// the calling thread with the interpreter lock released, on a runtime that
// belongs to this engine alone.
#include "core/operations.h"
#include "py/call.h"
#include "py/lifecycle.h"
#include "py/config.h"
#include "py/convert.h"
#include "py/engines.h"
#include "py/bulk.h"
#include "py/errors.h"
#include "py/proc.h"
#include "py/sync.h"
#include "py/stream.h"

namespace vantorel::py {

namespace {

// The Python object behind BlockingEngine. tp_alloc only hands back memory, so `state` is built
// with placement new in connect_with and destroyed by hand in blocking_dealloc; no C++ constructor
// or destructor runs on its own.
struct BlockingEngineObject {
    PyObject_HEAD
    EngineState state;
};

// Filled by cached_type on the first make_blocking_engine_type call. connect_with casts it without
// a null check, because connect and from_env are reached only through this type's own method
// table.
PyObject* g_type = nullptr;  // created once per process

BlockingEngineObject* self_of(PyObject* self) { return reinterpret_cast<BlockingEngineObject*>(self); }

// Teardown runs in a fixed order. The engine is released first, while the runtime it was opened on
// still exists. Then the runtime is reset. Only then is the EngineState destroyed and the memory
// freed.
void blocking_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    EngineState& state = self_of(self)->state;
    release_engine(state.engine);
    // Shutting the runtime down joins its threads: without the lock, as a
    // habit (none of them takes it).
    without_gil([&] { state.runtime.reset(); });
    // Explicit destructor call, matching the placement new in connect_with.
    state.~EngineState();
    type->tp_free(self);
    // An instance of a heap type made from a spec holds a reference to its type, so that reference
    // is dropped last, after tp_free no longer needs `type`.
    Py_DECREF(type);
}

// Every failure returns null with a Python error set. The first check is accepting_work, before
// any runtime is built. A runtime that was built but never moved into a state is destroyed along
// with `runtime`.
PyObject* connect_with(SecretString dsn, vantorel::EngineOptions options) {
    if (!accepting_work()) return nullptr;
    auto runtime = rt::Runtime::create(1);
    if (!runtime) {
        return raise(CoreError::config("no se pudo construir el runtime del BlockingEngine: " + runtime.error()));
    }
    auto* type = reinterpret_cast<PyTypeObject*>(g_type);
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) return nullptr;
    // The state exists before run_blocking_call, with a null engine. If opening fails, dropping
    // `object` runs blocking_dealloc on a fully constructed EngineState whose engine is still
    // null.
    new (&self_of(object.get())->state) EngineState{nullptr, options, *runtime};
    EngineState& state = self_of(object.get())->state;
    // The callback moves the opened engine into the state and returns None only to signal success.
    // That None is dropped at once, and the caller gets the engine object instead.
    PyObject* done = run_blocking_call<std::shared_ptr<Engine>>(
        *state.runtime, ops::open_engine(std::move(dsn), options), [&](std::shared_ptr<Engine>& engine) {
            state.engine = std::move(engine);
            return Ref::borrow(Py_None);
        });
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
    return object.release();
}

// The format takes the credentials object, type-checked by parse_connect_args, plus optional
// options. Unlike from_env and the query methods, no running-loop guard is passed here.
PyObject* blocking_connect(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        SecretString dsn;
        vantorel::EngineOptions options;
        if (!parse_connect_args(args, kwargs, "O!|O:connect", dsn, options)) return nullptr;
        return connect_with(std::move(dsn), std::move(options));
    });
}

// from_env hands check_no_running_loop to the parser, so a call made inside a running event loop
// is refused during argument parsing.
PyObject* blocking_from_env(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        SecretString dsn;
        vantorel::EngineOptions options;
        if (!parse_from_env_args(args, kwargs, "O|OO:from_env", dsn, options, check_no_running_loop))
            return nullptr;
        return connect_with(std::move(dsn), std::move(options));
    });
}

// Only the engine is closed here. The runtime stays alive until blocking_dealloc, and later calls
// on a closed engine are left to ready() and the engine itself.
PyObject* blocking_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        close_engine(self_of(self)->state.engine);
        Py_RETURN_NONE;
    });
}

// Arguments, then the running-loop guard, then the parameters: the guard
// must refuse before any conversion runs.
bool prepare(PyObject* args, PyObject* kwargs, const char* format, std::u16string& sql, Params& params) {
    PyObject* params_obj = nullptr;
    if (!parse_sql_params(args, kwargs, format, sql, params_obj)) return false;
    if (!check_no_running_loop()) return false;
    return params_from_python(params_obj, params);
}

// ready(state) is checked only after prepare. Argument errors are therefore reported even on a
// closed engine. The affected-row count comes back as a Python int.
PyObject* blocking_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::u16string sql;
        Params params;
        if (!prepare(args, kwargs, "O!|O:execute", sql, params)) return nullptr;
        EngineState& state = self_of(self)->state;
        if (!ready(state)) return nullptr;
        return run_blocking_call<std::int64_t>(
            *state.runtime, ops::execute(state.engine, std::move(sql), std::move(params)),
            [](std::int64_t& count) { return Ref::steal(PyLong_FromLongLong(count)); });
    });
}

// kFormats is indexed by static_cast<int>(Shape), so its order must follow FetchShape's values.
// The name after the colon is the one argument errors report.
template <FetchShape Shape>
PyObject* blocking_fetch(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kFormats[] = {"O!|O:fetch_all", "O!|O:fetch_one", "O!|O:fetch_value",
                                               "O!|O:fetch_column"};
    return guarded([&]() -> PyObject* {
        std::u16string sql;
        Params params;
        if (!prepare(args, kwargs, kFormats[static_cast<int>(Shape)], sql, params)) return nullptr;
        // No ready() call appears here, unlike execute. The state, SQL and params go straight to
        // fetch_on_this_thread.
        return fetch_on_this_thread(self_of(self)->state, std::move(sql), std::move(params), Shape);
    });
}

// Keyword methods take three arguments, but PyMethodDef stores a two-argument PyCFunction. The
// cast goes through void*, and METH_KEYWORDS makes Python call them with kwargs.
#define VANTOREL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))

// Each docstring starts with "signature\n--\n\n", which Python turns into __text_signature__ for
// introspection. The lambdas use unary + to decay into plain function pointers for the cast.
PyMethodDef g_methods[] = {
    {"connect", VANTOREL_KW(blocking_connect), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "connect(credentials, options=None)\n--\n\n"},
    {"from_env", VANTOREL_KW(blocking_from_env), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_env(client_code, environment=None, options=None)\n--\n\n"},
    {"close", blocking_close, METH_NOARGS, "close($self)\n--\n\nCierra el pool. Idempotente."},
    {"execute", VANTOREL_KW(blocking_execute), METH_VARARGS | METH_KEYWORDS,
     "execute($self, sql, params=None)\n--\n\n"},
    {"fetch_all", VANTOREL_KW(blocking_fetch<FetchShape::All>), METH_VARARGS | METH_KEYWORDS,
     "fetch_all($self, sql, params=None)\n--\n\n"},
    {"fetch_one", VANTOREL_KW(blocking_fetch<FetchShape::One>), METH_VARARGS | METH_KEYWORDS,
     "fetch_one($self, sql, params=None)\n--\n\n"},
    {"fetch_value", VANTOREL_KW(blocking_fetch<FetchShape::Value>), METH_VARARGS | METH_KEYWORDS,
     "fetch_value($self, sql, params=None)\n--\n\n"},
    {"fetch_column", VANTOREL_KW(blocking_fetch<FetchShape::Column>), METH_VARARGS | METH_KEYWORDS,
     "fetch_column($self, sql, params=None)\n--\n\n"},
    {"stream", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return open_blocking_batch_stream(self_of(self)->state, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS, "stream($self, sql, params=None, batch_size=None)\n--\n\n"},
    {"executebatch", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return bulk_here(self_of(self)->state, BulkMethod::ExecuteBatch, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "executebatch($self, sql, rows, *, max_workers=None)\n--\n\n"},
    {"batch_execute", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return bulk_here(self_of(self)->state, BulkMethod::BatchExecute, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "batch_execute($self, sql, rows, *, max_workers=None, fail_fast=False)\n--\n\n"},
    {"parallel_execute", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return bulk_here(self_of(self)->state, BulkMethod::ParallelExecute, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "parallel_execute($self, tasks, *, max_workers=None, fail_fast=False)\n--\n\n"},
    {"call_proc", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return call_proc_here(self_of(self)->state, ProcMethod::CallProc, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS, "call_proc($self, schema, proc, params=None)\n--\n\n"},
    {"call_proc_args", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return call_proc_here(self_of(self)->state, ProcMethod::CallProcArgs, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "call_proc_args($self, schema, proc, params=None)\n--\n\nVariante POSICIONAL de `call_proc` (secuencia en "
     "orden ordinal, sin\nnombres). Valida cada valor contra el tipo/largo declarado del parametro\ny levanta "
     "`ProcValidationError` si hay fallos. Ver `Db2iEngine`."},
    {"call_proc_stream", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return call_proc_here(self_of(self)->state, ProcMethod::CallProcStream, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "call_proc_stream($self, schema, proc, params=None, batch_size=None)\n--\n\nStreaming sync de un `CALL` "
     "con params por NOMBRE: devuelve un\n`BlockingProcStream` iterable de `(set_index, list[Row])` por lotes.\n"
     "Los OUT/INOUT quedan en `stream.out_params` tras agotar."},
    {"call_proc_args_stream", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return call_proc_here(self_of(self)->state, ProcMethod::CallProcArgsStream, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "call_proc_args_stream($self, schema, proc, params=None, batch_size=None)\n--\n\nStreaming sync de un "
     "`CALL` POSICIONAL: devuelve un\n`BlockingProcStream` de `(set_index, list[Row])`. Valida eager\n"
     "(`ProcValidationError` en el call); OUT en `out_params` tras agotar."},
    {"table_sync", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         // The extra function lets table_sync_of read the EngineState of another object, such as a
         // BlockingEngine passed as `source`, through this file's self_of.
         return table_sync_of(self, self_of(self)->state, args, kwargs,
                              +[](PyObject* other) -> const EngineState& { return self_of(other)->state; });
     }),
     METH_VARARGS | METH_KEYWORDS,
     "table_sync($self, source=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// no_constructor_new blocks calling the type directly, so instances come only from connect and
// from_env.
PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(blocking_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// Only Py_TPFLAGS_DEFAULT is set, without Py_TPFLAGS_BASETYPE, so Python code cannot subclass
// BlockingEngine.
PyType_Spec g_spec = {"vantorel.BlockingEngine", sizeof(BlockingEngineObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

// Returns a new reference to the cached type, or null with an error set if creating it failed;
// Py_XNewRef lets the null through.
PyObject* make_blocking_engine_type() {
    return Py_XNewRef(cached_type(g_type, &g_spec, "BlockingEngine"));
}

}  // namespace vantorel::py
