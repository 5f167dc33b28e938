// Stored procedures from Python: the four calls of each engine, ProcResult,
// and what the procedure streams share with them.
#pragma once

#include "py/pyref.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/options.h"
#include "core/proc.h"
#include "core/producer.h"
#include "py/convert.h"
#include "py/engines.h"

namespace vantorel::py {

enum class ProcMethod : unsigned char { CallProc, CallProcArgs, CallProcStream, CallProcArgsStream };

// Registration factories (new references).
PyObject* make_proc_result_type();
PyObject* make_proc_stream_type();           // stream.cpp
PyObject* make_blocking_proc_stream_type();  // stream.cpp

// Db2iEngine's procedure methods: the future of a ProcResult or a ProcStream.
PyObject* call_proc_to_future(const EngineState& state, ProcMethod method, PyObject* args, PyObject* kwargs);
// BlockingEngine's: the ProcResult or the BlockingProcStream itself.
PyObject* call_proc_here(EngineState& state, ProcMethod method, PyObject* args, PyObject* kwargs);

// The OUT and INOUT values keyed by parameter name, each typed by its
// parameter's declared SQL type. Lock held; null with a Python error set.
Ref out_params_to_pydict(std::span<const ProcParam> params, std::span<const OutValue> values,
                         const ConvertOptions& options);

// The streams over a procedure's producer (stream.cpp). Lock held.
Ref wrap_proc_stream(std::shared_ptr<RowProducer> producer, const vantorel::EngineOptions& options,
                     std::vector<ProcParam> params);
Ref wrap_blocking_proc_stream(std::shared_ptr<RowProducer> producer, std::uint64_t batch_size,
                              const vantorel::EngineOptions& options, std::vector<ProcParam> params);

}  // namespace vantorel::py
