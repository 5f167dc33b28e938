// A group of child tasks on one runtime: spawn N, cancel the rest at the
// first failure when asked to (fail fast), join all. Cancellation reaches the
// children through the group's token, the one mechanism of the runtime: a
// child stops at its waiting point, and a child that loops may also check
// token()->fired() between its steps.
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
    // order. A child that a cancellation stopped is Cancelled. Call once.
    asio::awaitable<std::vector<Outcome>> join() {
        auto state = state_;
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<Outcome>)>(
            [state](auto handler) {
                auto completion = Completion<std::vector<Outcome>>::make(std::move(handler));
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

private:
    struct State {
        std::mutex mutex;
        bool fail_fast = false;
        std::shared_ptr<CancelToken> token;
        std::vector<std::optional<Outcome>> outcomes;
        std::size_t running = 0;
        std::shared_ptr<Completion<std::vector<Outcome>>> joiner;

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
            {
                std::lock_guard lock(state->mutex);
                state->outcomes[index].emplace(std::move(outcome));
                if (--state->running == 0 && state->joiner) {
                    joiner = std::move(state->joiner);
                    outcomes = state->take();
                }
            }
            if (failed && state->fail_fast) state->token->fire();
            if (joiner) joiner->complete(std::move(outcomes));
        }
    };

    Runtime& runtime_;
    std::shared_ptr<State> state_;
};

}  // namespace vantorel::rt
