#pragma once
// Coroutine tasks on Asio, and the one-shot wake-up every primitive of the
// toolkit is built on.
//
// A `Waiter` is completed at most once, from any thread: by `wake` (success) or
// by a cancellation of the awaiting task (operation_aborted). The awaiting
// coroutine always resumes on its own executor.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
    using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

    template <class H>
    void arm(H handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex_);
        if (done_) {
            // Completed before the coroutine got here: resume at once, on its executor.
            auto ec = result_;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
            return;
        }
        // The tracked executor keeps the event loop running while the task waits.
        Executor ex = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
        pending_.emplace(Pending{Handler(std::move(handler)), std::move(ex)});
        lock.unlock();
        if (slot.is_connected()) {
            std::weak_ptr<Waiter> weak = weak_from_this();
            slot.assign([weak](asio::cancellation_type) {
                if (auto waiter = weak.lock()) waiter->cancel();
            });
        }
    }

    bool complete(boost::system::error_code ec) {
        std::optional<Pending> pending;
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;
            done_ = true;
            result_ = ec;
            pending.swap(pending_);
        }
        if (pending) {
            // The tracked executor travels inside the posted handler, so the work
            // is released on the thread that runs it. Released here instead, it
            // could reach an io_context that the waiter's thread (block_on) has
            // already finished and destroyed.
            Executor target = asio::prefer(pending->executor, asio::execution::outstanding_work.untracked);
            asio::post(target, [h = std::move(pending->handler), work = std::move(pending->executor), ec]() mutable {
                std::move(h)(ec);
            });
        }
        return true;
    }

    mutable std::mutex mutex_;
    bool done_ = false;
    boost::system::error_code result_;
    struct Pending {
        Handler handler;
        Executor executor;
    };
    std::optional<Pending> pending_;
};

}  // namespace detail

// The executor of the running coroutine.
inline Task<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

}  // namespace drevon_connector_core::runtime
