#pragma once
// Unbounded multi-producer, single-consumer queue. Senders learn that it is
// closed (receiver gone or closed); the receiver learns when every sender is gone.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

namespace detail {
template <class T>
struct QueueState {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 1;
    bool closed = false;
    std::shared_ptr<Waiter> waiter;

    void wake(std::unique_lock<std::mutex>& lock) {
        auto woken = std::exchange(waiter, nullptr);
        lock.unlock();
        if (woken) woken->wake();
    }
};
}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    QueueSender& operator=(const QueueSender&) = delete;
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&&) = delete;
    ~QueueSender() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) state_->wake(lock);
    }

    // False when the queue is closed; the value is dropped then.
    bool send(T value) {
        std::unique_lock lock(state_->mutex);
        if (state_->closed) return false;
        state_->items.push_back(std::move(value));
        state_->wake(lock);
        return true;
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> unbounded_queue();
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
    ~QueueReceiver() {
        if (state_) close();
    }

    // The next item, or none when the queue is empty and no sender is left (or it
    // was closed and drained). Throws operation_aborted when cancelled.
    Task<std::optional<T>> recv() {
        for (;;) {
            auto waiter = std::make_shared<detail::Waiter>();
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->items.empty()) {
                    T item = std::move(state_->items.front());
                    state_->items.pop_front();
                    co_return item;
                }
                if (state_->senders == 0 || state_->closed) co_return std::nullopt;
                state_->waiter = waiter;
            }
            // However the wait ends early, the waiter is withdrawn.
            struct Registered {
                std::shared_ptr<detail::QueueState<T>> state;
                std::shared_ptr<detail::Waiter> waiter;
                bool woken = false;
                ~Registered() {
                    if (woken) return;
                    std::lock_guard lock(state->mutex);
                    if (state->waiter == waiter) state->waiter.reset();
                }
            } registered{state_, waiter};
            if (!co_await waiter->wait()) throw_aborted();
            registered.woken = true;
        }
    }
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }
    // Refuses further sends; items already queued can still be received. A
    // receive waiting on the empty queue ends with none.
    void close() {
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->wake(lock);
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> unbounded_queue();
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace drevon_connector_core::runtime
