// Table sync from Python. Records are converted on the calling thread with
// the interpreter lock; the writes and the copy between systems run
// without Python, on the process runtime (awaitables) or on the blocking
// engine's runtime (the _sync methods).
#include "py/sync.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sync.h"
#include "core/text_limits.h"
#include "py/call.h"
#include "py/convert.h"
#include "py/errors.h"
#include "py/lifecycle.h"

namespace vantorel::py {

namespace {

// Messages for the parameter and interface errors raised below; the two transfer messages differ
// only in naming the awaitable or the _sync entry point.
constexpr const char* kNotADict = "merge(): cada record debe ser un dict";
constexpr const char* kMergeSyncOnly = "merge_sync solo esta disponible via BlockingEngine.table_sync()";
constexpr const char* kTransferSyncOnly = "transfer_sync solo esta disponible via BlockingEngine.table_sync()";
constexpr const char* kTransferNoSource =
    "transfer() requiere que table_sync(source=...) se cree con un engine origen";
constexpr const char* kTransferSyncNoSource =
    "transfer_sync() requiere que table_sync(source=...) se cree con un engine origen";

// ---- MergeReport -------------------------------------------------------------

struct MergeReportObject {
    // tp_alloc hands back raw memory and runs no C++ constructor, so outcome is built in place by
    // new_merge_report and destroyed by hand in report_dealloc.
    PyObject_HEAD
    MergeOutcome outcome;
};

PyObject* g_report_type = nullptr;  // each created once per process
PyObject* g_sync_type = nullptr;

MergeReportObject* report_of(PyObject* self) { return reinterpret_cast<MergeReportObject*>(self); }

// The type is read before the object is freed, because the reference each instance holds on its
// type is dropped only after tp_free has released self; outcome is destroyed first, while its
// memory is still valid.
void report_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    report_of(self)->outcome.~MergeOutcome();
    type->tp_free(self);
    Py_DECREF(type);
}

// Every getter is read-only (the getset table gives no setters) and returns a new reference built
// from the stored outcome.
PyObject* report_rows_affected(PyObject* self, void*) {
    return PyLong_FromLongLong(report_of(self)->outcome.rows_affected);
}
PyObject* report_batches(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(report_of(self)->outcome.batches);
}
PyObject* report_used_merge(PyObject* self, void*) { return PyBool_FromLong(report_of(self)->outcome.used_merge); }
// A missing warning maps to None; otherwise str_from_utf8 gives an owned Ref and release passes
// that reference to the caller.
PyObject* report_warning(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const std::optional<std::string>& warning = report_of(self)->outcome.warning;
        if (!warning) Py_RETURN_NONE;
        return str_from_utf8(*warning).release();
    });
}
// Example: rows_affected 5, batches 2, used_merge true and no warning give
// "MergeReport(rows_affected=5, batches=2, used_merge=true, warning=None)"; a present warning
// appears as Some(...) around the quote_for_msg form of the text.
PyObject* report_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const MergeOutcome& o = report_of(self)->outcome;
        std::string text = "MergeReport(rows_affected=";
        text += std::to_string(o.rows_affected);
        text += ", batches=";
        text += std::to_string(o.batches);
        text += ", used_merge=";
        text += o.used_merge ? "true" : "false";
        text += ", warning=";
        if (o.warning) {
            text += "Some(";
            text += quote_for_msg(*o.warning);
            text += ")";
        } else {
            text += "None";
        }
        text += ")";
        return str_from_utf8(text).release();
    });
}

// Null setters make all four attributes read-only; the all-null entry ends the table.
PyGetSetDef g_report_getset[] = {
    {"rows_affected", report_rows_affected, nullptr, nullptr, nullptr},
    {"batches", report_batches, nullptr, nullptr, nullptr},
    {"used_merge", report_used_merge, nullptr, nullptr, nullptr},
    {"warning", report_warning, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Instances are built by new_merge_report through tp_alloc; tp_new is no_constructor_new, not a
// path that fills outcome.
PyType_Slot g_report_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(report_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_getset, g_report_getset},
    {Py_tp_repr, reinterpret_cast<void*>(report_repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
// The basic size includes the C++ outcome so tp_alloc reserves room for it; without
// Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec g_report_spec = {"vantorel.MergeReport", sizeof(MergeReportObject), 0, Py_TPFLAGS_DEFAULT,
                             g_report_slots};

// Moves the caller's outcome into a new report; if the type or the allocation fails, an empty Ref
// comes back and the outcome has not been moved from.
Ref new_merge_report(MergeOutcome& outcome) {
    auto* type = reinterpret_cast<PyTypeObject*>(cached_type(g_report_type, &g_report_spec, "MergeReport"));
    if (type == nullptr) return {};
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) return {};
    // Placement new is needed because the memory from tp_alloc holds no constructed MergeOutcome.
    new (&report_of(object.get())->outcome) MergeOutcome(std::move(outcome));
    return object;
}

// ---- TableSync -------------------------------------------------------------------

struct TableSyncObject {
    // Both fields are built by placement new in table_sync_of and destroyed explicitly in
    // sync_dealloc.
    PyObject_HEAD
    EngineState dest;                // its runtime: present for BlockingEngine.table_sync()
    std::shared_ptr<Engine> source;  // null without a source
};

TableSyncObject* sync_of(PyObject* self) { return reinterpret_cast<TableSyncObject*>(self); }

// The engines are released first, then the runtime is dropped with the interpreter lock given up,
// so threads being joined are not held waiting on the lock this thread holds; only then are the
// fields destroyed and the memory freed.
void sync_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    TableSyncObject* sync = sync_of(self);
    release_engine(sync->dest.engine);
    release_engine(sync->source);
    // The last reference to a blocking engine's runtime joins its threads.
    without_gil([&] { sync->dest.runtime.reset(); });
    // By now dest.runtime is already empty, so this destructor no longer drops the runtime under
    // the lock.
    sync->dest.~EngineState();
    sync->source.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

// Chunk size and worker count come from the destination engine's options; a source engine's
// options play no part.
std::uint64_t chunk_of(const TableSyncObject& sync) { return sync.dest.options.merge_chunk_size; }
std::uint64_t workers_of(const TableSyncObject& sync) {
    // The configured worker count is raised to at least one: merge_max_workers 0 gives 1, 8 gives
    // 8.
    return std::max<std::uint64_t>(1, sync.dest.options.merge_max_workers);
}

// Before any work: as for an engine, for each engine involved.
bool sync_ready(const TableSyncObject& sync) {
    // A sync made without a source passes on the destination check alone.
    if (!ready(sync.dest)) return false;
    return !sync.source || engine_usable(*sync.source);
}

// ---- arguments ----------------------------------------------------------------------

bool name_from_str(PyObject* str, std::u16string& out) { return units_from_str(str, out); }

// None, or a sequence of str (a str itself is refused, not taken letter by
// letter).
bool keys_from_python(PyObject* value, KeyColumns& out) {
    if (value == Py_None) return true;
    if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "argument 'primary_key' must be a sequence of str or None, not %s",
                     Py_TYPE(value)->tp_name);
        return false;
    }
    // PySequence_Fast yields a list or tuple whose items are borrowed for as long as items is
    // held.
    Ref items = Ref::steal(PySequence_Fast(value, "argument 'primary_key' must be a sequence of str or None"));
    if (!items) return false;
    std::vector<std::u16string> keys;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    keys.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "argument 'primary_key' must contain only str, not %s",
                         Py_TYPE(item)->tp_name);
            return false;
        }
        if (!name_from_str(item, keys.emplace_back())) return false;
    }
    out = std::move(keys);
    return true;
}

struct Records {
    std::vector<std::u16string> columns;
    SharedRows rows;
};

// The first record's keys, in its order, are the columns; every record
// gives its values in that order (keys the first one lacks are ignored).
bool records_to_columns_and_rows(PyObject* records, Records& out) {
    auto rows = std::make_shared<Rows>();
    // Keys are checked to be str only in the first record; keys of later records are never
    // examined, only looked up.
    std::vector<Ref> keys;  // the first record's key objects, for lookups
    bool first = true;
    Ref iterator = Ref::steal(PyObject_GetIter(records));
    if (!iterator) return false;
    // PyIter_Next returns null both at the end and on error, so the loop exit is told apart by the
    // PyErr_Occurred check after it.
    while (Ref record = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyDict_Check(record.get())) {
            raise(CoreError::parameter(kNotADict));
            return false;
        }
        if (first) {
            first = false;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(record.get(), &pos, &key, &value)) {
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "merge(): record keys must be str, not %s", Py_TYPE(key)->tp_name);
                    return false;
                }
                keys.push_back(Ref::borrow(key));
            }
            out.columns.reserve(keys.size());
            for (const Ref& k : keys)
                if (!name_from_str(k.get(), out.columns.emplace_back())) return false;
        }
        Params& row = rows->emplace_back();
        row.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Held: converting a value may run code that changes the dict.
            PyObject* found = PyDict_GetItemWithError(record.get(), keys[i].get());
            // A null result with no error set means the key is absent rather than a failed lookup.
            if (found == nullptr) {
                if (PyErr_Occurred()) return false;
                const std::optional<std::string_view> name = utf8_of(keys[i].get());
                if (!name) return false;
                raise(CoreError::parameter("merge(): falta la columna " + quote_for_msg(*name) +
                                           " en un record -- todos los records deben tener las mismas keys"));
                return false;
            }
            Ref value = Ref::borrow(found);
            if (!param_value_from_python(value.get(), row.emplace_back())) return false;
        }
    }
    // out.rows is set only on success; on failure out.columns may already be partly filled.
    if (PyErr_Occurred()) return false;
    out.rows = std::move(rows);
    return true;
}

struct MergeArgs {
    std::u16string schema;
    std::u16string table;
    Records records;
    KeyColumns keys;
    std::optional<std::uint64_t> max_workers;
};

// The format takes schema and table as str, records as any object, primary_key as an optional
// positional and max_workers as keyword-only. Names, keys and max_workers are checked before
// records is iterated, so a bad argument fails before the records iterable is consumed and
// converted.
bool parse_merge(PyObject* args, PyObject* kwargs, const char* format, MergeArgs& out) {
    static const char* kwlist[] = {"schema", "table", "records", "primary_key", "max_workers", nullptr};
    PyObject* schema = nullptr;
    PyObject* table = nullptr;
    PyObject* records = nullptr;
    PyObject* keys = Py_None;
    PyObject* workers = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &PyUnicode_Type, &schema,
                                     &PyUnicode_Type, &table, &records, &keys, &workers))
        return false;
    if (!name_from_str(schema, out.schema) || !name_from_str(table, out.table)) return false;
    if (!keys_from_python(keys, out.keys)) return false;
    if (!optional_count(workers, "max_workers", out.max_workers)) return false;
    return records_to_columns_and_rows(records, out.records);
}

// The source names stay outside the request because they are used only here, to build the default
// SELECT.
struct TransferArgs {
    std::u16string source_schema, source_table;
    TransferRequest request;
};

// Four str positionals, then select_sql and primary_key keyword-only. With no select_sql,
// source_schema "dbo" and source_table "Orders" give SELECT * FROM dbo.Orders, which must still
// pass the SQL length check.
bool parse_transfer(PyObject* args, PyObject* kwargs, const char* format, TransferArgs& out) {
    static const char* kwlist[] = {"source_schema", "source_table", "dest_schema", "dest_table",
                                   "select_sql",    "primary_key",  nullptr};
    PyObject* names[4] = {nullptr, nullptr, nullptr, nullptr};
    PyObject* select = Py_None;
    PyObject* keys = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &PyUnicode_Type, &names[0],
                                     &PyUnicode_Type, &names[1], &PyUnicode_Type, &names[2], &PyUnicode_Type,
                                     &names[3], &select, &keys))
        return false;
    if (select != Py_None && !PyUnicode_Check(select)) {
        PyErr_Format(PyExc_TypeError, "argument 'select_sql' must be str or None, not %s", Py_TYPE(select)->tp_name);
        return false;
    }
    if (!name_from_str(names[0], out.source_schema) || !name_from_str(names[1], out.source_table) ||
        !name_from_str(names[2], out.request.dest_schema) || !name_from_str(names[3], out.request.dest_table))
        return false;
    if (!keys_from_python(keys, out.request.keys)) return false;
    if (select != Py_None) return sql_from_str(select, out.request.select);
    // The names go in as given, unquoted: the caller's own spelling.
    std::u16string sql = u"SELECT * FROM ";
    sql.append(out.source_schema);
    sql.push_back(u'.');
    sql.append(out.source_table);
    if (auto fits = check_sql_length(sql.size()); !fits) {
        raise(fits.error());
        return false;
    }
    out.request.select = std::move(sql);
    return true;
}

// Conversion applied to the finished outcome by both the blocking and the awaitable call paths.
Ref report_from(MergeOutcome& outcome) { return new_merge_report(outcome); }

// ---- methods ---------------------------------------------------------------------------

PyObject* merge_method(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
    return guarded([&]() -> PyObject* {
        TableSyncObject& sync = *sync_of(self);
        MergeArgs parsed;
        if (!parse_merge(args, kwargs, blocking ? "O!O!O|O$O:merge_sync" : "O!O!O|O$O:merge", parsed))
            return nullptr;
        // Only a sync created through BlockingEngine.table_sync() carries a runtime, so merge_sync
        // on any other sync fails here.
        if (blocking && !sync.dest.runtime) return raise(CoreError::interface(kMergeSyncOnly));
        if (!sync_ready(sync)) return nullptr;
        rt::Runtime* runtime = blocking ? sync.dest.runtime.get() : process_runtime();
        if (runtime == nullptr) return nullptr;
        MergeRequest request{std::move(parsed.schema),
                             std::move(parsed.table),
                             std::move(parsed.records.columns),
                             std::move(parsed.records.rows),
                             std::move(parsed.keys),
                             parsed.max_workers.value_or(workers_of(sync)),
                             chunk_of(sync)};
        auto body = merge_rows(*runtime, sync.dest.engine, std::move(request));
        if (blocking) return run_blocking_call<MergeOutcome>(*runtime, std::move(body), report_from);
        return start_call<MergeOutcome>(std::move(body), report_from);
    });
}

// Same flow as merge_method, with two more orderings: the missing-source error comes before the
// missing-runtime error, and the chunk size is set on the request after parsing, from the
// destination's options.
PyObject* transfer_method(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
    return guarded([&]() -> PyObject* {
        TableSyncObject& sync = *sync_of(self);
        TransferArgs parsed;
        if (!parse_transfer(args, kwargs, blocking ? "O!O!O!O!|$OO:transfer_sync" : "O!O!O!O!|$OO:transfer",
                            parsed))
            return nullptr;
        if (!sync.source) return raise(CoreError::interface(blocking ? kTransferSyncNoSource : kTransferNoSource));
        if (blocking && !sync.dest.runtime) return raise(CoreError::interface(kTransferSyncOnly));
        if (!sync_ready(sync)) return nullptr;
        rt::Runtime* runtime = blocking ? sync.dest.runtime.get() : process_runtime();
        if (runtime == nullptr) return nullptr;
        parsed.request.chunk = chunk_of(sync);
        // The source engine's shared_ptr is passed in as well, so the body holds the source engine
        // alongside the destination.
        auto body = transfer(*runtime, sync.source, sync.dest.engine, std::move(parsed.request));
        if (blocking) return run_blocking_call<MergeOutcome>(*runtime, std::move(body), report_from);
        return start_call<MergeOutcome>(std::move(body), report_from);
    });
}

// The unary plus turns each captureless lambda into a plain function pointer; the cast through
// void* stores that three-argument keyword function in the two-argument PyCFunction slot that
// METH_KEYWORDS expects.
#define VANTOREL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))

// Each docstring opens with the "name($self, ...)\n--\n\n" form that Python reads as the
// __text_signature__ for introspection.
PyMethodDef g_sync_methods[] = {
    {"merge", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return merge_method(self, args, kwargs, false);
     }),
     METH_VARARGS | METH_KEYWORDS, "merge($self, schema, table, records, primary_key=None, *, max_workers=None)\n--\n\n"},
    {"merge_sync", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return merge_method(self, args, kwargs, true);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "merge_sync($self, schema, table, records, primary_key=None, *, max_workers=None)\n--\n\n"
     "Variante sincronica de `merge` para la fachada bloqueante. Requiere un\n"
     "`TableSync` creado con `BlockingEngine.table_sync()`; si no, `InterfaceError`."},
    {"transfer", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return transfer_method(self, args, kwargs, false);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "transfer($self, source_schema, source_table, dest_schema, dest_table, *, select_sql=None, "
     "primary_key=None)\n--\n\n"
     "Copia `source_schema.source_table` del engine `source` al engine `dest`\n"
     "como `dest_schema.dest_table` (esquemas y tablas pueden diferir).\n"
     "`select_sql` por defecto es un SELECT de todas las columnas de la tabla\n"
     "origen; puede ser un SELECT filtrado que devuelva las columnas de la tabla\n"
     "destino. Lee por lotes con memoria acotada y escribe con MERGE (o INSERT\n"
     "si no hay clave)."},
    {"transfer_sync", VANTOREL_KW(+[](PyObject* self, PyObject* args, PyObject* kwargs) {
         return transfer_method(self, args, kwargs, true);
     }),
     METH_VARARGS | METH_KEYWORDS,
     "transfer_sync($self, source_schema, source_table, dest_schema, dest_table, *, select_sql=None, "
     "primary_key=None)\n--\n\n"
     "Variante sincronica de `transfer` para la fachada bloqueante."},
    {nullptr, nullptr, 0, nullptr},
};

#undef VANTOREL_KW

// The sync type exposes methods only: no attributes, and no way to construct it from Python except
// through table_sync_of.
PyType_Slot g_sync_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sync_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_methods, g_sync_methods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Spec g_sync_spec = {"vantorel.TableSync", sizeof(TableSyncObject), 0, Py_TPFLAGS_DEFAULT, g_sync_slots};

}  // namespace

// Py_XNewRef passes a null through when type creation fails, and otherwise gives the caller a new
// reference.
PyObject* make_table_sync_type() { return Py_XNewRef(cached_type(g_sync_type, &g_sync_spec, "TableSync")); }

PyObject* make_merge_report_type() {
    return Py_XNewRef(cached_type(g_report_type, &g_report_spec, "MergeReport"));
}

// The source check happens before allocation, so a wrong source leaves nothing to clean up. Both
// fields are then built by placement new over tp_alloc memory: dest as a copy of the creating
// engine's state, including its runtime, and source as that engine's shared engine pointer or
// null.
PyObject* table_sync_of(PyObject* self, const EngineState& self_state, PyObject* args, PyObject* kwargs,
                        const EngineState& (*state_of)(PyObject*)) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"source", nullptr};
        PyObject* source = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:table_sync", const_cast<char**>(kwlist), &source))
            return nullptr;
        // Only the exact type of self is accepted, so an engine of another type, or of a subclass,
        // is refused with TypeError.
        if (source != Py_None && Py_TYPE(source) != Py_TYPE(self)) {
            PyErr_Format(PyExc_TypeError, "argument 'source' must be %s or None, not %s", Py_TYPE(self)->tp_name,
                         Py_TYPE(source)->tp_name);
            return nullptr;
        }
        auto* type = reinterpret_cast<PyTypeObject*>(cached_type(g_sync_type, &g_sync_spec, "TableSync"));
        if (type == nullptr) return nullptr;
        Ref object = Ref::steal(type->tp_alloc(type, 0));
        if (!object) return nullptr;
        TableSyncObject* sync = sync_of(object.get());
        new (&sync->dest) EngineState(self_state);
        new (&sync->source) std::shared_ptr<Engine>(source == Py_None ? nullptr : state_of(source).engine);
        // release hands the one owned reference to the caller; on an earlier return object drops
        // it and sync_dealloc runs.
        return object.release();
    });
}

}  // namespace vantorel::py
