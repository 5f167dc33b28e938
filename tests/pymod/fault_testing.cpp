// Allocation failures on demand, and this module's own Db2iEngine to meet
// them: every failure inside an operation must still complete its future
// and give its connection back. The operator new below is this module's
// only (its symbols are hidden), so nothing else in the process is touched.
#include "testing.h"

#include <cstdlib>
#include <new>

#include "py/config.h"
#include "py/engines.h"
#include "py/errors.h"

namespace {

// The allocation on this thread that throws, counting from 1; 0 = none.
thread_local long t_countdown = 0;
void* allocate(std::size_t size) {
    if (t_countdown > 0 && --t_countdown == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vantorel::testing {
namespace {

// fail_allocation(n): the n-th C++ allocation made on this thread from now
// on throws std::bad_alloc; 0 disarms. Returns whether an earlier arming
// was still pending (it never fired).
PyObject* fail_allocation(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    const bool pending = t_countdown > 0;
    t_countdown = n < 0 ? 0 : n;
    return PyBool_FromLong(pending);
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
