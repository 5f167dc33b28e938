// The engine's pool against the sandbox database (and the scripted driver
// for the driver answers the sandbox cannot give).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../scripted_driver/testing.h"
#include "fail_alloc.h"
#include "core/pool.h"
#include "runtime/runtime.h"
#include "sandbox.h"

using namespace std::chrono_literals;
namespace rt = vantorel::rt;
using vantorel::CoreError;
using vantorel::Engine;
using vantorel::EngineOptions;
using vantorel::ErrorKind;
using vantorel::Lease;
using vantorel::Result;
using vantorel::SecretString;
using vantorel::test::describe;
using vantorel::test::query_sql;
using vantorel::test::run_sql;
using vantorel::test::u16;

namespace {

// One two-worker runtime serves every test in this binary and is created on first use. The Result
// from create is unwrapped directly.
rt::Runtime& runtime() {
    static std::shared_ptr<rt::Runtime> shared = *rt::Runtime::create(2);
    return *shared;
}

// A failed create is recorded through EXPECT_TRUE. The connection string defaults to the
// sandbox's.
std::shared_ptr<Engine> make_engine(std::uint64_t pool_size, SecretString cs = vantorel::test::sandbox_connection_string()) {
    EngineOptions options;
    options.pool_size = pool_size;
    auto engine = Engine::create(std::move(cs), options);
    EXPECT_TRUE(engine.has_value());
    return *engine;
}

// block_on drives the acquire on the shared runtime until it finishes. flatten folds the job's own
// outcome, such as a cancellation, and the acquire's Result into one Result<Lease>.
Result<Lease> acquire(const std::shared_ptr<Engine>& engine) {
    return rt::flatten(rt::block_on(runtime(), engine->acquire()));
}

// On failure this returns an empty Lease, so the test records the error and carries on.
Lease must_acquire(const std::shared_ptr<Engine>& engine) {
    auto lease = acquire(engine);
    EXPECT_TRUE(lease.has_value()) << describe(lease.error());
    return lease ? std::move(*lease) : Lease();
}

// An acquire started as a task on the runtime, to be waited for later.
struct PendingAcquire {
    // The promise is shared with the completion callback, which may run on a runtime thread. It is
    // declared before future because the future is taken from it during member initialisation.
    std::shared_ptr<std::promise<rt::JobResult<Result<Lease>>>> promise =
        std::make_shared<std::promise<rt::JobResult<Result<Lease>>>>();
    std::future<rt::JobResult<Result<Lease>>> future = promise->get_future();
    rt::TaskHandle handle;

    // handle is assigned in the body, after promise and future exist. Keeping it lets a test abort
    // the task.
    explicit PendingAcquire(const std::shared_ptr<Engine>& engine) {
        handle = rt::spawn(runtime(), engine->acquire(),
                           [p = promise](rt::JobResult<Result<Lease>> r) { p->set_value(std::move(r)); });
    }
};

// Polls every 5 ms and returns false once the limit (10 s by default) has passed with pred still
// false.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// std::get throws if the first cell is not text. The copy narrows each UTF-16 unit to one char,
// which only works for ASCII digits.
std::int64_t int_value(const vantorel::QueryResult& r) {
    const auto& text = std::get<std::u16string>(r.rows.at(0).at(0));
    return std::stoll(std::string(text.begin(), text.end()));  // ASCII digits
}

// Returns -1 when the query fails, a value no backend pid has.
std::int64_t backend_pid(SQLHDBC conn) {
    auto r = query_sql(conn, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r.has_value()) << describe(r.error());
    return r ? int_value(*r) : -1;
}

}  // namespace

class PoolTest : public vantorel::test::SandboxTest {
protected:
    // Server sessions of the test role in the test database, other than the
    // one asking.
    std::int64_t sessions() {
        // The pid <> pg_backend_pid() filter leaves out the fixture's own session. The count is
        // therefore the engine's connections plus any left over by earlier tests.
        return int_value(must_query(
            "SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND datname = current_database() "
            "AND backend_type = 'client backend' AND pid <> pg_backend_pid()"));
    }
    // The view lags behind a disconnect.
    bool sessions_settle_at(std::int64_t n) {
        // Waits until the count is exactly n, with wait_until's 10 s default.
        return wait_until([&] { return sessions() == n; });
    }
};

// The pool opens connections only on demand. With both connections leased, a third acquire is
// counted as waiting and stays unresolved for at least 50 ms. Returning a hands that same
// connection to the waiter, so size stays 2.
TEST_F(PoolTest, FullPoolMakesAcquireWaitAndAReturnedLeaseSatisfiesIt) {
    auto engine = make_engine(2);
    EXPECT_EQ(engine->size(), 0u) << "a new pool holds no connection";
    Lease a = must_acquire(engine);
    Lease b = must_acquire(engine);
    const SQLHDBC a_handle = a.connection();

    PendingAcquire third(engine);
    ASSERT_TRUE(wait_until([&] { return engine->waiting_count() == 1; }));
    EXPECT_EQ(third.future.wait_for(50ms), std::future_status::timeout);

    a.reset();
    ASSERT_EQ(third.future.wait_for(10s), std::future_status::ready);
    auto got = third.future.get();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << describe(got->error());
    EXPECT_EQ((*got)->connection(), a_handle) << "the returned connection is handed on";
    EXPECT_EQ(engine->size(), 2u);
    EXPECT_EQ(engine->waiting_count(), 0u);
}

// b is returned before a, so the next two acquires get b's connection and then a's. Idle
// connections leave in the order they came back, and size stays 2.
TEST_F(PoolTest, IdleConnectionsAreReusedOldestFirst) {
    auto engine = make_engine(3);
    Lease a = must_acquire(engine);
    Lease b = must_acquire(engine);
    const SQLHDBC first = b.connection();
    const SQLHDBC second = a.connection();
    b.reset();  // returned first: the oldest idle
    a.reset();
    EXPECT_EQ(engine->idle_count(), 2u);
    Lease c = must_acquire(engine);
    Lease d = must_acquire(engine);
    EXPECT_EQ(c.connection(), first);
    EXPECT_EQ(d.connection(), second);
    EXPECT_EQ(engine->size(), 2u);
}

// max_size reports 1 for a requested size of 0. Aborting the waiting task fails the job itself as
// cancelled and removes the waiter. When the held lease returns, the connection goes idle instead
// of to the aborted waiter.
TEST_F(PoolTest, PoolSizeZeroBehavesAsOneAndAnAbortedWaiterTakesNothing) {
    auto engine = make_engine(0);
    EXPECT_EQ(engine->max_size(), 1u);
    Lease held = must_acquire(engine);

    PendingAcquire waiting(engine);
    ASSERT_TRUE(wait_until([&] { return engine->waiting_count() == 1; }));
    waiting.handle.abort();
    ASSERT_EQ(waiting.future.wait_for(5s), std::future_status::ready);
    auto r = waiting.future.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(engine->waiting_count(), 0u);
    EXPECT_EQ(engine->size(), 1u);
    EXPECT_EQ(engine->leased_count(), 1u);

    held.reset();
    EXPECT_EQ(engine->idle_count(), 1u) << "nothing was handed to the aborted waiter";
    Lease again = must_acquire(engine);
    EXPECT_TRUE(again);
    EXPECT_EQ(engine->size(), 1u);
}

// The coroutine acquire on the test thread and acquire_blocking on another thread wait on the same
// held connection. Each fails with PoolTimeout after about 30 s, and the 29 to 45 s bounds leave
// room for scheduling. This test alone takes about half a minute.
TEST_F(PoolTest, WaitLimitIsThirtySecondsThenPoolTimeout) {
    auto engine = make_engine(1);
    Lease held = must_acquire(engine);
    const auto start = std::chrono::steady_clock::now();
    // The awaitable and the one driven from a plain thread share the limit.
    auto from_thread = std::async(std::launch::async, [&] { return engine->acquire_blocking(); });
    auto awaited = acquire(engine);
    const auto waited = std::chrono::steady_clock::now() - start;
    auto blocking = from_thread.get();
    for (const auto* r : {&awaited, &blocking}) {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().kind(), ErrorKind::PoolTimeout);
        EXPECT_EQ(r->error().display(), "tiempo de espera agotado esperando una conexion del pool");
    }
    EXPECT_GE(waited, 29s);
    EXPECT_LT(waited, 45s);
    EXPECT_EQ(engine->waiting_count(), 0u);
    EXPECT_EQ(engine->leased_count(), 1u);
    EXPECT_EQ(engine->size(), 1u);
}

// The backend is killed from the fixture's own session. The test then waits until pg_stat_activity
// no longer lists it, so the next acquire finds the server side gone.
TEST_F(PoolTest, TerminatedBackendIsReplacedOnTheNextAcquire) {
    auto engine = make_engine(1);
    Lease first = must_acquire(engine);
    const auto old_pid = backend_pid(first.connection());
    first.reset();

    must_run("SELECT pg_terminate_backend(" + std::to_string(old_pid) + ")");
    ASSERT_TRUE(wait_until([&] {
        return int_value(must_query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(old_pid))) == 0;
    }));

    // The driver still answers "alive" until a statement has failed: that
    // statement's error reaches the caller...
    Lease second = must_acquire(engine);
    auto failed = run_sql(second.connection(), "SELECT 1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
    EXPECT_EQ(failed.error().sqlstate(), "57P01") << describe(failed.error());
    // Returning the lease after the failed statement is what makes the pool drop this connection
    // before the next acquire.
    second.reset();

    // ...and the next acquire gets a fresh, working connection.
    Lease third = must_acquire(engine);
    const auto new_pid = backend_pid(third.connection());
    EXPECT_NE(new_pid, old_pid);
    EXPECT_GT(new_pid, 0);
    EXPECT_EQ(engine->size(), 1u);
}

// The failure is a Connect error whose text wraps the Query error with SQLSTATE 08001. After each
// attempt, size and leased_count stay 0, so a failed open is never counted.
TEST_F(PoolTest, WrongPasswordFailsWithTheServerMessageAndCountsNothing) {
    auto engine = make_engine(2, vantorel::test::sandbox_connection_string_with_password("not-the-password"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = acquire(engine);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Connect);
        const std::string text = r.error().display();
        EXPECT_TRUE(text.starts_with("no se pudo conectar: Error occurred while creating a new object: "
                                     "error de consulta [08001]: "))
            << text;
        EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
        EXPECT_EQ(text.find("not-the-password"), std::string::npos) << "the password never shows";
        EXPECT_EQ(engine->size(), 0u);
        EXPECT_EQ(engine->leased_count(), 0u);
    }
}

// The first bare acquire opens a second connection and returns it idle, and b then takes and
// returns that same one. That leaves a leased, one idle, and two server sessions. close destroys
// the idle one at once, does nothing more the second time, and fails both kinds of later acquire.
// a still works, and its connection is destroyed on return rather than kept idle.
TEST_F(PoolTest, CloseFailsWaitersAndLaterAcquiresAndDestroysConnections) {
    ASSERT_TRUE(sessions_settle_at(0));
    auto engine = make_engine(2);
    Lease a = must_acquire(engine);
    must_acquire(engine).reset();  // one idle connection
    Lease b = must_acquire(engine);
    b.reset();
    EXPECT_EQ(engine->idle_count(), 1u);
    ASSERT_TRUE(sessions_settle_at(2));

    engine->close();
    engine->close();  // harmless
    EXPECT_EQ(engine->idle_count(), 0u) << "idle connections are destroyed at once";
    EXPECT_EQ(engine->size(), 1u);
    EXPECT_TRUE(sessions_settle_at(1));

    auto later = acquire(engine);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().display(), "no se pudo conectar: Pool has been closed");
    auto later_blocking = engine->acquire_blocking();
    ASSERT_FALSE(later_blocking.has_value());
    EXPECT_EQ(later_blocking.error().display(), "no se pudo conectar: Pool has been closed");

    // A lease taken before close keeps working; its connection goes when it ends.
    EXPECT_TRUE(run_sql(a.connection(), "SELECT 1").has_value());
    a.reset();
    EXPECT_EQ(engine->size(), 0u);
    EXPECT_EQ(engine->idle_count(), 0u);
    EXPECT_TRUE(sessions_settle_at(0));
}

// Unlike the abort above, the job itself completes here (r has a value). The closed-pool error is
// inside the Result it carries.
TEST_F(PoolTest, CloseFailsAcquiresThatAreWaiting) {
    auto engine = make_engine(1);
    Lease held = must_acquire(engine);
    PendingAcquire waiting(engine);
    ASSERT_TRUE(wait_until([&] { return engine->waiting_count() == 1; }));
    engine->close();
    ASSERT_EQ(waiting.future.wait_for(5s), std::future_status::ready);
    auto r = waiting.future.get();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().display(), "no se pudo conectar: Pool has been closed");
    EXPECT_EQ(engine->waiting_count(), 0u);
    held.reset();
    EXPECT_EQ(engine->size(), 0u);
}

// take_connection moves the connection out and leaves the lease empty. The pool stops counting it,
// so the waiter opens a replacement, and size stays 1 with the taken connection outside. The pool
// no longer owns that connection, so the test closes it by hand.
TEST_F(PoolTest, TakenConnectionLeavesThePoolAndANewOneOpens) {
    auto engine = make_engine(1);
    Lease a = must_acquire(engine);
    PendingAcquire waiting(engine);
    ASSERT_TRUE(wait_until([&] { return engine->waiting_count() == 1; }));

    vantorel::odbc::RawConnection taken = a.take_connection();
    EXPECT_FALSE(a);
    ASSERT_TRUE(taken);
    ASSERT_EQ(waiting.future.wait_for(10s), std::future_status::ready) << "the waiter may open a replacement";
    auto got = waiting.future.get();
    // describe is called only when the job succeeded but its Result holds an error.
    ASSERT_TRUE(got && *got) << (got && !*got ? describe(got->error()) : "");
    Lease b = std::move(**got);
    EXPECT_NE(backend_pid(b.connection()), backend_pid(taken.handle())) << "both connections work, apart";
    EXPECT_EQ(engine->size(), 1u);

    a.reset();  // the emptied lease returns nothing
    EXPECT_EQ(engine->idle_count(), 0u);
    EXPECT_EQ(engine->leased_count(), 1u);
    taken.close();
}

// 40 tasks on the two-worker runtime each acquire and then run a 20 ms sleep on a blocking thread
// while holding the lease. The test thread samples server sessions until every task has finished.
// Neither the peak number of jobs holding a lease nor the peak number of sessions may exceed 3.
TEST_F(PoolTest, ManyConcurrentAcquiresNeverOpenMoreThanPoolSizeSessions) {
    constexpr std::uint64_t kPoolSize = 3;
    constexpr int kTasks = 40;
    ASSERT_TRUE(sessions_settle_at(0)) << "sessions left over from earlier tests";
    auto engine = make_engine(kPoolSize);
    auto in_flight = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto failures = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kTasks; ++i) {
        rt::spawn(runtime(), [](std::shared_ptr<Engine> e, std::shared_ptr<std::atomic<int>> now,
                                std::shared_ptr<std::atomic<int>> top) -> asio::awaitable<bool> {
            auto lease = co_await e->acquire();
            if (!lease) co_return false;
            // The lease is moved into the job, so it is returned when the job object is destroyed,
            // after the query.
            auto job = [l = std::move(*lease), now, top]() mutable {
                const int n = now->fetch_add(1) + 1;
                int seen = top->load();
                // Raises the peak to n unless it is already at least n. When the exchange fails,
                // compare_exchange_weak reloads seen, so a competing larger peak ends the loop.
                while (n > seen && !top->compare_exchange_weak(seen, n)) {
                }
                auto r = run_sql(l.connection(), "SELECT pg_sleep(0.02)");
                now->fetch_sub(1);
                return r.has_value();
            };
            auto ok = co_await rt::run_blocking(std::move(job));
            co_return ok.value_or(false);
        }(engine, in_flight, most), [finished, failures](rt::JobResult<bool> r) {
            // A task counts as failed if the job itself failed or the coroutine returned false.
            if (!r || !*r) failures->fetch_add(1);
            finished->fetch_add(1);
        });
    }
    std::int64_t most_sessions = 0;
    while (finished->load() < kTasks) {
        most_sessions = std::max(most_sessions, sessions());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(failures->load(), 0);
    EXPECT_LE(most->load(), static_cast<int>(kPoolSize));
    EXPECT_LE(most_sessions, static_cast<std::int64_t>(kPoolSize));
    EXPECT_LE(engine->size(), kPoolSize);
    EXPECT_LE(sessions(), static_cast<std::int64_t>(kPoolSize));
    engine->close();
    EXPECT_TRUE(sessions_settle_at(0));
}

// execute returns the affected row count: 3 inserted and 0 updated. The temporary table lives on
// this lease's connection, so the later query on the same lease sees it.
TEST_F(PoolTest, ExecuteReportsAffectedRows) {
    auto engine = make_engine(1);
    Lease lease = must_acquire(engine);
    ASSERT_TRUE(lease.execute(u16("CREATE TEMP TABLE pool_rows (id INTEGER)"), {}).has_value());
    auto inserted = lease.execute(u16("INSERT INTO pool_rows VALUES (1), (2), (3)"), {});
    ASSERT_TRUE(inserted.has_value()) << describe(inserted.error());
    EXPECT_EQ(*inserted, 3);
    auto updated = lease.execute(u16("UPDATE pool_rows SET id = 0 WHERE id > 10"), {});
    ASSERT_TRUE(updated.has_value()) << describe(updated.error());
    EXPECT_EQ(*updated, 0);
    auto rows = lease.query(u16("SELECT id FROM pool_rows ORDER BY id"), {});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->rows.size(), 3u);
}

// The awaitable from acquire keeps the engine alive after the last caller-held shared_ptr is
// reset. The lease then does the same until it is replaced, after which weak expires.
TEST_F(PoolTest, AcquireAndLeasesKeepTheEngineAlive) {
    auto engine = make_engine(1);
    std::weak_ptr<Engine> weak = engine;
    auto pending = engine->acquire();
    engine.reset();  // before the acquire has even started
    auto lease = rt::flatten(rt::block_on(runtime(), std::move(pending)));
    ASSERT_TRUE(lease.has_value()) << describe(lease.error());
    EXPECT_TRUE(run_sql(lease->connection(), "SELECT 1").has_value());
    EXPECT_FALSE(weak.expired());
    lease = Lease();  // returned; nothing else holds the engine
    EXPECT_TRUE(weak.expired());
}

TEST_F(PoolTest, AcquireBlockingOnABlockingThreadDoesNotStallTheRuntime) {
    // One worker: if the blocking acquire waited on the runtime itself, the
    // lease returned by the other task could never reach it.
    auto one = *rt::Runtime::create(1);
    auto engine = make_engine(1);
    Lease held = must_acquire(engine);
    // acquire_blocking runs through run_blocking on a blocking thread, not on the runtime's only
    // worker.
    auto result = std::async(std::launch::async, [&] {
        return rt::block_on(*one, [](std::shared_ptr<Engine> e) -> asio::awaitable<bool> {
            auto job = [e] {
                auto lease = e->acquire_blocking();
                return lease.has_value() && static_cast<bool>(*lease);
            };
            auto got = co_await rt::run_blocking(std::move(job));
            co_return got.value_or(false);
        }(engine));
    });
    // The test waits until the blocking acquire is registered, so the returned lease goes to that
    // waiter rather than to the idle list.
    ASSERT_TRUE(wait_until([&] { return engine->waiting_count() == 1; }));
    // Return the held lease from a task on the same one-worker runtime.
    auto returned = rt::block_on(*one, [](Lease l) -> asio::awaitable<bool> {
        l.reset();
        co_return true;
    }(std::move(held)));
    EXPECT_TRUE(returned.has_value());
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto r = result.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
}

namespace {

// Runs each blocking job on a thread of its own, where the first allocation
// the job makes fails.
class FirstAllocationFails : public rt::BlockingExecutor {
public:
    // Joins every thread it started, so no job outlives the executor.
    ~FirstAllocationFails() override {
        for (auto& t : threads_) t.join();
    }
    // Always accepts and moves the job out of the caller's reference. The countdown is
    // thread_local, so arming it at 1 fails only this thread's first allocation, and it is
    // disarmed after the job.
    bool submit(std::move_only_function<void()>& job) override {
        threads_.emplace_back([job = std::move(job)]() mutable {
            vantorel::test::fail_allocation_after(1);
            job();
            vantorel::test::fail_allocation_after(0);
        });
        return true;
    }

private:
    std::vector<std::thread> threads_;
};

}  // namespace

TEST_F(PoolTest, AFailedJobOpeningAConnectionReadsLikeEveryFailedJob) {
    // The pool is empty: the acquire's one job opens a connection, and its
    // first allocation (the connection string's wide copy) throws.
    auto engine = make_engine(1);
    auto jobs = std::make_shared<FirstAllocationFails>();
    // A private io_context whose runtime service runs blocking jobs through FirstAllocationFails.
    // ctx.run() returns once the acquire and its job have finished.
    asio::io_context ctx(1);
    asio::make_service<rt::RuntimeService>(ctx, std::weak_ptr<void>(), jobs);
    std::optional<Result<Lease>> got;
    // If the coroutine ends with an exception, got stays empty and the ASSERT below reports it.
    asio::co_spawn(ctx, engine->acquire(), [&](std::exception_ptr e, Result<Lease> r) {
        if (!e) got.emplace(std::move(r));
    });
    ctx.run();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    // The bad_alloc thrown in the job comes back as a Connect error with "panic: std::bad_alloc",
    // and no connection is counted.
    EXPECT_EQ(got->error().display(), "no se pudo conectar: panic: std::bad_alloc");
    EXPECT_EQ(engine->leased_count(), 0u);
    EXPECT_EQ(engine->size(), 0u);
}

// ---- driver answers the sandbox cannot give ------------------------------

TEST(PoolScripted, HealthCheckAtReuseReplacesOnlyWhatTheDriverCallsDead) {
    using scripted_testing::json;
    struct Case {
        const char* rc;
        bool replaced;
    };
    // After one statement, the scripted driver answers SQL_ATTR_CONNECTION_DEAD with value 1
    // (SQL_CD_TRUE) and the given return code. Only on SQL_SUCCESS is that answer believed: the
    // old connection is disconnected and a second SQLDriverConnect made. On SQL_SUCCESS_WITH_INFO
    // or SQL_ERROR the connection is kept.
    for (const Case c : {Case{"SQL_SUCCESS", true}, Case{"SQL_SUCCESS_WITH_INFO", false}, Case{"SQL_ERROR", false}}) {
        SCOPED_TRACE(c.rc);
        scripted_testing::Scenario scenario;
        scenario.rule(json::parse(R"({"exact": "SELECT 1", "columns": [{"name": "A", "type": 4, "size": 10}], "rows": [["1"]]})"));
        scenario.data()["connection"] = {{"dead_after_statements", 1}, {"dead_rc", c.rc}, {"dead_value", 1}};
        scenario.write();
        auto engine = make_engine(1, SecretString(scenario.connection_string()));

        Lease first = must_acquire(engine);
        ASSERT_TRUE(first.query(u16("SELECT 1"), {}).has_value());
        first.reset();
        // The scenario logs driver calls. The health check runs when an idle connection is handed
        // out, not when it is returned.
        EXPECT_TRUE(scenario.calls("SQLGetConnectAttr").empty()) << "no check when a connection returns";

        Lease second = must_acquire(engine);
        ASSERT_TRUE(second);
        const auto checks = scenario.calls("SQLGetConnectAttr");
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].at("attr"), SQL_ATTR_CONNECTION_DEAD);
        EXPECT_EQ(scenario.calls("SQLDriverConnect").size(), c.replaced ? 2u : 1u);
        EXPECT_EQ(scenario.calls("SQLDisconnect").size(), c.replaced ? 1u : 0u);
        EXPECT_EQ(engine->size(), 1u);
    }
}

TEST(PoolScripted, ProcedureCallErrorThatSaysTheConnectionIsGoneClosesIt) {
    using scripted_testing::json;
    struct Case {
        const char* name;
        const char* error;
        bool dropped;
    };
    // Each call fails with a Query error. An 08S01 SQLSTATE or native code 8405 empties the lease,
    // disconnects the connection and drops the pool size to 0. The procedure's own 38000 error
    // leaves the lease and connection in place.
    const Case cases[] = {
        {"link lost", R"({"sqlstate": "08S01", "native": -30081, "message": "Enlace de comunicaciones perdido."})", true},
        {"native 8405", R"({"sqlstate": "HY000", "native": 8405, "message": "CWBCO1047"})", true},
        {"procedure's own error", R"({"sqlstate": "38000", "native": -443, "message": "SQL0443"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_testing::Scenario scenario;
        scenario.data()["procedures"] = json::parse(
            R"([{"schema": "LIB", "name": "P", "params": [{"name": "X", "column_type": 1, "column_size": 5}]}])");
        scenario.rule({{"exact", "{CALL LIB.P(?)}"}, {"error", json::parse(c.error)}});
        scenario.write();
        auto engine = make_engine(1, SecretString(scenario.connection_string()));

        Lease lease = must_acquire(engine);
        auto params = lease.proc_columns("LIB", "P");
        ASSERT_TRUE(params.has_value()) << describe(params.error());
        ASSERT_EQ(params->size(), 1u);
        // Values is empty although one parameter is described. The scripted rule matches the CALL
        // text and answers with the case's error.
        const std::vector<std::optional<vantorel::ParamValue>> values;
        auto cursor = lease.call_proc_cursor("LIB", "P", *params, values);
        ASSERT_FALSE(cursor.has_value());
        EXPECT_EQ(cursor.error().kind(), ErrorKind::Query);
        EXPECT_EQ(static_cast<bool>(lease), !c.dropped);
        EXPECT_EQ(scenario.calls("SQLDisconnect").size(), c.dropped ? 1u : 0u);
        EXPECT_EQ(engine->size(), c.dropped ? 0u : 1u);
    }
}
