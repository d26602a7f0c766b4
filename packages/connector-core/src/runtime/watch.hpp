#pragma once
// Single-value change channel. It holds only the latest value; a send replaces
// it and wakes every receiver, also when the value is unchanged, and succeeds
// without receivers. A new receiver starts with the current value marked as
// seen. When the last sender is gone, waiting receivers learn the channel closed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;

    explicit WatchState(T initial) : value(std::move(initial)) {}

    void wake_all(std::unique_lock<std::mutex>& lock) {
        auto woken = std::move(waiters);
        waiters.clear();
        lock.unlock();
        for (auto& waiter : woken) waiter->wake();
    }
};
}  // namespace detail

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {
        state_->senders = 1;
    }
    WatchSender(const WatchSender& other) : state_(other.state_) { add_sender(); }
    WatchSender& operator=(const WatchSender& other) {
        if (this != &other) {
            release();
            state_ = other.state_;
            add_sender();
        }
        return *this;
    }
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value and wakes every receiver.
    void send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all(lock);
    }
    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    void add_sender() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_all(lock);
        state_.reset();
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    // The current value (without marking it seen).
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // The current value, marked as seen.
    T borrow_and_mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }
    // Waits for a value not yet seen and marks it seen. False when the channel
    // closed with nothing new to see. Throws operation_aborted when cancelled.
    Task<bool> changed() {
        for (;;) {
            auto waiter = std::make_shared<detail::Waiter>();
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (state_->senders == 0) co_return false;
                state_->waiters.push_back(waiter);
            }
            // However the wait ends early, the waiter leaves the list.
            struct Registered {
                Registered(WatchReceiver* receiver, std::shared_ptr<detail::Waiter> waiter)
                    : receiver(receiver), waiter(std::move(waiter)) {}
                WatchReceiver* receiver;
                std::shared_ptr<detail::Waiter> waiter;
                bool woken = false;
                ~Registered() {
                    if (!woken) receiver->forget(waiter);
                }
            } registered{this, waiter};
            if (!co_await waiter->wait()) throw_aborted();
            registered.woken = true;
        }
    }

private:
    friend class WatchSender<T>;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    void forget(const std::shared_ptr<detail::Waiter>& waiter) {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->waiters, waiter);
    }
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

}  // namespace drevon_connector_core::runtime
