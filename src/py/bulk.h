// Bulk execution from Python: executebatch, batch_execute and
// parallel_execute of both engines, their reports and plan_concurrency.
#pragma once

#include "py/pyref.h"

#include "py/engines.h"

namespace vantorel::py {

enum class BulkMethod : unsigned char { ExecuteBatch, BatchExecute, ParallelExecute };

// Registration factories (new references).
PyObject* make_bulk_report_type();
PyObject* make_task_failure_type();
PyObject* make_parallel_report_type();
PyObject* make_plan_concurrency();

// Db2iEngine's bulk methods: the future of the report.
PyObject* bulk_to_future(const EngineState& state, BulkMethod method, PyObject* args, PyObject* kwargs);
// BlockingEngine's: the report itself.
PyObject* bulk_here(const EngineState& state, BulkMethod method, PyObject* args, PyObject* kwargs);

}  // namespace vantorel::py
