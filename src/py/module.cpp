// Entry point of `_vantorel`. The module is built once per process, in the
// main interpreter only.
#include "py/bulk.h"
#include "py/config.h"
#include "py/engines.h"
#include "py/errors.h"
#include "py/lifecycle.h"
#include "py/proc.h"
#include "py/sync.h"
#include "py/registry.h"
#include "py/stream.h"

namespace vantorel::py {
namespace {

PyObject* version_object() { return PyUnicode_FromString("0.9.3"); }

template <Exc which>
PyObject* exception_object() {
    return Py_XNewRef(exception_type(which));
}

// What the module holds, in the order it is filled. Classes and functions
// join this list in their place as they are built.
constexpr Registration kRegistrations[] = {
    {"__version__", version_object},
    {"VantorelError", exception_object<Exc::VantorelError>},
    {"ConfigurationError", exception_object<Exc::ConfigurationError>},
    {"ConnectError", exception_object<Exc::ConnectError>},
    {"PoolTimeout", exception_object<Exc::PoolTimeout>},
    {"InterfaceError", exception_object<Exc::InterfaceError>},
    {"QueryError", exception_object<Exc::QueryError>},
    {"SqlSyntaxError", exception_object<Exc::SqlSyntaxError>},
    {"IntegrityError", exception_object<Exc::IntegrityError>},
    {"DataError", exception_object<Exc::DataError>},
    {"OperationTimeout", exception_object<Exc::OperationTimeout>},
    {"ParameterError", exception_object<Exc::ParameterError>},
    {"ProcValidationError", exception_object<Exc::ProcValidationError>},
    {"BulkFailure", exception_object<Exc::BulkFailure>},
    {"MergeFailure", exception_object<Exc::MergeFailure>},
    {"CatalogError", exception_object<Exc::CatalogError>},
    {"FeatureUnavailable", exception_object<Exc::FeatureUnavailable>},
    {"Credentials", make_credentials_type},
    {"EngineOptions", make_engine_options_type},
    {"load_dotenv", make_load_dotenv},
    {"Db2iEngine", make_db2i_engine_type},
    {"BatchStream", make_batch_stream_type},
    {"BlockingEngine", make_blocking_engine_type},
    {"BlockingBatchStream", make_blocking_batch_stream_type},
    {"BlockingProcStream", make_blocking_proc_stream_type},
    {"BulkReport", make_bulk_report_type},
    {"TaskFailure", make_task_failure_type},
    {"ParallelReport", make_parallel_report_type},
    {"plan_concurrency", make_plan_concurrency},
    {"ProcResult", make_proc_result_type},
    {"ProcStream", make_proc_stream_type},
    {"TableSync", make_table_sync_type},
    {"MergeReport", make_merge_report_type},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_vantorel",
    nullptr,
    // Not -1: with -1 a later import copies the first module's namespace
    // without calling the entry point, which would hand out a second module
    // object and let a subinterpreter in unchecked.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Written once under the main interpreter's lock.
PyObject* g_module = nullptr;

PyObject* init_module() {
    // Checked before anything is touched: a subinterpreter that imports
    // first must not bind the module (and the exit hook) to itself, and one
    // with a lock of its own must not touch this file's state at all. Up to
    // 3.12 CPython runs the entry point in the importing subinterpreter
    // before it refuses single-phase modules in isolated ones.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_vantorel: subinterpreters are not supported; import it from the main interpreter only");
        return nullptr;
    }
    if (g_module != nullptr) return Py_NewRef(g_module);

    // The exit and fork policy holds from the first moment, before any call.
    if (!install_process_hooks()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    if (populate(module.get(), kRegistrations) < 0) return nullptr;
    g_module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace
}  // namespace vantorel::py

PyMODINIT_FUNC PyInit__vantorel(void) {
    return vantorel::py::guarded([] { return vantorel::py::init_module(); });
}
