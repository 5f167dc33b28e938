// Db2iEngine: every database method returns an asyncio future; the work
// runs on the process-wide runtime and never blocks the event loop.
#include "core/operations.h"
#include "py/call.h"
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

// tp_alloc yields raw memory, so `state` is constructed in place by wrap_engine and destroyed
// explicitly by engine_dealloc.
struct Db2iEngineObject {
    PyObject_HEAD
    EngineState state;
};

// This is filled by cached_type in make_db2i_engine_type and read by wrap_engine.
PyObject* g_type = nullptr;  // created once per process

// The cast holds because PyObject_HEAD is the first member of Db2iEngineObject.
Db2iEngineObject* self_of(PyObject* self) { return reinterpret_cast<Db2iEngineObject*>(self); }

// A new Db2iEngine around an engine; runs under the lock.
Ref wrap_engine(std::shared_ptr<Engine> engine, const vantorel::EngineOptions& options) {
    auto* type = reinterpret_cast<PyTypeObject*>(g_type);
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) return {};
    // Placement new gives the object's state the engine and a copy of the options.
    new (&self_of(object.get())->state) EngineState{std::move(engine), options, nullptr};
    return object;
}

// The type is read before tp_free because `self` is invalid afterwards. The engine is released
// before the state's destructor runs. The final DECREF drops the reference that each instance of a
// heap type holds on its type.
void engine_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    EngineState& state = self_of(self)->state;
    release_engine(state.engine);
    state.~EngineState();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* connect_with(SecretString dsn, vantorel::EngineOptions options) {
    auto body = ops::open_engine(std::move(dsn), options);
    // `options` is captured by value, so the completion callback has its own copy after this frame
    // returns. The callback turns the opened engine into a Db2iEngine.
    return start_call<std::shared_ptr<Engine>>(
        std::move(body), [options](std::shared_ptr<Engine>& engine) { return wrap_engine(std::move(engine), options); });
}

PyObject* engine_connect(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        SecretString dsn;
        vantorel::EngineOptions options;
        // One required object of a checked type, then optional options. Credentials and options
        // are parsed on the caller's thread, before any work starts.
        if (!parse_connect_args(args, kwargs, "O!|O:connect", dsn, options)) return nullptr;
        return connect_with(std::move(dsn), std::move(options));
    });
}

PyObject* engine_from_env(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        SecretString dsn;
        vantorel::EngineOptions options;
        // This accepts up to three positional objects.
        if (!parse_from_env_args(args, kwargs, "O|OO:from_env", dsn, options, nullptr)) return nullptr;
        return connect_with(std::move(dsn), std::move(options));
    });
}

// This closes synchronously and returns None, not a future.
PyObject* engine_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        close_engine(self_of(self)->state.engine);
        Py_RETURN_NONE;
    });
}

PyObject* engine_aenter(PyObject* self, PyObject*) {
    // The future resolves to the engine itself, so `async with ... as x` binds x to it.
    return guarded([&]() -> PyObject* { return completed_future(self); });
}

PyObject* engine_aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
        PyObject *a = nullptr, *b = nullptr, *c = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__aexit__", const_cast<char**>(kwlist), &a, &b, &c))
            return nullptr;
        // The exception arguments are parsed but not used. The engine closes either way.
        close_engine(self_of(self)->state.engine);
        // The future resolves to False, so an exception raised in the block still propagates.
        return completed_future(Py_False);
    });
}

PyObject* engine_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::u16string sql;
        PyObject* params_obj = nullptr;
        Params params;
        // Order matters: arguments are parsed and params converted while Python objects are
        // accessible, and the engine's readiness is checked before any work is scheduled.
        if (!parse_sql_params(args, kwargs, "O!|O:execute", sql, params_obj)) return nullptr;
        if (!params_from_python(params_obj, params)) return nullptr;
        const EngineState& state = self_of(self)->state;
        if (!ready(state)) return nullptr;
        auto body = ops::execute(state.engine, std::move(sql), std::move(params));
        // The affected-row count becomes a Python int in the completion callback.
        return start_call<std::int64_t>(std::move(body),
                                        [](std::int64_t& count) { return Ref::steal(PyLong_FromLongLong(count)); });
    });
}

template <FetchShape Shape>
PyObject* engine_fetch(PyObject* self, PyObject* args, PyObject* kwargs) {
    // This is indexed by the numeric value of Shape, so the entries must follow FetchShape's
    // enumerator order. The name after ':' appears in argument error messages.
    static constexpr const char* kFormats[] = {"O!|O:fetch_all", "O!|O:fetch_one", "O!|O:fetch_value",
                                               "O!|O:fetch_column"};
    return guarded([&]() -> PyObject* {
        std::u16string sql;
        PyObject* params_obj = nullptr;
        Params params;
        if (!parse_sql_params(args, kwargs, kFormats[static_cast<int>(Shape)], sql, params_obj)) return nullptr;
        if (!params_from_python(params_obj, params)) return nullptr;
        return fetch_to_future(self_of(self)->state, std::move(sql), std::move(params), Shape);
    });
}

// The three-argument functions are cast through void* to PyCFunction. The METH_KEYWORDS flag makes
// Python call them with kwargs.
#define VANTOREL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))

// The null entry ends the table. In the docstrings, the "name(sig)\n--\n\n" prefix gives each
// method its text signature.
PyMethodDef g_methods[] = {
    {"connect", VANTOREL_KW(engine_connect), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "connect(credentials, options=None)\n--\n\n"},
    {"from_env", VANTOREL_KW(engine_from_env), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_env(client_code, environment=None, options=None)\n--\n\n"},
    {"close", engine_close, METH_NOARGS,
     "close($self)\n--\n\nCierra el pool. Idempotente -- llamar dos veces no rompe nada."},
    {"__aenter__", engine_aenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", VANTOREL_KW(engine_aexit), METH_VARARGS | METH_KEYWORDS,
     "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {"execute", VANTOREL_KW(engine_execute), METH_VARARGS | METH_KEYWORDS, "execute($self, sql, params=None)\n--\n\n"},
    {"fetch_all", VANTOREL_KW(engine_fetch<FetchShape::All>), METH_VARARGS | METH_KEYWORDS,
     "fetch_all($self, sql, params=None)\n--\n\n"},
    {"fetch_one", VANTOREL_KW(engine_fetch<FetchShape::One>), METH_VARARGS | METH_KEYWORDS,
     "fetch_one($self, sql, params=None)\n--\n\n"},
    {"fetch_value", VANTOREL_KW(engine_fetch<FetchShape::Value>), METH_VARARGS | METH_KEYWORDS,
     "fetch_value($self, sql, params=None)\n--\n\n"},
    {"fetch_column", VANTOREL_KW(engine_fetch<FetchShape::Column>), METH_VARARGS | METH_KEYWORDS,
     "fetch_column($self, sql, params=None)\n--\n\n"},
    {"stream_batches", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         // stream_batches and stream share one implementation and differ only in the name used in
         // errors.
         return open_batch_stream(self_of(self)->state, args, kwargs, "O!|OO:stream_batches");
     }),
     METH_VARARGS | METH_KEYWORDS, "stream_batches($self, sql, params=None, batch_size=None)\n--\n\n"},
    {"stream", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return open_batch_stream(self_of(self)->state, args, kwargs, "O!|OO:stream");
     }),
     METH_VARARGS | METH_KEYWORDS, "stream($self, sql, params=None, batch_size=None)\n--\n\n"},
    {"executebatch", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         // The bulk methods differ only in the BulkMethod passed.
         return bulk_to_future(self_of(self)->state, BulkMethod::ExecuteBatch, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "executebatch($self, sql, rows, *, max_workers=None)\n--\n\nReescribe `INSERT ... VALUES (?,...)` en un `VALUES` multi-fila e inserta\n`rows` en sub-lotes de `EngineOptions.batch_size` filas por sentencia."},
    {"batch_execute", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return bulk_to_future(self_of(self)->state, BulkMethod::BatchExecute, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "batch_execute($self, sql, rows, *, max_workers=None, fail_fast=False)\n--\n\nEjecuta `INSERT ... VALUES (?,...)` contra `rows` en paralelo sobre `workers`\nconexiones del pool, sin exito parcial silencioso (se juntan todos los\nerrores); `fail_fast=True` cancela el resto al primer error."},
    {"parallel_execute", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return bulk_to_future(self_of(self)->state, BulkMethod::ParallelExecute, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "parallel_execute($self, tasks, *, max_workers=None, fail_fast=False)\n--\n\nEjecuta `tasks`, una lista de `(sql, rows)`, en paralelo, cada una con su\npropio lease, juntando los resultados de la misma forma (sin exito parcial\nsilencioso)."},
    {"call_proc", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         // The procedure methods differ only in the ProcMethod passed.
         return call_proc_to_future(self_of(self)->state, ProcMethod::CallProc, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "call_proc($self, schema, proc, params=None)\n--\n\nLlama un procedimiento con params por NOMBRE (`dict` "
     "{nombre: valor}).\nDevuelve un `ProcResult`: todos los result sets y los OUT/INOUT en\n"
     "`ProcResult.out_params`."},
    {"call_proc_args", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return call_proc_to_future(self_of(self)->state, ProcMethod::CallProcArgs, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "call_proc_args($self, schema, proc, params=None)\n--\n\nVariante POSICIONAL de `call_proc`: `list`/`tuple` "
     "en el orden ordinal del\ncatalogo, con None para los OUT. Valida cada valor contra el tipo/largo\n"
     "declarado (largo de caracteres, numero parseable, bit, fecha) y levanta\n`ProcValidationError` con todos los "
     "fallos juntos; los errores del propio\nprocedimiento salen como `QueryError`."},
    {"call_proc_stream", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return call_proc_to_future(self_of(self)->state, ProcMethod::CallProcStream, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "call_proc_stream($self, schema, proc, params=None, batch_size=None)\n--\n\nStreaming de un `CALL` con "
     "params por NOMBRE (`dict`): devuelve un\n`ProcStream` que itera `(set_index, list[Row])` por lotes sin\n"
     "materializar todos los result sets. Los OUT/INOUT quedan en\n`stream.out_params` tras agotar. La metadata y "
     "el dict se validan\neager (en el call, no iterando)."},
    {"call_proc_args_stream", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return call_proc_to_future(self_of(self)->state, ProcMethod::CallProcArgsStream, args, kwargs);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "call_proc_args_stream($self, schema, proc, params=None, batch_size=None)\n--\n\nStreaming de un `CALL` "
     "POSICIONAL (`list`/`tuple` en orden ordinal):\ndevuelve un `ProcStream` de `(set_index, list[Row])`. Valida "
     "eager\ncontra el catalogo (`ProcValidationError` en el call); los OUT/INOUT\nquedan en `stream.out_params` "
     "tras agotar."},
    {"table_sync", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         // The accessor lets table_sync read the state of another engine object passed as
         // `source`.
         return table_sync_of(self, self_of(self)->state, args, kwargs,
                              +[](PyObject* other) -> const EngineState& { return self_of(other)->state; });
     }),
     METH_VARARGS | METH_KEYWORDS,
     "table_sync($self, source=None)\n--\n\nDevuelve un `TableSync` que hace MERGE/upsert contra este engine (`dest`),\nopcionalmente leyendo de `source`."},
    {nullptr, nullptr, 0, nullptr},
};

// Instances that connect or from_env returns are built through wrap_engine.
PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// The basic size covers the embedded EngineState. Without Py_TPFLAGS_BASETYPE the type cannot be
// subclassed.
PyType_Spec g_spec = {"vantorel.Db2iEngine", sizeof(Db2iEngineObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyObject* make_db2i_engine_type() {
    // Py_XNewRef returns a new reference, or null if creating the type failed.
    return Py_XNewRef(cached_type(g_type, &g_spec, "Db2iEngine"));
}

}  // namespace vantorel::py
