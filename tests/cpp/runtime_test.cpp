// Task runtimes: blocking jobs, cancellation, abort, shutdown, the elastic
// pool and driving tasks from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/runtime.h"
#include "runtime/task_group.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace rt = vantorel::rt;

// Jobs are bound to a name before co_await: g++ 12 destroys a capturing
// lambda written inside a co_await expression twice.

namespace {

// Polls pred every 2 ms until it holds or the limit passes. It returns false on timeout, so tests
// can EXPECT/ASSERT on it instead of hanging. pred is checked before the deadline, so a condition
// that already holds returns true at once.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A gate that blocking jobs wait behind until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Once release sets it, it stays true and every later pass returns at once.
    bool open = false;
    // Counts calls to pass and is never decremented, so it counts arrivals, including callers
    // already let through.
    int waiting = 0;

    // One condition variable serves both the open flag and the arrival count, hence notify_all. A
    // single notify could wake another passer instead of a thread in wait_for_waiting.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return waiting;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Gives up after 10 s and returns false, so a job that never arrives fails the test instead of
    // blocking it.
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
    }
};

// The runtime is shared, so tasks that capture it (as in the shutdown test) can keep it alive.
std::shared_ptr<rt::Runtime> make_runtime(std::size_t workers = 2) {
    auto r = rt::Runtime::create(workers);
    EXPECT_TRUE(r.has_value());
    return *r;
}

// Awaits a timer on the coroutine's own executor. This gives tasks a cancellation point: an
// aborted or cancelled task throws at this co_await.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// run_blocking turns an exception from the job into the error of its JobResult instead of failing
// the awaiting task. A std::exception keeps its what() text as detail; any other thrown value
// becomes "unknown exception". job_failure wraps the detail as a connect-kind CoreError with
// "panic: " before it.
TEST(Runtime, ThrowingBlockingJobBecomesInternalFault) {
    auto runtime = make_runtime();
    struct Case {
        std::function<int()> job;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {[]() -> int { throw std::runtime_error("boom"); }, "boom"},
        {[]() -> int { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        // The coroutine lambda takes the job as a parameter, so the coroutine frame owns a copy
        // for the whole await. The lambda object itself is a temporary that dies once the first
        // suspension returns.
        auto r = rt::block_on(*runtime, [](std::function<int()> job) -> asio::awaitable<rt::JobResult<int>> {
            co_return co_await rt::run_blocking(std::move(job));
        }(c.job));
        // The outer result belongs to block_on and the inner one to the job; only the inner one
        // carries the failure.
        ASSERT_TRUE(r.has_value()) << "the task itself must not fail";
        ASSERT_FALSE(r->has_value());
        EXPECT_FALSE(r->error().is_cancelled());
        EXPECT_EQ(r->error().detail, c.detail);
        EXPECT_EQ(rt::job_failure(r->error()).display(), "no se pudo conectar: panic: " + c.detail);
    }
    // The runtime survived both and still runs jobs.
    auto ok = rt::block_on(*runtime, []() -> asio::awaitable<rt::JobResult<int>> {
        auto job = [] { return 7; };
        co_return co_await rt::run_blocking(std::move(job));
    }());
    // ok is block_on's result and *ok the JobResult: both must hold before **ok reads 7.
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, 7);
}

// Racing run_blocking against a timer with || abandons only the wait. The awaiting side resumes as
// soon as the timer fires, while the blocking job keeps running on its thread and keeps its
// captures alive until it returns.
TEST(Runtime, CancelledWaitCompletesAtOnceWhileJobRunsToItsEnd) {
    auto runtime = make_runtime();
    auto gate = std::make_shared<Gate>();
    auto owned = std::make_shared<int>(5);
    std::weak_ptr<int> watch = owned;
    auto finished = std::make_shared<std::atomic<bool>>(false);

    // owned moves into the capture, so from here the job holds the only strong reference. watch
    // expiring later shows that the job object was destroyed after it returned.
    auto job = [gate, owned = std::move(owned), finished] {
        gate->pass();
        finished->store(true);
        return *owned;
    };
    // The timer wins the race; the job is still behind the gate.
    auto r = rt::block_on(*runtime, [](auto job) -> asio::awaitable<int> {
        // The result is a variant: index 0 means the job finished first, and index 1 means the
        // timer did.
        auto v = co_await (rt::run_blocking(std::move(job)) || sleep_for(30ms));
        co_return static_cast<int>(v.index());
    }(std::move(job)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 1);
    // The job reached the gate, so it really was mid-run when the timer won.
    ASSERT_TRUE(gate->wait_for_waiting(1));
    EXPECT_FALSE(finished->load());
    EXPECT_FALSE(watch.expired()) << "the abandoned job still owns its state";

    gate->release();
    // Once released, the job returns and its captures are freed, which expires watch.
    EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
    EXPECT_TRUE(finished->load());
}

// abort() on the handle ends the task at its current await without waiting for the blocking job.
// The completion callback then receives a cancelled JobResult.
TEST(Runtime, AbortStopsTaskAtItsWaitingPoint) {
    auto runtime = make_runtime();
    auto gate = std::make_shared<Gate>();
    std::promise<rt::JobResult<int>> done;
    // spawn takes the awaitable, a callback that gets the task's JobResult, and (in the later
    // tests) an optional cancel token.
    auto handle = rt::spawn(*runtime, [](std::shared_ptr<Gate> g) -> asio::awaitable<int> {
        auto job = [g] { g->pass(); return 1; };
        auto r = co_await rt::run_blocking(std::move(job));
        // Reached with the Cancelled value; the next co_await throws.
        co_await sleep_for(1ms);
        co_return r ? *r : -1;
    }(gate), [&done](rt::JobResult<int> r) { done.set_value(std::move(r)); });
    // The abort waits until the job sits at the gate, so it lands during the wait rather than
    // before the job starts.
    ASSERT_TRUE(gate->wait_for_waiting(1));
    handle.abort();
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "abort must not wait for the job";
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    // Lets the job left behind by the abort finish, so its blocking thread does not stay stuck.
    gate->release();
}

// Three cases share one runtime. Never: the gate is open beforehand and the task returns 11.
// Before: the token fires before spawn. During: another thread fires the token once the job waits
// at the gate. Both fired cases must deliver a cancelled result within 5 s, while the job is still
// blocked.
TEST(Runtime, TokenStopsItsTaskWhenFiredBeforeOrDuringTheWaitFromAnyThread) {
    auto runtime = make_runtime();
    enum class When { Never, Before, During };
    for (When when : {When::Never, When::Before, When::During}) {
        // Failures carry the case number: 0 for Never, 1 for Before, 2 for During.
        SCOPED_TRACE(static_cast<int>(when));
        auto gate = std::make_shared<Gate>();
        auto token = std::make_shared<rt::CancelToken>();
        if (when == When::Before) token->fire();
        if (when == When::Never) gate->release();
        std::promise<rt::JobResult<int>> done;
        rt::spawn(*runtime, [](std::shared_ptr<Gate> g) -> asio::awaitable<int> {
            auto job = [g] { g->pass(); return 11; };
            auto r = co_await rt::run_blocking(std::move(job));
            co_await sleep_for(1ms);  // a cancelled task throws here at the latest
            co_return r ? *r : -1;
        }(gate), [&done](rt::JobResult<int> r) { done.set_value(std::move(r)); }, token);
        std::thread firer;
        if (when == When::During) {
            // The token fires from a plain thread, not a runtime worker, and only after the job is
            // at the gate.
            firer = std::thread([gate, token] {
                gate->wait_for_waiting(1);
                token->fire();
            });
        }
        auto fut = done.get_future();
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "the task must not wait for its job";
        auto r = fut.get();
        if (firer.joinable()) firer.join();
        // The gate opens only after the result has arrived. This shows the task did not wait for
        // the job, and it then frees the blocked thread.
        gate->release();
        if (when == When::Never) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, 11);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is_cancelled());
        }
    }
}

// on_fire returns an id that remove accepts, and a removed hook never runs. A second fire runs no
// hook again. child_of makes the parent's firing fire the child too, and a hook added after firing
// runs at once inside on_fire.
TEST(Runtime, TokenHooksRunOnceAndChildrenFireWithTheirParent) {
    auto parent = std::make_shared<rt::CancelToken>();
    auto child = rt::CancelToken::child_of(parent);
    int fired = 0;
    int removed = 0;
    child->on_fire([&] { ++fired; });
    const auto id = child->on_fire([&] { ++removed; });
    child->remove(id);
    parent->fire();
    parent->fire();
    EXPECT_TRUE(child->fired());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(removed, 0);
    // A hook added after the firing runs at once, here.
    child->on_fire([&] { ++fired; });
    EXPECT_EQ(fired, 2);
    // A child fires alone without touching its parent.
    auto other = std::make_shared<rt::CancelToken>();
    auto lone = rt::CancelToken::child_of(other);
    lone->fire();
    // Firing is one-way: a child firing leaves its parent untouched.
    EXPECT_FALSE(other->fired());
}

namespace {

// A child of a task group: waits behind its gate, then fails or succeeds.
asio::awaitable<vantorel::Result<int>> group_child(std::shared_ptr<Gate> gate, int value, bool fail) {
    auto job = [gate] { gate->pass(); };
    // A cancelled wait is not checked here; the next co_await is where a cancelled child stops.
    auto waited = co_await rt::run_blocking(std::move(job));
    (void)waited;
    co_await sleep_for(1ms);
    // A child's own failure is an ordinary Result error, not a cancellation, so it shows up inside
    // a successful Outcome.
    if (fail) co_return std::unexpected(vantorel::CoreError::query("57033", "fila en uso", {}, -913));
    co_return value;
}

// Needs no blocking job, so it ends about 1 ms after starting, ahead of any gated sibling.
asio::awaitable<vantorel::Result<int>> quick_child(int value, bool fail) {
    co_await sleep_for(1ms);
    if (fail) co_return std::unexpected(vantorel::CoreError::query("57033", "fila en uso", {}, -913));
    co_return value;
}

}  // namespace

// false disables fail-fast. join returns one Outcome per child in spawn order. An Outcome's outer
// value means the child ran to its end, and the inner Result holds the child's own value or
// CoreError. Child 2 fails without stopping the others.
TEST(TaskGroup, JoinsEveryChildInSpawnOrderWithoutFailFast) {
    auto runtime = make_runtime();
    auto outcomes = rt::block_on(*runtime, [](rt::Runtime& r) -> asio::awaitable<std::vector<rt::TaskGroup<int>::Outcome>> {
        rt::TaskGroup<int> group(r, false);
        for (int i = 0; i < 5; ++i) group.spawn(quick_child(i, i == 2));
        co_return co_await group.join();
    }(*runtime));
    ASSERT_TRUE(outcomes.has_value());
    ASSERT_EQ(outcomes->size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const auto& o = (*outcomes)[static_cast<std::size_t>(i)];
        ASSERT_TRUE(o.has_value()) << i;
        if (i == 2) {
            ASSERT_FALSE(o->has_value());
            EXPECT_EQ(o->error().sqlstate(), "57033");
        } else {
            ASSERT_TRUE(o->has_value());
            EXPECT_EQ(**o, i);
        }
    }
}

// With fail-fast on, the failing quick child cancels both gated siblings. join still waits for all
// three: the siblings come back with a cancelled outer error, and the failing child comes back
// with its own inner error.
TEST(TaskGroup, FailFastCancelsTheOthersAtTheirWaitingPointAndStillJoinsThemAll) {
    auto runtime = make_runtime();
    auto gate = std::make_shared<Gate>();
    auto outcomes = rt::block_on(*runtime, [](rt::Runtime& r, std::shared_ptr<Gate> g)
                                               -> asio::awaitable<std::vector<rt::TaskGroup<int>::Outcome>> {
        rt::TaskGroup<int> group(r, true);
        group.spawn(group_child(g, 0, false));
        group.spawn(group_child(g, 1, false));
        group.spawn(quick_child(2, true));
        co_return co_await group.join();
    }(*runtime, gate));
    // The gate opens only after join has returned, so join never waited for the blocking jobs
    // themselves.
    gate->release();
    ASSERT_TRUE(outcomes.has_value());
    ASSERT_EQ(outcomes->size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_FALSE((*outcomes)[i].has_value()) << "still behind its gate, so cancelled: " << i;
        EXPECT_TRUE((*outcomes)[i].error().is_cancelled());
    }
    ASSERT_TRUE((*outcomes)[2].has_value());
    EXPECT_FALSE((*outcomes)[2]->has_value());
}

// The third constructor argument is a parent token, and firing it cancels every child.
TEST(TaskGroup, TheParentTokenCancelsEveryChild) {
    auto runtime = make_runtime();
    auto gate = std::make_shared<Gate>();
    auto parent = std::make_shared<rt::CancelToken>();
    std::thread firer([gate, parent] {
        // The token fires only after both children's jobs are at the gate, so each cancellation
        // hits a wait in progress.
        gate->wait_for_waiting(2);
        parent->fire();
    });
    auto outcomes = rt::block_on(*runtime, [](rt::Runtime& r, std::shared_ptr<Gate> g,
                                              std::shared_ptr<rt::CancelToken> p)
                                               -> asio::awaitable<std::vector<rt::TaskGroup<int>::Outcome>> {
        rt::TaskGroup<int> group(r, false, p);
        group.spawn(group_child(g, 0, false));
        group.spawn(group_child(g, 1, false));
        co_return co_await group.join();
    }(*runtime, gate, parent));
    firer.join();
    gate->release();
    ASSERT_TRUE(outcomes.has_value());
    for (const auto& o : *outcomes) {
        ASSERT_FALSE(o.has_value());
        EXPECT_TRUE(o.error().is_cancelled());
    }
}

namespace {

// A child that waits behind its own gate, then counts itself as ended.
asio::awaitable<vantorel::Result<int>> counted_child(std::shared_ptr<Gate> gate, int value,
                                                     std::shared_ptr<std::atomic<int>> ended) {
    auto job = [gate, ended] {
        gate->pass();
        // ended counts jobs that got through the gate, which is separate from the child task
        // ending.
        ended->fetch_add(1);
    };
    auto waited = co_await rt::run_blocking(std::move(job));
    // If the wait reports an error, as after cancellation, the child returns a connect error
    // instead of its value.
    if (!waited) co_return std::unexpected(vantorel::CoreError::connect("cancelled"));
    co_return value;
}

}  // namespace

// next() hands out Finished{index, outcome} in the order children end, and afterwards an empty
// optional every time it is asked.
TEST(TaskGroup, NextHandsOutChildrenInTheOrderTheyEndThenNothing) {
    auto runtime = make_runtime();
    std::vector<std::shared_ptr<Gate>> gates{std::make_shared<Gate>(), std::make_shared<Gate>(),
                                             std::make_shared<Gate>()};
    auto ended = std::make_shared<std::atomic<int>>(0);
    // Opened one at a time, each after the previous child has ended: 2, 0, 1.
    std::thread opener([&] {
        int n = 0;
        for (int i : {2, 0, 1}) {
            gates[static_cast<std::size_t>(i)]->wait_for_waiting(1);
            gates[static_cast<std::size_t>(i)]->release();
            ++n;
            // The next gate opens only after this job has ended, so the jobs end strictly in the
            // order 2, 0, 1.
            wait_until([&] { return ended->load() == n; });
        }
    });
    using Finished = rt::TaskGroup<int>::Finished;
    auto order = rt::block_on(*runtime, [](rt::Runtime& r, std::vector<std::shared_ptr<Gate>> g,
                                           std::shared_ptr<std::atomic<int>> e)
                                            -> asio::awaitable<std::vector<std::pair<std::size_t, int>>> {
        rt::TaskGroup<int> group(r, false);
        // Child i returns 10 * i, which gives the expected pairs (2, 20), (0, 0) and (1, 10).
        for (int i = 0; i < 3; ++i) group.spawn(counted_child(g[static_cast<std::size_t>(i)], 10 * i, e));
        std::vector<std::pair<std::size_t, int>> seen;
        while (std::optional<Finished> f = co_await group.next()) {
            // -1 marks a child whose outer or inner result failed; none is expected here.
            const bool ok = f->outcome.has_value() && f->outcome->has_value();
            seen.emplace_back(f->index, ok ? **f->outcome : -1);
        }
        // Exhausted: asking again still answers at once.
        if (co_await group.next()) seen.emplace_back(99, 99);
        co_return seen;
    }(*runtime, gates, ended));
    opener.join();
    ASSERT_TRUE(order.has_value());
    const std::vector<std::pair<std::size_t, int>> expected{{2, 20}, {0, 0}, {1, 10}};
    EXPECT_EQ(*order, expected);
}

TEST(TaskGroup, AbortingTheTaskThatWaitsOnTheGroupCancelsItsChildren) {
    auto runtime = make_runtime();
    auto gate = std::make_shared<Gate>();
    auto ended = std::make_shared<std::atomic<int>>(0);
    // A pointer to a pointer lets the coroutine pass the group's token back out to the test.
    auto group_token = std::make_shared<std::shared_ptr<rt::CancelToken>>();
    auto outer = std::make_shared<rt::CancelToken>();
    std::promise<rt::JobResult<int>> done;
    // The outer token is the third argument. Firing it cancels the task blocked in group.next(),
    // and that must fire the group's token as well.
    rt::spawn(*runtime, [](rt::Runtime& r, std::shared_ptr<Gate> g, std::shared_ptr<std::atomic<int>> e,
                           std::shared_ptr<std::shared_ptr<rt::CancelToken>> seen) -> asio::awaitable<int> {
        rt::TaskGroup<int> group(r, false);
        *seen = group.token();
        group.spawn(counted_child(g, 1, e));
        group.spawn(counted_child(g, 2, e));
        int got = 0;
        while (auto f = co_await group.next()) ++got;
        co_return got;
    }(*runtime, gate, ended, group_token), [&done](rt::JobResult<int> r) { done.set_value(std::move(r)); }, outer);

    // Both jobs must be at the gate before the outer token fires.
    ASSERT_TRUE(gate->wait_for_waiting(2));
    outer->fire();
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "the children stop at their waiting point";
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    ASSERT_TRUE(*group_token);
    EXPECT_TRUE((*group_token)->fired()) << "a loop in a child can see it";
    // The task ended while both jobs were still blocked, so cancellation did not wait for them.
    EXPECT_EQ(ended->load(), 0) << "the jobs themselves are still behind the gate";
    gate->release();
    // The jobs finish after the task is gone, and each one still runs to its end.
    EXPECT_TRUE(wait_until([&] { return ended->load() == 2; }));
}

// One worker and four blocked jobs. shutdown must return within 5 s, wake a block_on caller with
// an error, and tolerate a second call. The jobs then finish after the runtime is destroyed, each
// task's callback runs, and the job objects are freed.
TEST(Runtime, ShutdownWithJobsInFlightNeitherHangsNorCrashes) {
    auto runtime = make_runtime(1);
    auto gate = std::make_shared<Gate>();
    constexpr int kTasks = 4;
    auto delivered = std::make_shared<std::atomic<int>>(0);
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    for (int i = 0; i < kTasks; ++i) {
        rt::spawn(*runtime, [](std::shared_ptr<Gate> g, std::shared_ptr<int> o) -> asio::awaitable<int> {
            auto job = [g, o] { g->pass(); return *o; };
            auto r = co_await rt::run_blocking(std::move(job));
            co_return r ? *r : -1;
        }(gate, owned), [delivered](rt::JobResult<int>) { delivered->fetch_add(1); });
    }
    // From here only the four jobs hold owned, so watch expires only when all job objects are
    // gone.
    owned.reset();
    // All four jobs block at once even though there is one worker, so blocking jobs run off the
    // worker threads.
    ASSERT_TRUE(gate->wait_for_waiting(kTasks));

    // A thread waiting in block_on is released by the shutdown.
    auto outside = std::async(std::launch::async, [&] {
        return rt::block_on(*runtime, []() -> asio::awaitable<int> {
            co_await sleep_for(1h);
            co_return 0;
        }());
    });
    // A best-effort pause so the outside thread is inside block_on before shutdown starts.
    std::this_thread::sleep_for(20ms);

    // Runs on its own thread so a hanging shutdown shows up as a timeout instead of freezing the
    // test.
    auto stopping = std::async(std::launch::async, [&] { runtime->shutdown(); runtime->shutdown(); });
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready) << "shutdown waited for blocking jobs";
    ASSERT_EQ(outside.wait_for(5s), std::future_status::ready);
    auto r = outside.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail, "runtime is shut down");

    // The runtime is destroyed before the jobs end, so their completions arrive with no runtime
    // left.
    runtime.reset();
    gate->release();
    // The jobs finish on their own; their completions are dropped safely and
    // every task is still reported once.
    EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
    EXPECT_TRUE(wait_until([&] { return delivered->load() == kTasks; }));
}

// The only worker calls shutdown from inside a task, so shutdown must not wait for the thread it
// runs on.
TEST(Runtime, ShutdownFromItsOwnWorkerDoesNotDeadlock) {
    auto runtime = make_runtime(1);
    // The task keeps the runtime alive, as an owner running on it would.
    rt::spawn(*runtime, [](std::shared_ptr<rt::Runtime> r) -> asio::awaitable<int> {
        r->shutdown();
        co_return 0;
    }(runtime), [](rt::JobResult<int>) {});
    // The flag is polled because shutdown happens on the worker, not on the test thread.
    ASSERT_TRUE(wait_until([&] { return runtime->is_shut_down(); }));
    // block_on on a runtime that is shut down returns an error instead of running the task.
    auto r = rt::block_on(*runtime, []() -> asio::awaitable<int> { co_return 1; }());
    EXPECT_FALSE(r.has_value());
    runtime.reset();  // destructor must not join the detached worker
}

// ElasticPool starts a thread per job on demand, up to a maximum, and the second argument is how
// long an idle thread lives. Each job here waits until all 20 have arrived, so met reaches 20 only
// if all 20 ran at the same time.
TEST(Runtime, ElasticPoolRunsJobsConcurrentlyOnDemand) {
    // 20 jobs can only all pass a 20-party rendezvous if each got a thread.
    rt::ElasticPool pool(rt::ElasticPool::kDefaultMaxThreads, 10s);
    EXPECT_EQ(pool.thread_count(), 0u) << "no thread before the first job";
    constexpr int kJobs = 20;
    auto mutex = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto arrived = std::make_shared<int>(0);
    auto met = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kJobs; ++i) {
        // [=] copies the shared pointers, so each job owns its own references to the shared state.
        std::move_only_function<void()> job = [=] {
            std::unique_lock lock(*mutex);
            ++*arrived;
            cv->notify_all();
            // A job counts as met only if it saw all 20 arrivals within 10 s.
            if (cv->wait_for(lock, 10s, [&] { return *arrived == kJobs; })) met->fetch_add(1);
        };
        ASSERT_TRUE(pool.submit(job));
    }
    ASSERT_TRUE(wait_until([&] { return met->load() == kJobs; }, 15s));
    EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

// 600 jobs block at the gate, and the test expects kDefaultMaxThreads to allow exactly 512 running
// threads, leaving 88 queued. With a 100 ms idle limit, every thread retires once the work is
// done.
TEST(Runtime, ElasticPoolCapsThreadsAndRetiresIdleOnes) {
    rt::ElasticPool pool(rt::ElasticPool::kDefaultMaxThreads, 100ms);
    auto gate = std::make_shared<Gate>();
    constexpr int kJobs = 600;
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kJobs; ++i) {
        std::move_only_function<void()> job = [gate, done] {
            gate->pass();
            done->fetch_add(1);
        };
        ASSERT_TRUE(pool.submit(job));
    }
    ASSERT_TRUE(gate->wait_for_waiting(512));
    // A short pause so any thread beyond the cap would have had time to appear before the count is
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.thread_count(), 512u);
    EXPECT_EQ(gate->count(), 512) << "jobs beyond the cap wait in the queue";
    gate->release();
    ASSERT_TRUE(wait_until([&] { return done->load() == kJobs; }, 30s));
    // Idle threads exit after 100 ms, so the count drops to zero.
    EXPECT_TRUE(wait_until([&] { return pool.thread_count() == 0; }, 10s)) << "idle threads retire";
}

// block_on runs the task on the runtime from a non-worker thread, and run_blocking runs the job on
// another thread. Called from one of the runtime's own workers, block_on returns an error. An
// exception thrown in the body becomes an error whose detail is its what() text.
TEST(Runtime, BlockOnDrivesTaskFromOutsideThread) {
    auto runtime = make_runtime(1);
    EXPECT_EQ(runtime->worker_count(), 1u);
    const auto caller = std::this_thread::get_id();
    auto r = rt::block_on(*runtime, [](std::thread::id caller) -> asio::awaitable<std::pair<bool, int>> {
        co_await sleep_for(5ms);
        auto job = [caller] { return std::this_thread::get_id() != caller; };
        auto elsewhere = co_await rt::run_blocking(std::move(job));
        co_return std::pair{elsewhere.value_or(false), 3};
    }(caller));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->first) << "the job ran on a blocking thread";
    EXPECT_EQ(r->second, 3);

    // From one of the runtime's own workers it refuses instead of deadlocking.
    auto inner = rt::block_on(*runtime, [](rt::Runtime* self) -> asio::awaitable<bool> {
        // Inner block_on runs on a worker of the same runtime, so it must return an error rather
        // than wait on itself.
        auto nested = rt::block_on(*self, []() -> asio::awaitable<int> { co_return 1; }());
        co_return !nested.has_value();
    }(runtime.get()));
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(*inner);

    auto failing = rt::block_on(*runtime, []() -> asio::awaitable<int> {
        throw std::logic_error("bad body");
        co_return 0;
    }());
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error().detail, "bad body");
}

// run_here drives the awaitable on the calling thread, and the test expects run_blocking's job to
// run on that same thread.
TEST(Runtime, RunHereDrivesAwaitableOnTheCurrentThread) {
    const auto me = std::this_thread::get_id();
    auto r = rt::run_here([](std::thread::id me) -> asio::awaitable<bool> {
        co_await sleep_for(1ms);
        auto job = [me] { return std::this_thread::get_id() == me; };
        auto same = co_await rt::run_blocking(std::move(job));
        co_return same.value_or(false);
    }(me));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
}
