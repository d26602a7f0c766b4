#pragma once
// Owns at most one helper process of a connector: starts it on demand (callers
// that need it at the same moment share one start), lends it to one caller at a
// time, stops it after it has been idle for a while, and stops it on request,
// refusing a start that a stop overtook.
//
// The supervisor knows nothing about what the helper does. T is moved into and
// out of the slot, and dropping a T ends its process. The child process itself
// is also kept apart from the helper, so that a stop can kill it while the
// helper is lent out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "connectors/connector.hpp"
#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shared_result.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace drevon_connector_core::worker {

namespace asio = boost::asio;
using connectors::ConnectorError;
using connectors::Result;

// One helper's child process, shared by the helper and the supervisor: whoever
// takes the child out and drops it ends (and reaps) the process.
struct ProcessHandle {
    std::mutex mutex;
    std::optional<platform::ChildProcess> child;
};
using SharedProcess = std::shared_ptr<ProcessHandle>;

// What a launch hands over: the helper and, when it has one, its process.
template <class T>
struct Launched {
    T helper;
    SharedProcess process;
};

template <class T>
using LaunchFn = std::function<runtime::Task<Result<Launched<T>>>()>;

struct SupervisorConfig {
    // How long a returned helper may stay unused before it is stopped.
    runtime::Duration idle_period = std::chrono::seconds(600);
    // How long a stop waits for the killed process to exit, and how often it looks.
    runtime::Duration exit_wait = std::chrono::seconds(5);
    runtime::Duration exit_check = std::chrono::milliseconds(50);
};

namespace detail {
// Takes the child out of the handle (none when there is none).
std::optional<platform::ChildProcess> take_child(const SharedProcess& process);
// Takes the child out, asks it to be killed and drops it; dropping reaps it.
void kill_child(const SharedProcess& process);
void log_started(const std::string& name);
void log_idle_stop(const std::string& name, runtime::Duration idle_period);
// Sends the kill; a failure is logged.
void request_kill(const std::string& name, platform::ChildProcess& child);
// Blocking: waits for a killed child to exit, checking every `exit_check`, for
// at most `exit_wait`; logs when it outlives that. Runs on the blocking pool.
void wait_for_exit(const std::string& name, platform::ChildProcess& child, const SupervisorConfig& config);
// The runtime's description of how a task ended abnormally.
std::string describe(std::exception_ptr error);
}  // namespace detail

template <class T>
class Supervisor {
public:
    static std::shared_ptr<Supervisor> create(std::string name, LaunchFn<T> launch, SupervisorConfig config = {}) {
        return std::shared_ptr<Supervisor>(new Supervisor(std::move(name), std::move(launch), config));
    }

    const std::string& name() const { return core_->name; }

    // The helper, for the caller's exclusive use until it gives it back. Starts
    // one when none is idle; does not wait for a lent helper to come back (one
    // lease at a time is the owner's rule).
    runtime::Task<Result<T>> lease() {
        auto core = core_;
        auto executor = co_await asio::this_coro::executor;
        runtime::SharedResult<Result<void>> start;
        std::optional<std::uint64_t> start_epoch;  // set when this lease starts the helper
        {
            std::lock_guard lock(core->slot_mutex);
            if (auto taken = take_helper_locked(*core)) co_return std::move(*taken);
            if (!core->slot.starting) {
                core->slot.starting.emplace();
                start_epoch = core->slot.epoch;
            }
            start = *core->slot.starting;
        }
        // Spawned outside the lock: the start may run inline up to its first wait.
        if (start_epoch) spawn_start(executor, core, *start_epoch, start);
        auto waiting = start.wait();
        auto started = co_await std::move(waiting);
        if (!started) co_return std::unexpected(started.error());
        std::lock_guard lock(core->slot_mutex);
        if (auto taken = take_helper_locked(*core)) co_return std::move(*taken);
        co_return std::unexpected(ConnectorError::make(connectors::codes::INTERNAL_ERROR,
                                                       fmt::format("The {} helper is already in use.", core->name)));
    }

    // Takes the helper back; none says it was lost or must not be reused, which
    // kills the current process. A kept helper is stopped one idle period after
    // its last give-back. Completes without waiting.
    runtime::Task<void> give_back(std::optional<T> helper) {
        auto executor = co_await asio::this_coro::executor;
        give_back_now(executor, core_, std::move(helper));
    }

    // Kills the current process at once, forgets the idle helper and any start
    // in flight (that start fails when it completes), and marks a lent helper to
    // be dropped when it comes back. The returned task waits on the blocking pool,
    // at most `exit_wait`, for the process to exit; dropped unawaited, the
    // process is still killed and reaped.
    runtime::Task<void> stop() {
        auto child = stop_now(*core_);
        return wait_for_exit(core_->name, core_->config, std::move(child));
    }

    // The same stop for synchronous callers (a connector's `stop`): waits on the
    // calling thread, at most `exit_wait`, for the process to exit.
    void stop_blocking() {
        auto child = stop_now(*core_);
        if (child) detail::wait_for_exit(core_->name, *child, core_->config);
    }

private:
    struct Slot {
        std::optional<runtime::SharedResult<Result<void>>> starting;
        std::optional<T> helper;
        std::uint64_t returns = 0;  // give-backs so far; the idle timer compares it
        std::uint64_t epoch = 0;    // stops so far; a start is void once it changed
        bool lent = false;
        bool discard = false;       // a stop came while lent: drop the helper on return
    };
    // What the background tasks share with the supervisor (never the supervisor itself).
    struct Core {
        std::string name;
        LaunchFn<T> launch;
        SupervisorConfig config;
        std::mutex slot_mutex;  // lock order: slot, then process, then the handle
        Slot slot;
        std::mutex process_mutex;
        SharedProcess process;
    };

    Supervisor(std::string name, LaunchFn<T> launch, SupervisorConfig config) : core_(std::make_shared<Core>()) {
        core_->name = std::move(name);
        core_->launch = std::move(launch);
        core_->config = config;
    }

    static std::optional<T> take_helper_locked(Core& core) {
        if (!core.slot.helper) return std::nullopt;
        std::optional<T> taken = std::move(core.slot.helper);
        core.slot.helper.reset();
        core.slot.lent = true;
        return taken;
    }

    static SharedProcess take_process(Core& core) {
        std::lock_guard lock(core.process_mutex);
        return std::exchange(core.process, nullptr);
    }

    static void spawn_start(runtime::Executor executor, std::shared_ptr<Core> core, std::uint64_t epoch,
                            runtime::SharedResult<Result<void>> done) {
        asio::co_spawn(asio::make_strand(executor), start(std::move(core), epoch),
                       [done](std::exception_ptr error, Result<void> outcome) mutable {
                           if (error) {
                               done.set(std::unexpected(ConnectorError::make(connectors::codes::INTERNAL_ERROR,
                                                                             detail::describe(error))));
                           } else {
                               done.set(std::move(outcome));
                           }
                       });
    }

    static runtime::Task<Result<void>> start(std::shared_ptr<Core> core, std::uint64_t epoch) {
        auto launch = core->launch;
        auto launching = launch();
        Result<Launched<T>> launched = co_await std::move(launching);
        std::optional<T> replaced;  // released once the slot is unlocked
        bool current = false;
        {
            std::lock_guard lock(core->slot_mutex);
            current = core->slot.epoch == epoch;
            if (current) {
                core->slot.starting.reset();
                if (launched) {
                    detail::log_started(core->name);
                    {
                        std::lock_guard process_lock(core->process_mutex);
                        core->process = launched->process;
                    }
                    replaced = std::move(core->slot.helper);
                    core->slot.helper.emplace(std::move(launched->helper));
                }
            }
        }
        if (current) {
            if (!launched) co_return std::unexpected(std::move(launched.error()));
            co_return Result<void>{};
        }
        // A stop came in between: this helper must not live. The start in flight
        // was already cleared by that stop, or belongs to a newer start.
        if (launched) detail::kill_child(launched->process);
        co_return std::unexpected(ConnectorError::make(
            connectors::codes::INTERNAL_ERROR, fmt::format("The {} helper was stopped while starting.", core->name)));
    }

    static void give_back_now(runtime::Executor executor, const std::shared_ptr<Core>& core, std::optional<T> helper) {
        std::optional<T> replaced;
        std::optional<T> dropped;
        std::optional<std::uint64_t> arm_timer;
        {
            std::lock_guard lock(core->slot_mutex);
            const bool discard = std::exchange(core->slot.discard, false);
            core->slot.lent = false;
            const auto returns = ++core->slot.returns;
            replaced = std::move(core->slot.helper);
            core->slot.helper.reset();
            if (helper && !discard) {
                core->slot.helper.emplace(std::move(*helper));
            } else {
                dropped = std::move(helper);
            }
            if (!core->slot.helper) {
                std::lock_guard process_lock(core->process_mutex);
                detail::kill_child(std::exchange(core->process, nullptr));
            } else {
                arm_timer = returns;
            }
        }
        if (arm_timer) runtime::spawn_detached(executor, stop_when_idle(core, *arm_timer));
    }

    static runtime::Task<void> stop_when_idle(std::shared_ptr<Core> core, std::uint64_t returns) {
        auto sleeping = runtime::sleep_for(core->config.idle_period);
        co_await std::move(sleeping);
        std::optional<T> dropped;
        std::lock_guard lock(core->slot_mutex);
        if (core->slot.returns != returns || core->slot.lent || !core->slot.helper) co_return;
        detail::log_idle_stop(core->name, core->config.idle_period);
        dropped = std::move(core->slot.helper);
        core->slot.helper.reset();
        std::lock_guard process_lock(core->process_mutex);
        detail::kill_child(std::exchange(core->process, nullptr));
    }

    static std::optional<platform::ChildProcess> stop_now(Core& core) {
        std::optional<platform::ChildProcess> child;
        if (auto process = take_process(core)) child = detail::take_child(process);
        std::optional<T> dropped;
        {
            std::lock_guard lock(core.slot_mutex);
            ++core.slot.epoch;
            core.slot.starting.reset();
            core.slot.discard = core.slot.lent;
            dropped = std::move(core.slot.helper);
            core.slot.helper.reset();
        }
        if (child) detail::request_kill(core.name, *child);
        return child;
    }

    static runtime::Task<void> wait_for_exit(std::string name, SupervisorConfig config,
                                             std::optional<platform::ChildProcess> child) {
        if (!child) co_return;
        auto work = [name = std::move(name), config, child = std::move(*child)]() mutable {
            detail::wait_for_exit(name, child, config);
        };
        auto waiting = runtime::spawn_blocking(std::move(work));
        co_await std::move(waiting);
    }

    std::shared_ptr<Core> core_;
};

}  // namespace drevon_connector_core::worker
