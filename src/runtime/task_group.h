// A group of child tasks on one runtime: spawn N, cancel the rest at the
// first failure when asked to (fail fast), join all, or take the children
// one by one as they end. Cancellation reaches the children through the
// group's token, the one mechanism of the runtime: a child stops at its
// waiting point, and a child that loops may also check token()->fired()
// between its steps. Cancelling a wait of the group (the awaiting task
// aborted) fires the token; the wait still ends only once the children it
// waits for have ended, which they then do at their next waiting point.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "runtime/runtime.h"

namespace vantorel::rt {

template <class T>
class TaskGroup {
public:
    using Outcome = JobResult<Result<T>>;
    struct Finished {
        std::size_t index = 0;  // spawn position
        Outcome outcome;
    };

    // parent: the operation's own token; firing it cancels every child.
    TaskGroup(Runtime& runtime, bool fail_fast, const std::shared_ptr<CancelToken>& parent = nullptr)
        : runtime_(runtime), state_(std::make_shared<State>()) {
        state_->fail_fast = fail_fast;
        state_->token = CancelToken::child_of(parent);
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    const std::shared_ptr<CancelToken>& token() const noexcept { return state_->token; }
    void cancel() noexcept { state_->token->fire(); }

    // Starts a child. Its outcome keeps its spawn position in join().
    void spawn(asio::awaitable<Result<T>> child) {
        std::size_t index = 0;
        {
            std::lock_guard lock(state_->mutex);
            index = state_->outcomes.size();
            state_->outcomes.emplace_back();
            ++state_->running;
        }
        rt::spawn(
            runtime_, std::move(child),
            [state = state_, index](Outcome outcome) { State::finish(state, index, std::move(outcome)); },
            state_->token);
    }

    // Completes when every child has ended, with their outcomes in spawn
    // order. A child that a cancellation stopped is Cancelled. Call once,
    // and not together with next().
    asio::awaitable<std::vector<Outcome>> join() {
        auto state = state_;
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<Outcome>)>(
            [state](auto handler) {
                auto completion = Completion<std::vector<Outcome>>::make(std::move(handler));
                cancel_children_on_cancel(completion, state);
                std::unique_lock lock(state->mutex);
                if (state->running == 0) {
                    std::vector<Outcome> outcomes = state->take();
                    lock.unlock();
                    completion->complete(std::move(outcomes));
                    return;
                }
                state->joiner = std::move(completion);
            },
            asio::use_awaitable);
    }

    // The next child to end, in the order they end (one already ended and
    // not yet taken comes at once); nullopt when every child spawned so far
    // has been taken. Children may be spawned between calls. One call at a
    // time, and not together with join().
    asio::awaitable<std::optional<Finished>> next() {
        auto state = state_;
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Finished>)>(
            [state](auto handler) {
                auto completion = Completion<std::optional<Finished>>::make(std::move(handler));
                cancel_children_on_cancel(completion, state);
                std::unique_lock lock(state->mutex);
                if (state->taken < state->finish_order.size()) {
                    std::optional<Finished> item = state->take_next();
                    lock.unlock();
                    completion->complete(std::move(item));
                    return;
                }
                if (state->running == 0) {
                    lock.unlock();
                    completion->complete(std::nullopt);
                    return;
                }
                state->next_waiter = std::move(completion);
            },
            asio::use_awaitable);
    }

private:
    struct State;

    template <class Completed>
    static void cancel_children_on_cancel(const std::shared_ptr<Completed>& completion,
                                          const std::shared_ptr<State>& state) {
        std::weak_ptr<CancelToken> token = state->token;
        completion->on_cancel([token] {
            if (auto t = token.lock()) t->fire();
        });
    }

    struct State {
        std::mutex mutex;
        bool fail_fast = false;
        std::shared_ptr<CancelToken> token;
        std::vector<std::optional<Outcome>> outcomes;
        std::size_t running = 0;
        std::shared_ptr<Completion<std::vector<Outcome>>> joiner;
        // Spawn positions in the order the children ended; those before
        // `taken` went out through next().
        std::vector<std::size_t> finish_order;
        std::size_t taken = 0;
        std::shared_ptr<Completion<std::optional<Finished>>> next_waiter;

        std::optional<Finished> take_next() {
            const std::size_t index = finish_order[taken++];
            Finished item{index, std::move(*outcomes[index])};
            outcomes[index].reset();
            return item;
        }

        std::vector<Outcome> take() {
            std::vector<Outcome> out;
            out.reserve(outcomes.size());
            for (auto& o : outcomes) out.push_back(std::move(*o));
            outcomes.clear();
            return out;
        }

        static void finish(const std::shared_ptr<State>& state, std::size_t index, Outcome outcome) {
            const bool failed = !outcome ? !outcome.error().is_cancelled() : !*outcome;
            std::shared_ptr<Completion<std::vector<Outcome>>> joiner;
            std::vector<Outcome> outcomes;
            std::shared_ptr<Completion<std::optional<Finished>>> next_waiter;
            std::optional<Finished> item;
            {
                std::lock_guard lock(state->mutex);
                state->outcomes[index].emplace(std::move(outcome));
                state->finish_order.push_back(index);
                --state->running;
                if (state->next_waiter) {
                    next_waiter = std::move(state->next_waiter);
                    item = state->take_next();
                }
                if (state->running == 0 && state->joiner) {
                    joiner = std::move(state->joiner);
                    outcomes = state->take();
                }
            }
            if (failed && state->fail_fast) state->token->fire();
            if (next_waiter) next_waiter->complete(std::move(item));
            if (joiner) joiner->complete(std::move(outcomes));
        }
    };

    Runtime& runtime_;
    std::shared_ptr<State> state_;
};

}  // namespace vantorel::rt
