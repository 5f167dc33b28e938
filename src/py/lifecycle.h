// The process's life as Python code meets it: the exit hook installed at
// import, and the checks every entry point makes before starting work.
#pragma once

#include "py/pyref.h"

namespace vantorel {
class Engine;
class RowProducer;
}

namespace vantorel::py {

// At import: registers the exit hook with atexit (so that every handler the
// program registers afterwards runs before it, with the module fully
// working) and routes ODBC releases to the blocking pool. False with a
// Python error set.
bool install_process_hooks();

// False with InterfaceError set once the interpreter has begun to exit: a
// call made then (by an atexit handler registered before the import) fails
// at once instead of waiting for work that may no longer run.
bool accepting_work();

// False with InterfaceError set when the engine was made before a fork()
// that this process is the child of.
bool engine_usable(const Engine& engine);
// The same for a stream's producer.
bool producer_usable(const RowProducer& producer);

}  // namespace vantorel::py
