// Table sync from Python: TableSync (merge and transfer, awaitable and
// blocking) and MergeReport.
#pragma once

#include "py/pyref.h"

#include "py/engines.h"

namespace vantorel::py {

// Registration factories (new references).
PyObject* make_table_sync_type();
PyObject* make_merge_report_type();

// table_sync($self, source=None) of either engine: `self_state` is the
// engine's own state; `source`, when given, must be an instance of the
// engine's own type, whose state `state_of` reads.
PyObject* table_sync_of(PyObject* self, const EngineState& self_state, PyObject* args, PyObject* kwargs,
                        const EngineState& (*state_of)(PyObject*));

}  // namespace vantorel::py
