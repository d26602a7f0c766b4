#pragma once
// FIFO asynchronous mutex (waiters suspend; the lock is handed to the oldest
// waiter) and a one-permit semaphore that is only ever try-acquired.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

class AsyncMutex;

// Holds the lock until destroyed (or `unlock`ed); movable.
class AsyncLockGuard {
public:
    AsyncLockGuard() = default;
    AsyncLockGuard(AsyncLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            mutex_ = std::exchange(other.mutex_, nullptr);
        }
        return *this;
    }
    ~AsyncLockGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

private:
    friend class AsyncMutex;
    explicit AsyncLockGuard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock in arrival order. A waiter cancelled while queued leaves
    // the queue; one that was already handed the lock passes it on. Throws
    // operation_aborted when cancelled.
    Task<AsyncLockGuard> lock() {
        auto waiter = std::make_shared<detail::Waiter>();
        {
            std::lock_guard lock(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return AsyncLockGuard(this);
            }
            queue_.push_back(waiter);
        }
        // However this wait ends without the lock (cancelled, or the task
        // destroyed after the lock was handed to it but before it resumed), the
        // waiter leaves the queue or passes the lock on. (A plain aggregate: g++ 12
        // destroys a lambda's captures twice when one is moved into a coroutine local.)
        struct Queued {
            AsyncMutex* mutex;
            std::shared_ptr<detail::Waiter> waiter;
            bool handed_over = false;
            ~Queued() {
                if (!handed_over) mutex->abandon(waiter);
            }
        } queued{this, waiter};
        if (!co_await waiter->wait()) throw_aborted();
        queued.handed_over = true;
        co_return AsyncLockGuard(this);
    }

    std::optional<AsyncLockGuard> try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return AsyncLockGuard(this);
    }

    bool is_locked() const {
        std::lock_guard lock(mutex_);
        return locked_;
    }

private:
    friend class AsyncLockGuard;
    // A waiter that stops waiting leaves the queue, or, when the lock had already
    // been handed to it, passes the lock on.
    void abandon(const std::shared_ptr<detail::Waiter>& waiter) {
        if (waiter->abandon()) {
            release();
            return;
        }
        std::lock_guard lock(mutex_);
        std::erase(queue_, waiter);
    }
    // Hands the lock to the oldest waiter still waiting, or frees it.
    void release() {
        for (;;) {
            std::shared_ptr<detail::Waiter> next;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    locked_ = false;
                    return;
                }
                next = queue_.front();
                queue_.pop_front();
            }
            // A waiter whose cancellation won the race is skipped; it no longer
            // expects the lock.
            if (next->wake()) return;
        }
    }

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<detail::Waiter>> queue_;
};

inline void AsyncLockGuard::unlock() {
    if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->release();
}

// A semaphore with one permit that is only ever try-acquired.
class TrySemaphore {
public:
    class Permit {
    public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (owner_) owner_->taken_.store(false);
        }

    private:
        friend class TrySemaphore;
        explicit Permit(TrySemaphore* owner) : owner_(owner) {}
        TrySemaphore* owner_;
    };

    std::optional<Permit> try_acquire() {
        bool expected = false;
        if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
        return Permit(this);
    }
    bool available() const { return !taken_.load(); }

private:
    std::atomic<bool> taken_{false};
};

}  // namespace drevon_connector_core::runtime
