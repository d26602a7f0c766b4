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
// Once run, `work` itself (and whatever it captured) is handed back to the
// caller's loop to be destroyed there: a capture that holds the last reference
// to something of the loop must not end on a pool thread.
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
    Executor caller = co_await asio::this_coro::executor;
    auto home = detail::life_of(caller);
    home->blocking_started();
    auto job = std::make_unique<F>(std::move(work));
    asio::post(blocking_pool(), [shared, waiter, home, job = std::move(job)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                (*job)();
                std::lock_guard lock(shared->mutex);
                shared->value.emplace();
            } else {
                Stored value = (*job)();
                std::lock_guard lock(shared->mutex);
                shared->value.emplace(std::move(value));
            }
        } catch (...) {
            std::lock_guard lock(shared->mutex);
            shared->error = std::current_exception();
        }
        // Queued before the wake-up, so the caller never outruns it. Only work
        // that outlived its loop by the drain limit still ends here.
        home->post([job = std::move(job)] {});
        waiter->wake();
        home->blocking_finished();
    });
    if (!co_await waiter->wait()) throw_aborted();
    std::lock_guard lock(shared->mutex);
    if (shared->error) std::rethrow_exception(shared->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*shared->value);
}

}  // namespace drevon_connector_core::runtime
