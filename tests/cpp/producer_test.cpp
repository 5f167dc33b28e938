// The row producer against the sandbox: order and read-ahead, rows only on
// request, draining, stopping, and a job that throws. The producer's jobs
// run on an executor of the test's own, so that the test knows their thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "fail_alloc.h"
#include "core/producer.h"
#include "runtime/runtime.h"
#include "sandbox.h"

using namespace std::chrono_literals;
namespace rt = vantorel::rt;
using vantorel::Batch;
using vantorel::CoreError;
using vantorel::Engine;
using vantorel::EngineOptions;
using vantorel::OpenCursor;
using vantorel::RowProducer;
using vantorel::test::describe;
using vantorel::test::u16;

namespace {

// Runs jobs one at a time on a thread of its own; a job may be given an
// allocation failure to meet. The thread shares the state, since the last
// reference to the executor may go with a job's producer, on that thread.
class OneThread final : public rt::BlockingExecutor {
public:
    OneThread() : state_(std::make_shared<State>()), thread_([state = state_] { loop(*state); }) {}
    ~OneThread() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stop = true;
        }
        state_->cv.notify_all();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    bool submit(std::move_only_function<void()>& job) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->jobs.push_back(std::move(job));
        }
        state_->cv.notify_all();
        return true;
    }
    // The n-th allocation the jobs make from now on throws.
    void fail_allocation(long n) { state_->fail_after.store(n); }
    // Whether that allocation is still to come. Read once no job runs: a
    // running job holds the countdown until it returns.
    bool failure_pending() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->jobs.empty() && !state_->running; });
        return state_->fail_after.load() > 0;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::move_only_function<void()>> jobs;
        bool stop = false;
        bool running = false;
        std::atomic<long> fail_after{0};
    };

    static void loop(State& s) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.cv.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
            if (s.jobs.empty()) return;
            auto job = std::move(s.jobs.front());
            s.jobs.pop_front();
            s.running = true;
            lock.unlock();
            vantorel::test::fail_allocation_after(s.fail_after.exchange(0));
            job();
            job = nullptr;
            s.fail_after.store(vantorel::test::fail_allocation_after(0));  // what is left, for the next job
            lock.lock();
            s.running = false;
            s.cv.notify_all();
        }
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

rt::Runtime& runtime() {
    static std::shared_ptr<rt::Runtime> shared = *rt::Runtime::create(1);
    return *shared;
}

std::shared_ptr<Engine> one_connection_engine() {
    EngineOptions options;
    options.pool_size = 1;
    auto engine = Engine::create(vantorel::test::sandbox_connection_string(), options);
    EXPECT_TRUE(engine.has_value());
    return *engine;
}

OpenCursor open(const std::shared_ptr<Engine>& engine, int rows) {
    const std::string sql = "SELECT g FROM generate_series(1, " + std::to_string(rows) + ") g";
    auto opened = rt::flatten(rt::block_on(runtime(), vantorel::open_cursor(engine, u16(sql), {})));
    if (!opened) ADD_FAILURE() << describe(opened.error());
    return std::move(*opened);
}

// Every item until the end: the row count of each batch, -1 for an error.
std::vector<long> drain_items(RowProducer& producer) {
    std::vector<long> items;
    for (;;) {
        RowProducer::Item item = producer.wait_take();
        if (auto* rows = std::get_if<Batch>(&item)) {
            items.push_back(static_cast<long>(rows->size()));
            producer.recycle(std::move(*rows));
        } else if (std::holds_alternative<CoreError>(item)) {
            items.push_back(-1);
        } else {
            return items;
        }
    }
}

bool wait_until(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

TEST(RowProducer, HandsBatchesOverInOrderWithinItsReadAheadAndReturnsTheConnectionBeforeTheEnd) {
    auto engine = one_connection_engine();
    auto pool = std::make_shared<OneThread>();
    auto producer = RowProducer::start(pool, open(engine, 2500), {1000, 2, false, true});
    // Nobody takes anything: the producer stops at its read-ahead.
    ASSERT_TRUE(wait_until([&] { return engine->idle_count() == 0 && engine->leased_count() == 1; }));
    std::this_thread::sleep_for(50ms);
    std::vector<long> sizes;
    std::vector<std::u16string> first;
    for (;;) {
        RowProducer::Item item = producer->wait_take();
        if (auto* rows = std::get_if<Batch>(&item)) {
            sizes.push_back(static_cast<long>(rows->size()));
            first.push_back(std::get<std::u16string>(rows->front()[0]));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<RowProducer::End>(item));
        // The end comes once the connection is back.
        EXPECT_EQ(engine->leased_count(), 0u);
        EXPECT_EQ(engine->idle_count(), 1u);
        break;
    }
    EXPECT_EQ(sizes, (std::vector<long>{1000, 1000, 500}));
    EXPECT_EQ(first, (std::vector<std::u16string>{u"1", u"1001", u"2001"}));
    // The end stays the end.
    EXPECT_TRUE(std::holds_alternative<RowProducer::End>(*producer->take()));
}

TEST(RowProducer, OnRequestFetchesNothingBeforeItIsAskedAndThenExactlyWhatWasAsked) {
    auto engine = one_connection_engine();
    auto pool = std::make_shared<OneThread>();
    auto producer = RowProducer::start(pool, open(engine, 7), {2, 3, true, true});
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(producer->take().has_value()) << "fetched before anything was asked";
    producer->request(3);
    std::vector<long> got;
    while (got.size() < 2) {
        auto item = producer->wait_take();
        got.push_back(static_cast<long>(std::get<Batch>(item).size()));
    }
    EXPECT_EQ(got, (std::vector<long>{2, 1}));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(producer->take().has_value()) << "fetched past the request";
    producer->request(100);
    EXPECT_EQ(drain_items(*producer), (std::vector<long>{2, 2}));
}

TEST(RowProducer, DrainFetchesTheRestWithoutHandingItOverAndEndsWithTheEnd) {
    auto engine = one_connection_engine();
    auto pool = std::make_shared<OneThread>();
    auto producer = RowProducer::start(pool, open(engine, 5000), {500, 2, false, true});
    auto first = producer->wait_take();
    ASSERT_TRUE(std::holds_alternative<Batch>(first));
    producer->drain();
    EXPECT_EQ(drain_items(*producer), std::vector<long>{}) << "rows handed over after the drain";
    EXPECT_EQ(engine->idle_count(), 1u);
}

TEST(RowProducer, StoppingWhileNothingRunsReleasesTheCursorAndThenEnds) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "close");
        auto engine = one_connection_engine();
        auto pool = std::make_shared<OneThread>();
        auto producer = RowProducer::start(pool, open(engine, 5000), {500, 1, false, true});
        ASSERT_TRUE(std::holds_alternative<Batch>(producer->wait_take()));
        if (cancel) {
            producer->cancel();
        } else {
            producer->close();
        }
        EXPECT_TRUE(std::holds_alternative<RowProducer::End>(producer->wait_take()));
        EXPECT_EQ(engine->leased_count(), 0u);
        // A closed connection goes back to the pool; a cancelled one leaves it.
        EXPECT_EQ(engine->idle_count(), cancel ? 0u : 1u);
    }
}

TEST(RowProducer, AJobThatThrowsHandsOverItsErrorThenTheEndAndGivesTheConnectionBack) {
    auto engine = one_connection_engine();
    int failed = 0;
    // Every allocation of the jobs in turn, until one fetch meets none.
    for (long n = 1; n < 20000; n = n < 64 ? n + 1 : n * 3 / 2) {
        SCOPED_TRACE(n);
        auto pool = std::make_shared<OneThread>();
        OpenCursor opened = open(engine, 3000);
        pool->fail_allocation(n);
        auto producer = RowProducer::start(pool, std::move(opened), {1024, 3, false, true});
        const std::vector<long> items = drain_items(*producer);
        const bool hit = !pool->failure_pending();
        pool->fail_allocation(0);
        long rows = 0;
        for (long i : items) rows += i > 0 ? i : 0;
        if (hit) {
            ++failed;
            ASSERT_FALSE(items.empty());
            EXPECT_EQ(items.back(), -1) << "the failure is the last item before the end";
        } else {
            EXPECT_EQ(rows, 3000);
        }
        ASSERT_TRUE(wait_until([&] { return engine->leased_count() == 0; })) << "the connection was kept";
        producer.reset();
        pool.reset();
        if (!hit) break;
    }
    EXPECT_GT(failed, 10);
}
