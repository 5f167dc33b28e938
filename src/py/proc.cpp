// The procedure calls of both engines. Each runs in stages: the lease and
// the catalog on a blocking thread; the arguments resolved against the
// catalog with the interpreter lock (on the event loop's thread, or the
// calling thread of a BlockingEngine); the CALL on a blocking thread; then
// its rows through a row producer, drained into a ProcResult or handed to
// a stream.
#include "py/proc.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bind.h"
#include "core/odbc/utf16.h"
#include "core/operations.h"
#include "py/assembly.h"
#include "py/call.h"
#include "py/errors.h"
#include "py/lifecycle.h"

namespace vantorel::py {

namespace {

#define VANTOREL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))

// Rows per fetch of a materialising call.
constexpr std::uint64_t kDrainRows = 5000;
// Rows per chunk of a blocking stream's batch, as for query streams.
constexpr std::uint64_t kBlockingChunkRows = 1024;

using Values = std::vector<std::optional<ParamValue>>;
// The catalog's parameters, shared by the stages of a call and its stream.
using CatalogParams = std::shared_ptr<const std::vector<ProcParam>>;

bool is_stream(ProcMethod method) {
    return method == ProcMethod::CallProcStream || method == ProcMethod::CallProcArgsStream;
}

bool is_positional(ProcMethod method) {
    return method == ProcMethod::CallProcArgs || method == ProcMethod::CallProcArgsStream;
}

const char* method_name(ProcMethod method) {
    switch (method) {
        case ProcMethod::CallProc: return "call_proc";
        case ProcMethod::CallProcArgs: return "call_proc_args";
        case ProcMethod::CallProcStream: return "call_proc_stream";
        case ProcMethod::CallProcArgsStream: return "call_proc_args_stream";
    }
    return "call_proc";
}

// The name the argument messages start with: the streams share them with
// the calls they stream.
const char* message_owner(ProcMethod method) { return is_positional(method) ? "call_proc_args" : "call_proc"; }

ConvertOptions convert_options(const vantorel::EngineOptions& options) {
    return ConvertOptions{options.strip_char_padding, options.decimal_mode};
}

// ---- ProcResult ------------------------------------------------------------

struct ProcResultObject {
    PyObject_HEAD
    PyObject* result_sets;
    PyObject* out_params;
};

PyObject* g_result_type = nullptr;  // created once per process

ProcResultObject* result_of(PyObject* self) { return reinterpret_cast<ProcResultObject*>(self); }

void result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(result_of(self)->result_sets);
    Py_CLEAR(result_of(self)->out_params);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* result_sets_get(PyObject* self, void*) { return Py_NewRef(result_of(self)->result_sets); }
PyObject* out_params_get(PyObject* self, void*) { return Py_NewRef(result_of(self)->out_params); }

PyObject* result_repr(PyObject*) { return PyUnicode_FromString("ProcResult(result_sets=[...], out_params={...})"); }

PyGetSetDef g_result_getset[] = {
    {"result_sets", result_sets_get, nullptr, nullptr, nullptr},
    {"out_params", out_params_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_getset, g_result_getset},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec g_result_spec = {"vantorel.ProcResult", sizeof(ProcResultObject), 0, Py_TPFLAGS_DEFAULT,
                             g_result_slots};

Ref new_proc_result(Ref result_sets, Ref out_params) {
    if (g_result_type == nullptr && !Ref::steal(make_proc_result_type())) return {};
    auto* type = reinterpret_cast<PyTypeObject*>(g_result_type);
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) return {};
    result_of(object.get())->result_sets = result_sets.release();
    result_of(object.get())->out_params = out_params.release();
    return object;
}

// ---- arguments ---------------------------------------------------------------

struct ProcArgs {
    std::string schema;
    std::string proc;
    Ref params;  // as given, or (positional calls) the list of its items
    std::uint64_t batch_size = 0;
};

// schema, proc, params=None[, batch_size=None].
bool parse_args(ProcMethod method, PyObject* args, PyObject* kwargs, const vantorel::EngineOptions& options,
                ProcArgs& out) {
    static const char* kwlist[] = {"schema", "proc", "params", "batch_size", nullptr};
    static const char* kwlist_call[] = {"schema", "proc", "params", nullptr};
    static constexpr const char* kFormats[] = {"O!O!|O:call_proc", "O!O!|O:call_proc_args",
                                               "O!O!|OO:call_proc_stream", "O!O!|OO:call_proc_args_stream"};
    PyObject* schema = nullptr;
    PyObject* proc = nullptr;
    PyObject* params = Py_None;
    PyObject* size = Py_None;
    const char** names = is_stream(method) ? kwlist : kwlist_call;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kFormats[static_cast<int>(method)], const_cast<char**>(names),
                                     &PyUnicode_Type, &schema, &PyUnicode_Type, &proc, &params, &size)) {
        return false;
    }
    const std::optional<std::string_view> schema_text = utf8_of(schema);
    const std::optional<std::string_view> proc_text = schema_text ? utf8_of(proc) : std::nullopt;
    if (!proc_text) return false;
    out.schema.assign(*schema_text);
    out.proc.assign(*proc_text);
    out.params = Ref::borrow(params);
    if (!is_stream(method)) return true;
    std::optional<std::uint64_t> given;
    if (!optional_count(size, "batch_size", given)) return false;
    out.batch_size = given.value_or(options.stream_batch_size);
    // One row per item is the least a stream can hand out.
    if (out.batch_size == 0) out.batch_size = 1;
    return true;
}

bool check_named(PyObject* params) {
    if (params == Py_None || PyDict_Check(params)) return true;
    raise(CoreError::parameter("call_proc: params debe ser un dict {nombre: valor} (o None)"));
    return false;
}

// The items of a positional params, as a new list.
Ref positional_items(PyObject* params) {
    if (params == Py_None) return Ref::steal(PyList_New(0));
    // Subclasses are iterated, so their own __iter__ decides the items.
    if (PyList_Check(params) || PyTuple_Check(params)) return Ref::steal(PySequence_List(params));
    raise(CoreError::parameter(
        "call_proc_args: params debe ser una secuencia posicional (list/tuple) u None; use call_proc con un dict si "
        "quiere pasar parametros por nombre"));
    return {};
}

// Before the lease: what the materialising calls check at once.
bool check_early(ProcMethod method, Ref& params) {
    if (method == ProcMethod::CallProc) return check_named(params.get());
    if (method == ProcMethod::CallProcArgs) {
        params = positional_items(params.get());
        return static_cast<bool>(params);
    }
    return true;
}

// A value of the dict for the parameter's name, exact and case-sensitive;
// nullptr when there is none (and no error is set).
PyObject* lookup_param(PyObject* dict, std::string_view name) {
    Ref key = Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!key) return nullptr;
    return PyDict_GetItemWithError(dict, key.get());
}

bool resolve_named_values(PyObject* dict, std::span<const ProcParam> params, Values& out) {
    Values values(params.size());
    if (dict == Py_None) {
        out = std::move(values);
        return true;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::string& name = params[i].name;
        PyObject* found = lookup_param(dict, name);  // borrowed
        if (found == nullptr && PyErr_Occurred()) return false;
        // "@ID" in the catalog is also found as "ID".
        if (found == nullptr && name.starts_with('@')) {
            found = lookup_param(dict, std::string_view(name).substr(1));
            if (found == nullptr && PyErr_Occurred()) return false;
        }
        if (found == nullptr) continue;
        Ref held = Ref::borrow(found);  // a conversion hook may change the dict
        ParamValue value;
        if (found != Py_None && !param_value_from_python(found, value)) return false;
        values[i] = std::move(value);
    }
    out = std::move(values);
    return true;
}

bool resolve_positional_items(PyObject* items, std::span<const ProcParam> params, const ProcArgs& args, Values& out) {
    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(items));
    if (count != params.size()) {
        raise(CoreError::parameter("call_proc_args: " + args.schema + "." + args.proc + " espera " +
                                   std::to_string(params.size()) + " parametro(s) (en orden ordinal), se recibieron " +
                                   std::to_string(count)));
        return false;
    }
    Values values(params.size());
    std::vector<ProcParamError> failures;
    for (std::size_t j = 0; j < count; ++j) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items, static_cast<Py_ssize_t>(j)));
        if (item.get() == Py_None) continue;
        ParamValue value;
        if (!param_value_from_python(item.get(), value)) return false;
        const ProcParam& param = params[j];
        if (param.direction == kParamOut) continue;  // never bound
        const std::string text = param_value_to_text(&value).value_or("");
        if (std::optional<std::string> message = check_proc_arg(param, text)) {
            failures.push_back(ProcParamError{param.name, declared_type(param), text, std::move(*message), j});
        }
        values[j] = std::move(value);
    }
    if (!failures.empty()) {
        raise(Exc::ProcValidationError, proc_validation_message(args.schema, args.proc, failures));
        return false;
    }
    out = std::move(values);
    return true;
}

// After the catalog read: the values to bind, aligned with the catalog.
bool resolve_values(ProcMethod method, ProcArgs& args, std::span<const ProcParam> params, Values& out) {
    if (params.empty()) {
        raise(CoreError::parameter(std::string(message_owner(method)) + ": no se encontro el procedimiento " +
                                   args.schema + "." + args.proc + " en el catalogo (o no tiene parametros)"));
        return false;
    }
    switch (method) {
        case ProcMethod::CallProcStream:
            if (!check_named(args.params.get())) return false;
            [[fallthrough]];
        case ProcMethod::CallProc: return resolve_named_values(args.params.get(), params, out);
        case ProcMethod::CallProcArgsStream:
            args.params = positional_items(args.params.get());
            if (!args.params) return false;
            [[fallthrough]];
        case ProcMethod::CallProcArgs: return resolve_positional_items(args.params.get(), params, args, out);
    }
    return false;
}

RowProducer::Shape producer_shape(ProcMethod method, bool blocking, std::uint64_t batch_size,
                                  const vantorel::EngineOptions& options) {
    if (!is_stream(method)) return RowProducer::Shape{kDrainRows, 2, false, true};
    // The blocking stream fetches what __next__ asks for, in chunks it
    // converts while the next is fetched; an error ends it.
    if (blocking) return RowProducer::Shape{std::min(batch_size, kBlockingChunkRows), 3, true, true};
    // The asynchronous one reads ahead and goes on after a fetch error.
    return RowProducer::Shape{batch_size, static_cast<std::size_t>(options.prefetch_batches), false, false};
}

// ---- draining a call into a ProcResult ----------------------------------------

// Fed item by item with the lock held, by the blocking caller or the event
// loop. As in the fetch methods, a conversion failure waits for the rest of
// the results, and a driver error met meanwhile is the one raised.
class ProcAssembly {
public:
    ProcAssembly(CatalogParams params, const vantorel::EngineOptions& options)
        : params_(std::move(params)), options_(options) {}

    // True once the outcome is known.
    bool add(RowProducer::Item& item, RowProducer& producer) {
        if (!started_ && !start(producer)) return fail(fetch_exception(), producer);
        if (auto* rows = std::get_if<Batch>(&item)) {
            if (!error_ && !append(*rows)) {
                error_ = fetch_exception();
                producer.drain();
            }
            producer.recycle(std::move(*rows));
            return false;
        }
        if (auto* next = std::get_if<RowProducer::NextSet>(&item)) {
            if (!error_ && !next_set(std::move(next->columns))) {
                error_ = fetch_exception();
                producer.drain();
            }
            return false;
        }
        if (auto* error = std::get_if<CoreError>(&item)) {
            producer.close();
            Ref exception = to_py_err(*error).instance();
            return fail(exception ? std::move(exception) : fetch_exception(), producer);
        }
        if (error_) return fail(std::move(error_), producer);
        auto& end = std::get<RowProducer::End>(item);
        if (current_ && PyList_Append(sets_.get(), current_.get()) < 0) return fail(fetch_exception(), producer);
        const std::vector<OutValue> none;
        Ref out = out_params_to_pydict(*params_, end.out_values ? *end.out_values : none, convert_options(options_));
        if (!out) return fail(fetch_exception(), producer);
        result_ = new_proc_result(std::move(sets_), std::move(out));
        if (!result_) return fail(fetch_exception(), producer);
        return true;
    }

    // The ProcResult (new reference), or nullptr with the exception set.
    PyObject* outcome() {
        if (result_) return result_.release();
        if (error_) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error_.get())), error_.get());
        return nullptr;
    }

private:
    bool start(RowProducer& producer) {
        started_ = true;
        sets_ = Ref::steal(PyList_New(0));
        if (!sets_) return false;
        // A cursor is on a result set exactly when it has columns.
        if (producer.columns().empty()) return true;
        return next_set(producer.columns(), false);
    }

    bool next_set(std::vector<ColumnMeta> columns, bool close_current = true) {
        if (close_current && current_ && PyList_Append(sets_.get(), current_.get()) < 0) return false;
        current_ = Ref::steal(PyList_New(0));
        if (!current_) return false;
        columns_ = std::move(columns);
        converter_.reset();
        return true;
    }

    bool append(const Batch& rows) {
        if (!converter_) {
            converter_.emplace(columns_, convert_options(options_));
            if (converter_->failed()) return false;
        }
        return converter_->append_dicts(current_.get(), rows);
    }

    bool fail(Ref exception, RowProducer& producer) {
        producer.close();
        error_ = std::move(exception);
        result_.reset();
        return true;
    }

    CatalogParams params_;
    const vantorel::EngineOptions& options_;
    bool started_ = false;
    Ref sets_;
    Ref current_;
    std::vector<ColumnMeta> columns_;
    std::optional<RowConverter> converter_;
    Ref error_;
    Ref result_;
};

// ---- Db2iEngine ----------------------------------------------------------------

// One procedure call of Db2iEngine, stage by stage; every Python step runs
// on the event loop's thread, and a step that finds the future cancelled
// goes no further (what it holds, a lease or a producer, is let go).
class AsyncProc : public std::enable_shared_from_this<AsyncProc> {
public:
    AsyncProc(std::shared_ptr<Call> call, rt::Runtime& runtime, const EngineState& state, ProcMethod method,
              ProcArgs args)
        : call_(std::move(call)),
          runtime_(runtime),
          engine_(state.engine),
          options_(state.options),
          method_(method),
          params_given_(std::move(args.params)),
          args_(std::move(args)) {}

    void start() {
        auto body = ops::read_proc_catalog(engine_, args_.schema, args_.proc, method_name(method_));
        rt::spawn(
            runtime_, std::move(body),
            [self = shared_from_this()](rt::JobResult<Result<ops::ProcCatalog>> outcome) {
                self->on_catalog(std::move(outcome));
            },
            call_->token());
    }

private:
    // A runtime thread.
    void on_catalog(rt::JobResult<Result<ops::ProcCatalog>> outcome) {
        if (!outcome) {
            if (!outcome.error().is_cancelled()) call_->deliver_fault(outcome.error().detail);
            return;
        }
        if (!*outcome) return call_->deliver_error(std::move(outcome->error()));
        auto catalog = std::make_shared<ops::ProcCatalog>(std::move(**outcome));
        call_->post([self = shared_from_this(), catalog](Call& call) { self->resolve(call, std::move(*catalog)); });
    }

    // The loop's thread, lock held.
    void resolve(Call& call, ops::ProcCatalog catalog) {
        if (call.settled()) return;  // the lease goes back with `catalog`
        // The params argument as a local: whatever happens in this step, it
        // is let go here, with the lock.
        ProcArgs args{args_.schema, args_.proc, params_given_.take(), args_.batch_size};
        Values values;
        if (!resolve_values(method_, args, catalog.params, values)) return call.reject(fetch_exception());
        params_ = std::make_shared<const std::vector<ProcParam>>(catalog.params);
        const RowProducer::Shape shape = producer_shape(method_, false, args_.batch_size, options_);
        auto body = ops::open_proc(std::move(catalog), args_.schema, args_.proc, std::move(values),
                                   runtime_.blocking_pool(), shape);
        rt::spawn(
            runtime_, std::move(body),
            [self = shared_from_this()](rt::JobResult<Result<std::shared_ptr<RowProducer>>> outcome) {
                self->on_open(std::move(outcome));
            },
            call.token());
    }

    // A runtime thread.
    void on_open(rt::JobResult<Result<std::shared_ptr<RowProducer>>> outcome) {
        if (!outcome) {
            if (!outcome.error().is_cancelled()) call_->deliver_fault(outcome.error().detail);
            return;
        }
        if (is_stream(method_)) {
            call_->deliver(
                std::move(*outcome),
                [params = params_, options = options_](std::shared_ptr<RowProducer>& producer) {
                    return wrap_proc_stream(std::move(producer), options, *params);
                },
                // Opened for a future that no longer waits: nobody reads it.
                [](std::shared_ptr<RowProducer>&& producer) { producer->close(); });
            return;
        }
        if (!*outcome) return call_->deliver_error(std::move(outcome->error()));
        auto drain = std::make_shared<AsyncAssembly<ProcAssembly, CatalogParams>>(call_, params_, options_);
        drain->attach(std::move(**outcome));
    }

    std::shared_ptr<Call> call_;
    rt::Runtime& runtime_;  // the process runtime: never destroyed
    std::shared_ptr<Engine> engine_;
    vantorel::EngineOptions options_;
    ProcMethod method_;
    // The params argument: this object may go on any thread, so it is held
    // as a reference that lets go with the lock.
    SharedRef params_given_;
    ProcArgs args_;  // its `params` stays empty: the Python object is params_given_
    CatalogParams params_;
};

}  // namespace

Ref out_params_to_pydict(std::span<const ProcParam> params, std::span<const OutValue> values,
                         const ConvertOptions& options) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (const auto& [position, text] : values) {
        if (position >= params.size()) continue;
        const ProcParam& param = params[position];
        Ref key = str_from_utf8(param.name);
        if (!key) return {};
        Ref value = text ? column_value_to_py(param.data_type, ColumnValue(odbc::to_utf16(*text)), options)
                         : Ref::borrow(Py_None);
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
    }
    return dict;
}

PyObject* make_proc_result_type() {
    return Py_XNewRef(cached_type(g_result_type, &g_result_spec, "ProcResult"));
}

PyObject* call_proc_to_future(const EngineState& state, ProcMethod method, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        ProcArgs parsed;
        if (!parse_args(method, args, kwargs, state.options, parsed)) return nullptr;
        if (!check_early(method, parsed.params)) return nullptr;
        if (!ready(state)) return nullptr;
        if (is_stream(method) && !Ref::steal(make_proc_stream_type())) return nullptr;
        rt::Runtime* runtime = process_runtime();
        if (runtime == nullptr) return nullptr;
        std::shared_ptr<Call> call = Call::create(true);
        if (!call) return nullptr;
        PyObject* future = Py_NewRef(call->future());
        auto proc = std::make_shared<AsyncProc>(std::move(call), *runtime, state, method, std::move(parsed));
        proc->start();
        return future;
    });
}

PyObject* call_proc_here(EngineState& state, ProcMethod method, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        ProcArgs parsed;
        if (!parse_args(method, args, kwargs, state.options, parsed)) return nullptr;
        if (!check_no_running_loop()) return nullptr;
        if (!check_early(method, parsed.params)) return nullptr;
        if (!ready(state)) return nullptr;
        std::shared_ptr<rt::Runtime> runtime = state.runtime;

        auto read = ops::read_proc_catalog(state.engine, parsed.schema, parsed.proc, method_name(method));
        auto catalog = without_gil([&] { return rt::block_on(*runtime, std::move(read)); });
        if (!catalog) return raise_internal_fault(catalog.error().detail);
        if (!*catalog) return raise(catalog->error());

        Values values;
        if (!resolve_values(method, parsed, (*catalog)->params, values)) return nullptr;
        auto params = std::make_shared<const std::vector<ProcParam>>((*catalog)->params);
        const RowProducer::Shape shape = producer_shape(method, true, parsed.batch_size, state.options);
        auto open = ops::open_proc(std::move(**catalog), parsed.schema, parsed.proc, std::move(values),
                                   runtime->blocking_pool(), shape);
        auto opened = without_gil([&] { return rt::block_on(*runtime, std::move(open)); });
        if (!opened) return raise_internal_fault(opened.error().detail);
        if (!*opened) return raise(opened->error());
        std::shared_ptr<RowProducer> producer = std::move(**opened);

        if (is_stream(method)) {
            return wrap_blocking_proc_stream(std::move(producer), parsed.batch_size, state.options, *params)
                .release();
        }
        ProcAssembly assembly(params, state.options);
        return assemble_here(*producer, assembly);
    });
}

}  // namespace vantorel::py
