#include "py/lifecycle.h"

#include "core/lifecycle.h"
#include "core/pool.h"
#include "core/producer.h"
#include "py/errors.h"
#include "py/handoff.h"
#include "runtime/runtime.h"

namespace vantorel::py {

namespace {

// atexit: from here on nothing outside a Python thread takes the lock and
// no new ODBC work starts; a batch of deliveries in progress ends first,
// and calls in the driver get a moment to return before the process tears
// the driver's libraries down.
PyObject* exit_hook(PyObject*, PyObject*) {
    lifecycle::close();
    handoff::close_for_exit();
    without_gil([] { (void)lifecycle::wait_for_work(lifecycle::kGrace); });
    Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_vantorel_exit", exit_hook, METH_NOARGS, nullptr};

}  // namespace

bool install_process_hooks() {
    static bool installed = false;  // written under the lock
    if (installed) return true;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref hook = Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
    if (!hook) return false;
    Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!registered) return false;
    rt::install_odbc_offload();
    installed = true;
    return true;
}

bool accepting_work() {
    if (lifecycle::accepting()) return true;
    raise(CoreError::interface("el interprete esta terminando; no se inicia trabajo nuevo"));
    return false;
}

bool engine_usable(const Engine& engine) {
    if (engine.usable()) return true;
    raise(forked_engine_error());
    return false;
}

}  // namespace vantorel::py

namespace vantorel::py {

bool producer_usable(const RowProducer& producer) {
    if (producer.usable()) return true;
    raise(forked_engine_error());
    return false;
}

}  // namespace vantorel::py
