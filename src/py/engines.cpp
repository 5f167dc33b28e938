#include "py/engines.h"

#include "core/operations.h"
#include "core/producer.h"
#include "core/text_limits.h"
#include "py/assembly.h"
#include "py/call.h"
#include "py/config.h"
#include "py/convert.h"
#include "py/errors.h"
#include "py/lifecycle.h"

namespace vantorel::py {

namespace {

// Rows per chunk: large enough that handing a chunk over costs nothing
// measurable, small enough that a few chunks stay in the CPU caches.
constexpr RowProducer::Shape kChunks{1024, 3, false, true};

// What a fetch method builds from the chunks as they arrive.
class ShapeBuilder {
public:
    ShapeBuilder(FetchShape shape, const vantorel::EngineOptions& options) : shape_(shape), options_(options) {}

    // Converts a chunk into the result. False with a Python error set.
    bool add(const std::vector<ColumnMeta>& columns, const Batch& chunk) {
        if (!start(columns)) return false;
        switch (shape_) {
            case FetchShape::All: return converter_->append_dicts(result_.get(), chunk);
            case FetchShape::Column: return converter_->append_first_cells(result_.get(), chunk);
            case FetchShape::One:
                if (!result_ && !chunk.empty()) result_ = converter_->dict(chunk.front());
                return static_cast<bool>(result_);
            case FetchShape::Value:
                if (!result_ && !chunk.empty()) {
                    result_ = columns.empty() ? Ref::borrow(Py_None) : converter_->cell(0, chunk.front().front());
                }
                return static_cast<bool>(result_);
        }
        return false;
    }

    // The rows after the first do not matter to fetch_one and fetch_value.
    bool complete() const noexcept {
        return (shape_ == FetchShape::One || shape_ == FetchShape::Value) && static_cast<bool>(result_);
    }

    // The result once every chunk has been added.
    Ref finish(const std::vector<ColumnMeta>& columns) {
        if (!start(columns)) return {};
        if (!result_) return Ref::borrow(Py_None);  // One and Value of an empty result
        return std::move(result_);
    }

private:
    bool start(const std::vector<ColumnMeta>& columns) {
        if (converter_) return true;
        converter_.emplace(columns, ConvertOptions{options_.strip_char_padding, options_.decimal_mode});
        if (converter_->failed()) return false;
        if (shape_ == FetchShape::All || shape_ == FetchShape::Column) {
            result_ = Ref::steal(PyList_New(0));
            return static_cast<bool>(result_);
        }
        return true;
    }

    FetchShape shape_;
    const vantorel::EngineOptions& options_;
    std::optional<RowConverter> converter_;
    Ref result_;
};

// One fetch method's consumer of a producer, fed item by item with the lock
// held, by whichever thread holds it: the blocking caller or the event
// loop. The rows are converted while later ones are fetched; yet the errors
// come out as if everything had been fetched first and converted after: a
// conversion failure waits for the rest of the result, and a fetch failure
// met meanwhile is the one raised.
class FetchAssembly {
public:
    FetchAssembly(FetchShape shape, const vantorel::EngineOptions& options) : builder_(shape, options) {}

    // True once the outcome is known: outcome() then gives it.
    bool add(RowProducer::Item& item, RowProducer& producer) {
        if (auto* rows = std::get_if<Batch>(&item)) {
            if (!conversion_error_ && !builder_.complete()) {
                if (!builder_.add(producer.columns(), *rows)) {
                    conversion_error_ = fetch_exception();
                    producer.drain();
                } else if (builder_.complete()) {
                    producer.drain();
                }
            }
            producer.recycle(std::move(*rows));
            return false;
        }
        if (auto* error = std::get_if<CoreError>(&item)) {
            // The first fetch error ends the query, whatever conversion met.
            producer.close();
            conversion_error_ = to_py_err(*error).instance();
            if (!conversion_error_) conversion_error_ = fetch_exception();
            failed_ = true;
            return true;
        }
        if (conversion_error_) {
            failed_ = true;
        } else {
            result_ = builder_.finish(producer.columns());
            if (!result_) {
                conversion_error_ = fetch_exception();
                failed_ = true;
            }
        }
        return true;
    }

    // The result (new reference), or nullptr with the exception set.
    PyObject* outcome() {
        if (!failed_) return result_.release();
        Ref error = std::move(conversion_error_);
        if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        return nullptr;
    }

private:
    ShapeBuilder builder_;
    Ref conversion_error_;  // the exception to raise, once the fetch has ended
    Ref result_;
    bool failed_ = false;
};

using AsyncFetch = AsyncAssembly<FetchAssembly, FetchShape>;

}  // namespace

bool ready(const EngineState& state) {
    if (!accepting_work()) return false;
    return engine_usable(*state.engine);
}

PyObject* fetch_on_this_thread(EngineState& state, std::u16string sql, Params params, FetchShape shape) {
    if (!ready(state)) return nullptr;
    auto opened = without_gil([&] {
        return rt::block_on(*state.runtime, ops::open_rows(state.engine, std::move(sql), std::move(params),
                                                           state.runtime->blocking_pool(), kChunks));
    });
    if (!opened) return raise_internal_fault(opened.error().detail);
    if (!*opened) return raise(opened->error());
    std::shared_ptr<RowProducer> producer = std::move(**opened);
    FetchAssembly assembly(shape, state.options);
    return assemble_here(*producer, assembly);
}

PyObject* fetch_to_future(const EngineState& state, std::u16string sql, Params params, FetchShape shape) {
    if (!ready(state)) return nullptr;
    rt::Runtime* runtime = process_runtime();
    if (runtime == nullptr) return nullptr;
    std::shared_ptr<Call> call = Call::create(true);
    if (!call) return nullptr;
    PyObject* future = Py_NewRef(call->future());
    auto fetch = std::make_shared<AsyncFetch>(call, shape, state.options);
    auto body = ops::open_rows(state.engine, std::move(sql), std::move(params), runtime->blocking_pool(), kChunks);
    rt::spawn(
        *runtime, std::move(body),
        [fetch, call](rt::JobResult<Result<std::shared_ptr<RowProducer>>> opened) {
            if (!opened) {
                if (!opened.error().is_cancelled()) call->deliver_fault(opened.error().detail);
                return;
            }
            if (!*opened) return call->deliver_error(std::move(opened->error()));
            fetch->attach(std::move(**opened));
        },
        call->token());
    return future;
}

bool sql_from_str(PyObject* str, std::u16string& sql) {
    if (!units_from_str(str, sql)) return false;
    if (auto fits = check_sql_length(sql.size()); !fits) {
        raise(fits.error());
        return false;
    }
    return true;
}

bool optional_count(PyObject* value, const char* name, std::optional<std::uint64_t>& out) {
    if (value == Py_None) return true;
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be int or None, not %s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    const unsigned long long count = PyLong_AsUnsignedLongLong(value);
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = count;
    return true;
}

bool parse_sql_params(PyObject* args, PyObject* kwargs, const char* format, std::u16string& sql,
                      PyObject*& params) {
    static const char* kwlist[] = {"sql", "params", nullptr};
    PyObject* sql_obj = nullptr;
    params = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &PyUnicode_Type, &sql_obj,
                                     &params)) {
        return false;
    }
    return sql_from_str(sql_obj, sql);
}

namespace {

bool take_options(PyObject* options_obj, vantorel::EngineOptions& options) {
    if (options_obj != Py_None && !is_engine_options(options_obj)) {
        PyErr_Format(PyExc_TypeError, "argument 'options' must be vantorel.EngineOptions or None, not %s",
                     Py_TYPE(options_obj)->tp_name);
        return false;
    }
    options = options_of(options_obj);
    return true;
}

}  // namespace

bool parse_connect_args(PyObject* args, PyObject* kwargs, const char* format, SecretString& dsn,
                        vantorel::EngineOptions& options) {
    static const char* kwlist[] = {"credentials", "options", nullptr};
    PyObject* credentials = nullptr;
    PyObject* options_obj = Py_None;
    PyObject* type = credentials_type();
    if (type == nullptr) return false;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), type, &credentials,
                                     &options_obj)) {
        return false;
    }
    if (!take_options(options_obj, options)) return false;
    auto resolved = resolve_dsn(credentials);
    if (!resolved) {
        raise(resolved.error());
        return false;
    }
    dsn = std::move(*resolved);
    return true;
}

bool parse_from_env_args(PyObject* args, PyObject* kwargs, const char* format, SecretString& dsn,
                         vantorel::EngineOptions& options, bool (*before_env)()) {
    static const char* kwlist[] = {"client_code", "environment", "options", nullptr};
    PyObject* client_code = nullptr;
    PyObject* environment = Py_None;
    PyObject* options_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &client_code, &environment,
                                     &options_obj)) {
        return false;
    }
    if (before_env != nullptr && !before_env()) return false;
    if (!take_options(options_obj, options)) return false;
    std::optional<CredentialsData> data = credentials_from_env(client_code, environment);
    if (!data) return false;
    auto resolved = vantorel::resolve_dsn(*data);
    if (!resolved) {
        raise(resolved.error());
        return false;
    }
    dsn = std::move(*resolved);
    return true;
}

bool check_no_running_loop() {
    static PyObject* get_running_loop = nullptr;  // looked up once, under the lock
    if (get_running_loop == nullptr) {
        Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
        if (!asyncio) return false;
        get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
        if (get_running_loop == nullptr) return false;
    }
    Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop));
    if (!loop) {
        PyErr_Clear();  // no loop runs on this thread
        return true;
    }
    raise(Exc::InterfaceError,
          "BlockingEngine: hay un event loop de asyncio corriendo en este hilo. Usa la API async (Db2iEngine) o "
          "llama desde un hilo sin event loop.");
    return false;
}

// The pool's lock is not taken with the interpreter lock held; the
// connections themselves are closed on the blocking pool.
void close_engine(const std::shared_ptr<Engine>& engine) {
    if (engine) without_gil([&] { engine->close(); });
}

void release_engine(std::shared_ptr<Engine>& engine) {
    if (engine) without_gil([&] { engine.reset(); });
}

}  // namespace vantorel::py
