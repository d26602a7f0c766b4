#pragma once
// The blocking pool: disk, child-process and CPU-heavy work runs here, never on
// the reactor thread. `spawn_blocking` awaits such work from a coroutine.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

// The process-wide pool of threads for blocking work.
asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the caller on its own executor
// with the result (or the exception `work` threw). When the caller is cancelled
// it stops waiting at once; the work finishes on its own and its result is dropped.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F work) {
    using R = std::invoke_result_t<F>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct Shared {
        std::mutex mutex;
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    auto waiter = std::make_shared<detail::Waiter>();
    asio::post(blocking_pool(), [shared, waiter, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                std::lock_guard lock(shared->mutex);
                shared->value.emplace();
            } else {
                Stored value = work();
                std::lock_guard lock(shared->mutex);
                shared->value.emplace(std::move(value));
            }
        } catch (...) {
            std::lock_guard lock(shared->mutex);
            shared->error = std::current_exception();
        }
        waiter->wake();
    });
    if (!co_await waiter->wait()) throw_aborted();
    std::lock_guard lock(shared->mutex);
    if (shared->error) std::rethrow_exception(shared->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*shared->value);
}

}  // namespace drevon_connector_core::runtime
