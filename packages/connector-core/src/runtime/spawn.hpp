#pragma once
// Task handles: spawn a coroutine as its own task, abort it, wait for it.
// A handle that is dropped does not abort its task (the task runs detached).
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/shared_result.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

namespace detail {
// Logs an exception that ended a task, unless it is the task's own abort.
void report_task_exception(std::exception_ptr error) noexcept;

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

template <class T = void>
class JoinHandle {
    using Value = detail::TaskValue<T>;

public:
    JoinHandle() = default;

    // Ends the task at its current (or next) wait; what it holds is released as it
    // unwinds. Safe from any thread; does nothing once the task has finished.
    void abort() const {
        if (!state_) return;
        state_->abort_requested.store(true);
        asio::post(state_->strand, [state = state_] {
            if (!state->result.is_set()) state->signal.emit(asio::cancellation_type::all);
        });
    }
    bool is_finished() const { return !state_ || state_->result.is_set(); }
    // The task's value, or none when it was aborted or ended with an exception.
    Task<std::optional<Value>> join() const {
        if (!state_) co_return std::nullopt;
        co_return co_await state_->result.wait();
    }
    bool valid() const { return state_ != nullptr; }

private:
    template <class U>
    friend JoinHandle<U> spawn(Executor executor, Task<U> task);

    struct State {
        explicit State(Executor executor) : strand(asio::make_strand(executor)) {}
        asio::strand<Executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> abort_requested{false};
        SharedResult<std::optional<Value>> result;
    };
    std::shared_ptr<State> state_;
};

using TaskHandle = JoinHandle<void>;

// Runs `task` as a task of its own on a strand of `executor`.
template <class T>
JoinHandle<T> spawn(Executor executor, Task<T> task) {
    using Value = detail::TaskValue<T>;
    JoinHandle<T> handle;
    auto state = std::make_shared<typename JoinHandle<T>::State>(std::move(executor));
    handle.state_ = state;
    auto body = [](std::shared_ptr<typename JoinHandle<T>::State> state, Task<T> task) -> Task<Value> {
        if (state->abort_requested.load()) throw_aborted();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return Value{};
        } else {
            co_return co_await std::move(task);
        }
    };
    asio::co_spawn(state->strand, body(state, std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr error, Value value) {
                                                    if (error) {
                                                        detail::report_task_exception(error);
                                                        state->result.set(std::nullopt);
                                                    } else {
                                                        state->result.set(std::move(value));
                                                    }
                                                }));
    return handle;
}

// Runs `task` with no handle; an exception that ends it is logged.
inline void spawn_detached(Executor executor, Task<void> task) {
    asio::co_spawn(asio::make_strand(executor), std::move(task), [](std::exception_ptr error) {
        if (error) detail::report_task_exception(error);
    });
}

}  // namespace drevon_connector_core::runtime
