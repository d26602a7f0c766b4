#pragma once
// Time limits and sleeps. A time limit that expires cancels the awaited
// operation and waits until it has unwound, so nothing is left running.
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

namespace detail {
inline Task<void> throw_if_cancelled_now() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
}
}  // namespace detail

// The racing group of each time limit is built in a statement of its own and
// then awaited: g++ 12 destroys the temporaries of a full-expression that holds
// a co_await twice, and the group's temporaries own executors and frames.

// The operation's value, or none when `limit` passed first. An exception of the
// operation propagates; cancelling the caller cancels both and rethrows.
template <class T>
Task<std::optional<T>> timeout(Duration limit, Task<T> operation) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // Built apart from the co_await (see above).
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, std::move(operation), asio::deferred), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, error, value, timer_error] = co_await std::move(race);
    (void)timer_error;
    co_await detail::throw_if_cancelled_now();
    if (order[0] != 0) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
}

// True when the operation finished within `limit`.
inline Task<bool> timeout(Duration limit, Task<void> operation) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // Built apart from the co_await (see above).
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, std::move(operation), asio::deferred), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, error, timer_error] = co_await std::move(race);
    (void)timer_error;
    co_await detail::throw_if_cancelled_now();
    if (order[0] != 0) co_return false;
    if (error) std::rethrow_exception(error);
    co_return true;
}

// Sleeps for `duration`; throws operation_aborted when cancelled.
inline Task<void> sleep_for(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) throw_aborted();
}

}  // namespace drevon_connector_core::runtime
