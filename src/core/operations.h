// Operation bodies, written once and run by both engines: the asynchronous
// one awaits them on the process-wide runtime, the blocking one drives the
// same coroutine on its own runtime.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <type_traits>

#include "core/pool.h"
#include "core/producer.h"
#include "runtime/blocking.h"

namespace vantorel::ops {

// Acquires a lease, then runs fn(lease) on a blocking thread. The job owns
// the lease: when the wait for it is abandoned the statement still runs to
// its end and the connection returns to the pool afterwards.
template <class F>
auto with_lease(std::shared_ptr<Engine> engine, F fn) -> asio::awaitable<std::invoke_result_t<F&, Lease&>> {
    Result<Lease> acquired = co_await engine->acquire();
    if (!acquired) co_return std::unexpected(std::move(acquired.error()));
    // Named before co_await: g++ 12 mishandles a capturing lambda written
    // inside a co_await expression.
    auto work = [lease = std::move(*acquired), fn = std::move(fn)]() mutable { return fn(lease); };
    auto job = co_await rt::run_blocking(std::move(work));
    co_return rt::flatten(std::move(job));
}

inline asio::awaitable<Result<std::int64_t>> execute(std::shared_ptr<Engine> engine, std::u16string sql,
                                                     Params params) {
    return with_lease(std::move(engine), [sql = std::move(sql), params = std::move(params)](Lease& lease) mutable {
        return lease.execute(sql, std::move(params));
    });
}

// Opens a query and starts the producer of its rows on `pool`.
inline asio::awaitable<Result<std::shared_ptr<RowProducer>>> open_rows(std::shared_ptr<Engine> engine,
                                                                        std::u16string sql, Params params,
                                                                        std::shared_ptr<rt::BlockingExecutor> pool,
                                                                        RowProducer::Shape shape) {
    Result<OpenCursor> opened = co_await open_cursor(std::move(engine), std::move(sql), std::move(params));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return RowProducer::start(std::move(pool), std::move(*opened), shape);
}

// A procedure's parameters and the lease that read them, which its CALL
// then runs on.
struct ProcCatalog {
    Lease lease;
    std::vector<ProcParam> params;
};

// Acquires a lease and reads the procedure's parameters from the catalog on
// a blocking thread. An overloaded name fails here, before any CALL;
// `method` names the caller in that error.
inline asio::awaitable<Result<ProcCatalog>> read_proc_catalog(std::shared_ptr<Engine> engine, std::string schema,
                                                              std::string proc, std::string method) {
    Result<Lease> acquired = co_await engine->acquire();
    if (!acquired) co_return std::unexpected(std::move(acquired.error()));
    auto read = [lease = std::move(*acquired), schema = std::move(schema), proc = std::move(proc),
                 method = std::move(method)]() mutable -> Result<ProcCatalog> {
        Result<std::vector<ProcParam>> params = lease.proc_columns(schema, proc);
        if (!params) return std::unexpected(std::move(params.error()));
        Result<void> single = check_single_signature(*params, method, schema, proc);
        if (!single) return std::unexpected(std::move(single.error()));
        return ProcCatalog{std::move(lease), std::move(*params)};
    };
    co_return rt::flatten(co_await rt::run_blocking(std::move(read)));
}

// Runs the CALL on the catalog's lease on a blocking thread and starts the
// producer of its rows on `pool`. An abandoned wait leaves the job to free
// what it opened.
inline asio::awaitable<Result<std::shared_ptr<RowProducer>>> open_proc(
    ProcCatalog catalog, std::string schema, std::string proc, std::vector<std::optional<ParamValue>> values,
    std::shared_ptr<rt::BlockingExecutor> pool, RowProducer::Shape shape) {
    auto call = [catalog = std::move(catalog), schema = std::move(schema), proc = std::move(proc),
                 values = std::move(values)]() mutable -> Result<OpenProc> {
        Result<ProcCursor> cursor = catalog.lease.call_proc_cursor(schema, proc, catalog.params, values);
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        return OpenProc{std::move(catalog.lease), std::move(*cursor)};
    };
    Result<OpenProc> opened = rt::flatten(co_await rt::run_blocking(std::move(call)));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return RowProducer::start(std::move(pool), std::move(*opened), shape);
}

// Creating the engine touches the ODBC environment: a blocking thread's job.
inline asio::awaitable<Result<std::shared_ptr<Engine>>> open_engine(SecretString connection_string,
                                                                   EngineOptions options) {
    auto create = [cs = std::move(connection_string), options = std::move(options)]() mutable {
        return Engine::create(std::move(cs), options);
    };
    auto job = co_await rt::run_blocking(std::move(create));
    co_return rt::flatten(std::move(job));
}

}  // namespace vantorel::ops
