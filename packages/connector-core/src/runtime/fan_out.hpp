/*
 * Starts a small set of worker coroutines that share one heap-allocated state and pull task
 * indices from an atomic counter until none are left. The number of workers, not a queue or
 * semaphore, is what bounds the tasks in flight. Each result goes into the slot of its task's
 * index, so completion order does not matter.
 */
#pragma once
// Bounded fan-out: runs the given awaitables with at most `limit` in flight and
// answers their results in the order given. Cancelling the caller cancels them all.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

namespace detail {
template <class T>
struct FanOut {
    std::vector<Task<T>> tasks;
    // Optional slots let results arrive in any order without T needing a default constructor; int
    // merely stands in for void, where the slots stay unused.
    std::vector<std::optional<std::conditional_t<std::is_void_v<T>, int, T>>> results;
    std::atomic<std::size_t> next{0};
};

template <class T>
Task<void> fan_out_worker(std::shared_ptr<FanOut<T>> work) {
    for (;;) {
        // The atomic increment gives each index to exactly one worker, so no task is awaited
        // twice. The counter runs past the end as workers finish, which is harmless.
        std::size_t index = work->next.fetch_add(1);
        if (index >= work->tasks.size()) co_return;
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work->tasks[index]);
        } else {
            work->results[index].emplace(co_await std::move(work->tasks[index]));
        }
    }
}

template <class T>
Task<void> run_fan_out(std::shared_ptr<FanOut<T>> work, std::size_t limit) {
    auto executor = co_await asio::this_coro::executor;
    // A limit of 0 is raised to 1, and there are never more workers than tasks: limit 4 with 2
    // tasks starts 2.
    std::size_t workers = std::min(std::max<std::size_t>(limit, 1), work->tasks.size());
    if (workers == 0) co_return;
    using Op = decltype(asio::co_spawn(executor, fan_out_worker<T>(work), asio::deferred));
    // Deferred operations do not start until the group launches them.
    std::vector<Op> ops;
    for (std::size_t i = 0; i < workers; ++i)
        ops.push_back(asio::co_spawn(executor, fan_out_worker<T>(work), asio::deferred));
    // Built apart from the co_await: g++ 12 destroys the temporaries of a
    // full-expression holding a co_await twice.
    auto all = asio::experimental::make_parallel_group(std::move(ops))
                   .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    // The first worker to fail makes the group cancel the others, and the wait ends only once all
    // of them have finished.
    auto [order, errors] = co_await std::move(all);
    (void)order;
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
}
}  // namespace detail

template <class T>
Task<std::vector<T>> bounded_all(std::vector<Task<T>> tasks, std::size_t limit) {
    auto work = std::make_shared<detail::FanOut<T>>();
    // Sized before the move below, which takes the vector that supplies the count.
    work->results.resize(tasks.size());
    work->tasks = std::move(tasks);
    co_await detail::run_fan_out(work, limit);
    std::vector<T> results;
    results.reserve(work->results.size());
    // Dereferencing is valid because a normal return above means no worker threw, so each slot was
    // filled.
    for (auto& result : work->results) results.push_back(std::move(*result));
    co_return results;
}

inline Task<void> bounded_all(std::vector<Task<void>> tasks, std::size_t limit) {
    auto work = std::make_shared<detail::FanOut<void>>();
    work->tasks = std::move(tasks);
    co_await detail::run_fan_out(work, limit);
}

}  // namespace drevon_connector_core::runtime
