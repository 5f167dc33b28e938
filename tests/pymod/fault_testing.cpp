// Allocation failures on demand, and this module's own Db2iEngine to meet
// them: every failure inside an operation must still complete its future
// and give its connection back. The failing operator new (fail_alloc.cpp,
// shared with the C++ tests) is linked into this module alone: the rest of
// the process allocates as usual.
#include "testing.h"

#include "../cpp/fail_alloc.h"
#include "py/config.h"
#include "py/engines.h"
#include "py/errors.h"

namespace vantorel::testing {
namespace {

// fail_allocation(n): the n-th C++ allocation made on this thread from now
// on throws std::bad_alloc; 0 disarms. Returns whether an earlier arming
// was still pending (it never fired).
PyObject* fail_allocation(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(test::fail_allocation_after(n) > 0);
}

// This module's own copy of the class: its operations run on the code that
// fail_allocation reaches.
PyObject* engine_type(PyObject*, PyObject*) { return py::make_db2i_engine_type(); }
PyObject* engine_options_type(PyObject*, PyObject*) { return py::make_engine_options_type(); }

const TestingFunctions kFunctions{
    {"fail_allocation", fail_allocation, METH_O, "fail_allocation(n)\n--\n\n"},
    {"engine_type", engine_type, METH_NOARGS, "engine_type()\n--\n\n"},
    {"engine_options_type", engine_options_type, METH_NOARGS, "engine_options_type()\n--\n\n"},
};

}  // namespace
}  // namespace vantorel::testing
