// Bulk execution from Python. The rows are converted once, on the calling
// thread with the interpreter lock, into one list shared read-only by every
// statement and worker; everything after that runs without Python.
#include "py/bulk.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "core/bulk.h"
#include "py/call.h"
#include "py/convert.h"
#include "py/errors.h"
#include "py/lifecycle.h"

namespace vantorel::py {

namespace {

using Failures = std::vector<std::pair<std::uint64_t, std::string>>;

// ---- the report classes -------------------------------------------------------

struct BulkReportObject {
    // The C++ part, totals, is set once by new_report and then only read by the getters and the
    // repr.
    PyObject_HEAD
    BulkTotals totals;
};

// `error` is placement-constructed by new_report. `index` is then assigned by parallel_failures on
// the object it has just created.
struct TaskFailureObject {
    PyObject_HEAD
    std::uint64_t index;
    std::string error;
};

// `failures` is built by new_report. rows_affected is assigned afterwards by new_parallel_report,
// so the two are set in separate steps.
struct ParallelReportObject {
    PyObject_HEAD
    std::int64_t rows_affected;
    Failures failures;
};

// Each pointer is filled by cached_type on first use. That happens either through the make_*_type
// factories or through new_report when a report is built before its type was asked for.
PyObject* g_bulk_report_type = nullptr;      // each created once per process
PyObject* g_task_failure_type = nullptr;
PyObject* g_parallel_report_type = nullptr;

// Reinterprets a Python object as one of the report layouts. The caller must already know the real
// type.
template <class Object>
Object* object_of(PyObject* self) {
    return reinterpret_cast<Object*>(self);
}

// A new instance of a report class, its C++ part made from `args`.
template <class Object, class Member, class... Args>
Ref new_report(PyObject*& type_slot, PyType_Spec* spec, const char* name, Member Object::*member, Args&&... args) {
    auto* type = reinterpret_cast<PyTypeObject*>(cached_type(type_slot, spec, name));
    if (type == nullptr) return {};
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) return {};
    // Only the one member named by `member` is constructed. Any other field stays as tp_alloc left
    // it until the caller assigns it, as new_parallel_report does with rows_affected and
    // parallel_failures with index.
    new (&(object_of<Object>(object.get())->*member)) Member{std::forward<Args>(args)...};
    return object;
}

template <class Object, class Member>
void destroy_member(PyObject* self, Member Object::*member) {
    (object_of<Object>(self)->*member).~Member();
}

// Destroys only the member each layout built in place: the string of a TaskFailure or the vector
// of a ParallelReport. A BulkReport gets no destructor call for its totals.
template <class Object>
void report_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if constexpr (std::is_same_v<Object, TaskFailureObject>) destroy_member(self, &TaskFailureObject::error);
    if constexpr (std::is_same_v<Object, ParallelReportObject>) destroy_member(self, &ParallelReportObject::failures);
    type->tp_free(self);
    // Drops the reference the instance held on its heap type, after tp_free has used it.
    Py_DECREF(type);
}

// -- BulkReport

PyObject* bulk_rows_affected(PyObject* self, void*) {
    return PyLong_FromLongLong(object_of<BulkReportObject>(self)->totals.rows_affected);
}
PyObject* bulk_batches(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(object_of<BulkReportObject>(self)->totals.batches);
}
PyObject* bulk_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const BulkTotals& t = object_of<BulkReportObject>(self)->totals;
        // A report with rows_affected 10 over 2 batches reads as BulkReport(rows_affected=10,
        // batches=2).
        const std::string text = "BulkReport(rows_affected=" + std::to_string(t.rows_affected) +
                                 ", batches=" + std::to_string(t.batches) + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyGetSetDef g_bulk_getset[] = {
    {"rows_affected", bulk_rows_affected, nullptr, nullptr, nullptr},
    {"batches", bulk_batches, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_bulk_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(report_dealloc<BulkReportObject>)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_getset, g_bulk_getset},
    {Py_tp_repr, reinterpret_cast<void*>(bulk_repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Spec g_bulk_spec = {"vantorel.BulkReport", sizeof(BulkReportObject), 0, Py_TPFLAGS_DEFAULT, g_bulk_slots};

Ref new_bulk_report(std::int64_t rows_affected, std::uint64_t batches) {
    return new_report(g_bulk_report_type, &g_bulk_spec, "BulkReport", &BulkReportObject::totals,
                      BulkTotals{rows_affected, batches});
}

// -- TaskFailure

PyObject* failure_index(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(object_of<TaskFailureObject>(self)->index);
}
PyObject* failure_error(PyObject* self, void*) {
    // guarded wraps the conversion, so a failure while decoding the stored UTF-8 text reaches
    // Python as an exception rather than escaping as a C++ one.
    return guarded([&]() -> PyObject* { return str_from_utf8(object_of<TaskFailureObject>(self)->error).release(); });
}
PyObject* failure_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const TaskFailureObject& f = *object_of<TaskFailureObject>(self);
        const std::string text =
            "TaskFailure(index=" + std::to_string(f.index) + ", error=" + quote_for_msg(f.error) + ")";
        return str_from_utf8(text).release();
    });
}

PyGetSetDef g_failure_getset[] = {
    {"index", failure_index, nullptr, nullptr, nullptr},
    {"error", failure_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_failure_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(report_dealloc<TaskFailureObject>)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_getset, g_failure_getset},
    {Py_tp_repr, reinterpret_cast<void*>(failure_repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Spec g_failure_spec = {"vantorel.TaskFailure", sizeof(TaskFailureObject), 0, Py_TPFLAGS_DEFAULT,
                              g_failure_slots};

// -- ParallelReport

PyObject* parallel_rows_affected(PyObject* self, void*) {
    return PyLong_FromLongLong(object_of<ParallelReportObject>(self)->rows_affected);
}
// A new list of new TaskFailure objects at every read.
PyObject* parallel_failures(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const Failures& failures = object_of<ParallelReportObject>(self)->failures;
        // The list is made at full size and filled slot by slot. If building a TaskFailure fails
        // midway, dropping `list` releases the items already stored; CPython list deallocation
        // tolerates the slots still left empty.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(failures.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < failures.size(); ++i) {
            Ref failure = new_report(g_task_failure_type, &g_failure_spec, "TaskFailure", &TaskFailureObject::error,
                                     failures[i].second);
            if (!failure) return nullptr;
            // The index is assigned after new_report has built the error string, since new_report
            // constructs one member only.
            object_of<TaskFailureObject>(failure.get())->index = failures[i].first;
            // PyList_SET_ITEM steals the reference, so ownership passes from `failure` to the
            // list.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), failure.release());
        }
        return list.release();
    });
}
PyObject* parallel_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const ParallelReportObject& r = *object_of<ParallelReportObject>(self);
        // This shows the number of failures, not their contents. For 5 rows and two failed tasks
        // it reads ParallelReport(rows_affected=5, failures=2 tareas).
        const std::string text = "ParallelReport(rows_affected=" + std::to_string(r.rows_affected) +
                                 ", failures=" + std::to_string(r.failures.size()) + " tareas)";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyGetSetDef g_parallel_getset[] = {
    {"rows_affected", parallel_rows_affected, nullptr, nullptr, nullptr},
    {"failures", parallel_failures, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_parallel_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(report_dealloc<ParallelReportObject>)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_getset, g_parallel_getset},
    {Py_tp_repr, reinterpret_cast<void*>(parallel_repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Spec g_parallel_spec = {"vantorel.ParallelReport", sizeof(ParallelReportObject), 0, Py_TPFLAGS_DEFAULT,
                               g_parallel_slots};

Ref new_parallel_report(std::int64_t rows_affected, Failures failures) {
    // Adopts the failures vector by move and sets rows_affected only if the object was created. A
    // null Ref means a Python error is set.
    Ref report = new_report(g_parallel_report_type, &g_parallel_spec, "ParallelReport",
                            &ParallelReportObject::failures, std::move(failures));
    if (report) object_of<ParallelReportObject>(report.get())->rows_affected = rows_affected;
    return report;
}

// ---- plan_concurrency ----------------------------------------------------------

PyObject* plan_concurrency_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"total_rows", "min_rows_per_worker", "max_workers", nullptr};
        PyObject* given[3] = {nullptr, nullptr, nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!:plan_concurrency", const_cast<char**>(kwlist),
                                         &PyLong_Type, &given[0], &PyLong_Type, &given[1], &PyLong_Type, &given[2]))
            return nullptr;
        // Checked conversions: "K" would wrap a negative or oversized int
        // around instead of refusing it.
        unsigned long long values[3] = {};
        for (int i = 0; i < 3; ++i) {
            values[i] = PyLong_AsUnsignedLongLong(given[i]);
            // -1 is both a valid-looking result and the error sentinel, so the pending error
            // decides. A negative int makes PyLong_AsUnsignedLongLong raise OverflowError instead
            // of wrapping around.
            if (values[i] == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
        }
        return PyLong_FromUnsignedLongLong(vantorel::plan_concurrency(values[0], values[1], values[2]));
    });
}

// A single function definition, turned into a callable by make_plan_concurrency. Its parameters
// can be passed by position or by keyword.
PyMethodDef g_plan_def = {
    "plan_concurrency", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(plan_concurrency_fn)),
    METH_VARARGS | METH_KEYWORDS,
    "plan_concurrency(total_rows, min_rows_per_worker, max_workers)\n--\n\n"
    "Cuantos workers usar: max(1, min(ceil(total_rows/min_rows_per_worker), max_workers))\n"
    "(1 sin filas). No mira la cantidad de procesadores: sirve para no abrir\n"
    "varios jobs de base de datos en el IBM i para insertar un par de cientos\n"
    "de filas, no para repartir trabajo entre procesadores."};

// ---- arguments ---------------------------------------------------------------------

// One row: its values in order. Exact lists and tuples by index, anything
// else through its iterator (a str gives its characters, a dict its keys).
bool row_from_python(PyObject* row, Params& out) {
    // Only exact list and tuple use indexed access. Subclasses, which may override iteration, go
    // through the iterator path below.
    if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
        out.reserve(static_cast<std::size_t>(Py_SIZE(row)));
        // Re-reading the size: a conversion hook may change a list.
        for (Py_ssize_t i = 0; i < Py_SIZE(row); ++i) {
            Ref item = Ref::borrow(PyList_CheckExact(row) ? PyList_GET_ITEM(row, i) : PyTuple_GET_ITEM(row, i));
            // emplace_back adds the slot before conversion. On failure the row holds a half-made
            // value, but the caller then discards the whole result.
            if (!param_value_from_python(item.get(), out.emplace_back())) return false;
        }
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(row));
    if (!iterator) return false;
    // PyIter_Next returns null both when the iterator is exhausted and on error. The loop ends on
    // either, and the check after it tells the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!param_value_from_python(item.get(), out.emplace_back())) return false;
    }
    return !PyErr_Occurred();
}

// Returns null with a Python error set on any failure. An empty iterable gives a non-null, empty
// list. Every row is converted before anything runs.
SharedRows rows_to_param_values(PyObject* rows) {
    auto converted = std::make_shared<Rows>();
    Ref iterator = Ref::steal(PyObject_GetIter(rows));
    if (!iterator) return {};
    // The length hint is only used to reserve space, with a default of 0. A negative result means
    // the hint itself raised.
    const Py_ssize_t hint = PyObject_LengthHint(rows, 0);
    if (hint < 0) return {};
    converted->reserve(static_cast<std::size_t>(hint));
    while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!row_from_python(row.get(), converted->emplace_back())) return {};
    }
    if (PyErr_Occurred()) return {};
    return converted;
}

// sql and rows serve executebatch and batch_execute; tasks serves only parallel_execute. An empty
// max_workers means the engine's option is used.
struct BulkArgs {
    std::u16string sql;
    SharedRows rows;
    std::vector<BulkTask> tasks;
    std::optional<std::uint64_t> max_workers;
    bool fail_fast = false;
};

// Tuple subclasses are accepted, but only with exactly two items. The rows of each task are
// converted here, on the calling thread.
bool parse_task(PyObject* task, BulkTask& out) {
    if (!PyTuple_Check(task) || PyTuple_GET_SIZE(task) != 2) {
        raise(CoreError::parameter("parallel_execute: cada tarea debe ser una tupla (sql, rows)"));
        return false;
    }
    PyObject* sql = PyTuple_GET_ITEM(task, 0);
    if (!PyUnicode_Check(sql)) {
        PyErr_Format(PyExc_TypeError, "parallel_execute: el sql de una tarea debe ser str, no %s",
                     Py_TYPE(sql)->tp_name);
        return false;
    }
    if (!sql_from_str(sql, out.sql)) return false;
    out.rows = rows_to_param_values(PyTuple_GET_ITEM(task, 1));
    return static_cast<bool>(out.rows);
}

// "$" makes max_workers and fail_fast keyword-only, and "p" takes fail_fast by truth value.
// workers starts as None, so a missing argument reaches optional_count as None.
bool parse_args(BulkMethod method, PyObject* args, PyObject* kwargs, BulkArgs& out) {
    PyObject* sql = nullptr;
    PyObject* data = nullptr;
    PyObject* workers = Py_None;
    int fail_fast = 0;
    switch (method) {
        case BulkMethod::ExecuteBatch: {
            static const char* kwlist[] = {"sql", "rows", "max_workers", nullptr};
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O|$O:executebatch", const_cast<char**>(kwlist),
                                             &PyUnicode_Type, &sql, &data, &workers))
                return false;
            break;
        }
        case BulkMethod::BatchExecute: {
            static const char* kwlist[] = {"sql", "rows", "max_workers", "fail_fast", nullptr};
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O|$Op:batch_execute", const_cast<char**>(kwlist),
                                             &PyUnicode_Type, &sql, &data, &workers, &fail_fast))
                return false;
            break;
        }
        case BulkMethod::ParallelExecute: {
            static const char* kwlist[] = {"tasks", "max_workers", "fail_fast", nullptr};
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$Op:parallel_execute", const_cast<char**>(kwlist),
                                             &data, &workers, &fail_fast))
                return false;
            break;
        }
    }
    if (!optional_count(workers, "max_workers", out.max_workers)) return false;
    out.fail_fast = fail_fast != 0;
    // For the single-statement methods the SQL is converted first, then every row. Null rows mean
    // a Python error is already set.
    if (method != BulkMethod::ParallelExecute) {
        if (!sql_from_str(sql, out.sql)) return false;
        out.rows = rows_to_param_values(data);
        return static_cast<bool>(out.rows);
    }
    // Every task is read before anything runs.
    Ref iterator = Ref::steal(PyObject_GetIter(data));
    if (!iterator) return false;
    while (Ref task = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!parse_task(task.get(), out.tasks.emplace_back())) return false;
    }
    return !PyErr_Occurred();
}

// The statement's shape, checked before any database work.
std::shared_ptr<const StatementBuilder> builder_of(std::u16string_view sql) {
    // A statement that split_single_row_insert cannot split raises its error here, before any
    // lease or worker is taken.
    Result<InsertShape> shape = split_single_row_insert(sql);
    if (!shape) {
        raise(shape.error());
        return nullptr;
    }
    return std::make_shared<RowGroupStatement>(std::move(*shape));
}

// A task's error as a report shows it.
std::string failure_text(const CoreError& error) { return scrub_password(error.display()); }

// Awaits parallel_execute and passes its result through, giving run the
// asio::awaitable<Result<...>> it takes for parallel_execute.
asio::awaitable<Result<std::vector<TaskResult>>> all_tasks(rt::Runtime& runtime, std::shared_ptr<Engine> engine,
                                                           std::vector<BulkTask> tasks, std::uint64_t workers,
                                                           std::uint64_t batch_size) {
    co_return co_await vantorel::parallel_execute(runtime, std::move(engine), std::move(tasks), workers, batch_size);
}

// The report of parallel_execute, from the tasks' results in the order they
// finished; with fail_fast the first failure is raised instead.
Ref tasks_report(std::vector<TaskResult>& results, bool fail_fast) {
    // Results are walked in finishing order. For [ok 3 rows, failure at position 1, ok 4 rows]
    // without fail_fast the result is rows_affected 7 and one failure with index 1. With
    // fail_fast, that failure is raised instead.
    std::int64_t rows_affected = 0;
    Failures failures;
    for (TaskResult& task : results) {
        if (task.result) {
            rows_affected += task.result->rows_affected;
            continue;
        }
        if (fail_fast) {
            raise(task.result.error());
            return {};
        }
        failures.emplace_back(task.position, failure_text(task.result.error()));
    }
    return new_parallel_report(rows_affected, std::move(failures));
}

// Runs `body` the way the engine runs every call: a future on Db2iEngine, a
// wait without the lock on BlockingEngine.
template <class T, class Convert>
PyObject* run(const EngineState& state, bool blocking, asio::awaitable<Result<T>> body, Convert convert) {
    // The blocking form waits on the engine's own runtime without the lock. The other form returns
    // a future from start_call.
    if (blocking) return run_blocking_call<T>(*state.runtime, std::move(body), std::move(convert));
    return start_call<T>(std::move(body), std::move(convert));
}

PyObject* run_bulk(const EngineState& state, bool blocking, BulkMethod method, PyObject* args, PyObject* kwargs) {
    BulkArgs parsed;
    // All Python conversion happens in parse_args, before the running-loop check and before
    // ready(). So a bad argument is reported first even from inside a running loop.
    if (!parse_args(method, args, kwargs, parsed)) return nullptr;
    if (blocking && !check_no_running_loop()) return nullptr;
    if (!ready(state)) return nullptr;
    // The blocking engine runs on its own runtime and the async engine on the shared process
    // runtime. A null runtime aborts the call with an error already set.
    rt::Runtime* runtime = blocking ? state.runtime.get() : process_runtime();
    if (runtime == nullptr) return nullptr;
    const std::uint64_t batch_size = state.options.batch_size;
    // An explicit max_workers wins; otherwise the engine's configured default is used.
    const std::uint64_t workers = parsed.max_workers.value_or(state.options.max_workers);

    switch (method) {
        case BulkMethod::ExecuteBatch: {
            const auto to_report = [](auto& totals) { return new_bulk_report(totals.rows_affected, totals.batches); };
            // The worker path is taken only when max_workers is explicitly above 1, and then
            // always with fail_fast true. With max_workers None, value_or(0) gives 0, so the
            // single-statement path runs even if options.max_workers is larger.
            if (parsed.max_workers.value_or(0) > 1) {
                auto builder = builder_of(parsed.sql);
                if (!builder) return nullptr;
                return run<WorkerReport>(state, blocking,
                                         execute_workers(*runtime, state.engine, std::move(builder),
                                                         std::move(parsed.rows), workers, batch_size, true),
                                         to_report);
            }
            // The lease comes first, then the statement's shape is checked.
            return run<BulkTotals>(state, blocking,
                                   vantorel::executebatch(state.engine, std::move(parsed.sql), std::move(parsed.rows),
                                                          batch_size),
                                   to_report);
        }
        // batch_execute always takes the worker path. Its failures are collected into a
        // ParallelReport unless fail_fast is set.
        case BulkMethod::BatchExecute: {
            auto builder = builder_of(parsed.sql);
            if (!builder) return nullptr;
            return run<WorkerReport>(state, blocking,
                                     execute_workers(*runtime, state.engine, std::move(builder), std::move(parsed.rows),
                                                     workers, batch_size, parsed.fail_fast),
                                     [](WorkerReport& report) {
                                         return new_parallel_report(report.rows_affected, std::move(report.failures));
                                     });
        }
        case BulkMethod::ParallelExecute:
            // fail_fast is captured by value, because the conversion runs after this function and
            // `parsed` has returned.
            return run<std::vector<TaskResult>>(
                state, blocking, all_tasks(*runtime, state.engine, std::move(parsed.tasks), workers, batch_size),
                [fail_fast = parsed.fail_fast](std::vector<TaskResult>& results) {
                    return tasks_report(results, fail_fast);
                });
    }
    // Reached only if `method` is none of the three enumerators.
    return nullptr;
}

}  // namespace

// Each factory returns a new reference to its cached type, or null with an error set.
PyObject* make_bulk_report_type() { return Py_XNewRef(cached_type(g_bulk_report_type, &g_bulk_spec, "BulkReport")); }

PyObject* make_task_failure_type() {
    return Py_XNewRef(cached_type(g_task_failure_type, &g_failure_spec, "TaskFailure"));
}

PyObject* make_parallel_report_type() {
    return Py_XNewRef(cached_type(g_parallel_report_type, &g_parallel_spec, "ParallelReport"));
}

PyObject* make_plan_concurrency() {
    // Module "vantorel", as every name the package re-exports.
    Ref module = Ref::steal(PyUnicode_FromString("vantorel"));
    if (!module) return nullptr;
    // The module name becomes the function's __module__.
    return PyCFunction_NewEx(&g_plan_def, nullptr, module.get());
}

// The async form: a future from start_call on the process runtime.
PyObject* bulk_to_future(const EngineState& state, BulkMethod method, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return run_bulk(state, false, method, args, kwargs); });
}

// The blocking form: the same run_bulk path, waited on with the engine's own runtime and guarded
// by the running-loop check.
PyObject* bulk_here(const EngineState& state, BulkMethod method, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return run_bulk(state, true, method, args, kwargs); });
}

}  // namespace vantorel::py
