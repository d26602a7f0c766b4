#pragma once
// A one-shot result that several waiters can await; the first `set` wins.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

template <class T>
class SharedResult {
public:
    SharedResult() : state_(std::make_shared<State>()) {}

    // Stores the value and wakes every waiter; false when a value was already set.
    bool set(T value) {
        std::vector<std::shared_ptr<detail::Waiter>> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value) return false;
            state_->value.emplace(std::move(value));
            woken.swap(state_->waiters);
        }
        for (auto& waiter : woken) waiter->wake();
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    bool is_set() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }
    // A copy of the value once set. Throws operation_aborted when cancelled
    // (wrap it in `timeout` for a time limit).
    Task<T> wait() const {
        auto state = state_;
        auto waiter = std::make_shared<detail::Waiter>();
        {
            std::lock_guard lock(state->mutex);
            if (state->value) co_return *state->value;
            state->waiters.push_back(waiter);
        }
        // However the wait ends early, the waiter leaves the list.
        struct Registered {
            std::shared_ptr<State> state;
            std::shared_ptr<detail::Waiter> waiter;
            bool woken = false;
            ~Registered() {
                if (woken) return;
                std::lock_guard lock(state->mutex);
                std::erase(state->waiters, waiter);
            }
        } registered{state, waiter};
        if (!co_await waiter->wait()) throw_aborted();
        registered.woken = true;
        std::lock_guard lock(state->mutex);
        co_return *state->value;
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::vector<std::shared_ptr<detail::Waiter>> waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace drevon_connector_core::runtime
