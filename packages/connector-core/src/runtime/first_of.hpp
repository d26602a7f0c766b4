#pragma once
// Waits for whichever of two operations finishes first; the other is cancelled
// and unwound before this returns, so nothing is left running.
#include <cstddef>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace drevon_connector_core::runtime {

// Runs `operation` and keeps its value in `*out`, which must outlive it: turns
// an operation with a value into one that `first_of` can race.
template <class T>
Task<void> capture(Task<T> operation, std::optional<T>* out) {
    *out = co_await std::move(operation);
}

// 0 when `first` finished first, 1 when `second` did. An exception of the winner
// propagates; cancelling the caller cancels both and rethrows.
inline Task<std::size_t> first_of(Task<void> first, Task<void> second) {
    auto executor = co_await asio::this_coro::executor;
    // Built apart from the co_await: g++ 12 destroys the temporaries of a
    // full-expression that holds a co_await twice.
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(first), asio::deferred),
                                                        asio::co_spawn(executor, std::move(second), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, first_error, second_error] = co_await std::move(race);
    co_await detail::throw_if_cancelled_now();
    const std::size_t winner = order[0];
    const auto& error = winner == 0 ? first_error : second_error;
    if (error) std::rethrow_exception(error);
    co_return winner;
}

}  // namespace drevon_connector_core::runtime
