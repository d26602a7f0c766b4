#pragma once
// Coroutine tasks on Asio, and the one-shot wake-up every primitive of the
// toolkit is built on.
//
// A `Waiter` is completed at most once, from any thread: by `wake` (success) or
// by a cancellation of the awaiting task (operation_aborted). The awaiting
// coroutine always resumes on its own executor. A task still waiting when its
// loop is destroyed is dropped with the loop, and a late completion from
// another thread then does nothing.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/loop_life.hpp"

namespace drevon_connector_core::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Thrown out of a wait that was cancelled; lets the aborted task unwind (RAII
// releases what it held).
[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

namespace detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    // Completes the waiter with success; false when it was already completed.
    bool wake() { return complete({}); }
    bool cancel() { return complete(asio::error::operation_aborted); }
    bool pending() const {
        std::lock_guard lock(mutex_);
        return !done_;
    }
    // For a waiter its task stopped waiting for (cancelled, or unwound before the
    // wait even began): completes it as cancelled if still pending. True when it
    // had been woken first, so whatever was handed to it must be passed on.
    bool abandon() {
        cancel();
        std::lock_guard lock(mutex_);
        return !result_;
    }

    // Suspends until the waiter is completed. Returns false when the wait was
    // cancelled (the caller decides whether to throw).
    Task<bool> wait() {
        auto self = shared_from_this();
        auto token = asio::as_tuple(asio::use_awaitable);
        // Named, not a temporary: g++ 12 destroys a capturing lambda temporary
        // inside a co_await expression twice (here: one release too many of `self`).
        auto initiation = [self](auto handler) { self->arm(std::move(handler)); };
        auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            std::move(initiation), token);
        co_return !ec;
    }

private:
    friend class LoopLifeService;
    using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
    struct Pending {
        Handler handler;
        Executor executor;  // tracked: keeps the loop running while the task waits
    };

    template <class H>
    void arm(H handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Executor ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto life = life_of(ex);
        {
            std::lock_guard life_lock(life->mutex);
            // Only a loop that is being torn down arms on a closed life: the task
            // is dropped with the handler.
            if (!life->open) return;
            std::unique_lock lock(mutex_);
            if (done_) {
                // Completed before the coroutine got here: resume at once, on its executor.
                auto ec = result_;
                lock.unlock();
                Executor target = asio::prefer(ex, asio::execution::outstanding_work.untracked);
                asio::post(target, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
                return;
            }
            life_ = life;
            pending_.emplace(Pending{Handler(std::move(handler)), std::move(ex)});
            life->parked.insert(this);
        }
        if (slot.is_connected()) {
            std::weak_ptr<Waiter> weak = weak_from_this();
            slot.assign([weak](asio::cancellation_type) {
                if (auto waiter = weak.lock()) waiter->cancel();
            });
        }
    }

    bool complete(boost::system::error_code ec) {
        std::shared_ptr<LoopLife> life;
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;
            if (!pending_) {
                // Not armed yet: the task resumes as soon as it arms.
                done_ = true;
                result_ = ec;
                return true;
            }
            life = life_;
        }
        std::lock_guard life_lock(life->mutex);
        std::optional<Pending> pending;
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;  // the loop's shutdown took the task meanwhile
            done_ = true;
            result_ = ec;
            pending.swap(pending_);
        }
        life->parked.erase(this);
        // Still parked, so the loop is open (its shutdown takes every parked task).
        resume(std::move(*pending), ec);
        return true;
    }

    // With the loop's life locked and open. The tracked executor travels inside
    // the posted handler, so the work is released where the handler runs.
    static void resume(Pending pending, boost::system::error_code ec) {
        Executor target = asio::prefer(pending.executor, asio::execution::outstanding_work.untracked);
        asio::post(target, [h = std::move(pending.handler), work = std::move(pending.executor), ec]() mutable {
            std::move(h)(ec);
        });
    }

    // For the loop's shutdown, with the life locked: the parked task, completed
    // as cancelled. It is destroyed by the caller, never resumed.
    std::optional<Pending> take_for_shutdown() {
        std::lock_guard lock(mutex_);
        if (done_) return std::nullopt;
        done_ = true;
        result_ = asio::error::operation_aborted;
        return std::exchange(pending_, std::nullopt);
    }

    mutable std::mutex mutex_;
    bool done_ = false;
    boost::system::error_code result_;
    std::optional<Pending> pending_;
    std::shared_ptr<LoopLife> life_;  // set when armed, never changed after
};

inline void LoopLifeService::shutdown() {
    std::vector<Waiter::Pending> dropped;
    {
        auto lock = life_->drain();
        life_->open = false;
        // A parked waiter is kept alive by its own task, whose handler it holds.
        for (Waiter* waiter : std::exchange(life_->parked, {})) {
            if (auto pending = waiter->take_for_shutdown()) dropped.push_back(std::move(*pending));
        }
    }
    // The parked tasks' frames unwind here, with the life unlocked: their
    // destructors may complete other waiters of this loop.
    dropped.clear();
}

}  // namespace detail

// The executor of the running coroutine.
inline Task<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

}  // namespace drevon_connector_core::runtime
