/*
 * Ends helper processes for the supervisor template and writes its log lines. A child is first
 * taken out of its shared handle, so a single caller ends up owning it. From there it is either
 * killed and dropped at once by kill_child, or killed by request_kill and then watched by
 * wait_for_exit.
 */
#include "connectors/supervisor.hpp"

#include <thread>

#include "util/log.hpp"

namespace drevon_connector_core::worker::detail {

namespace {
constexpr std::string_view TARGET = "drevon_connector_core::worker";
}

std::optional<platform::ChildProcess> take_child(const SharedProcess& process) {
    if (!process) return std::nullopt;
    std::lock_guard lock(process->mutex);
    // The exchange stores an empty optional; a plain move would leave it engaged, and a second
    // caller would receive a moved-from child.
    return std::exchange(process->child, std::nullopt);
}

void kill_child(const SharedProcess& process) {
    auto child = take_child(process);
    if (!child) return;
    // The outcome does not matter: dropping the child kills it again if needed
    // and reaps it in the background, so it never lingers as a zombie.
    (void)child->kill();
}

void log_started(const std::string& name) { log::info(TARGET, "[{}] helper started", name); }

void log_idle_stop(const std::string& name, runtime::Duration idle_period) {
    log::info(TARGET, "[{}] helper idle for {}s; stopping it", name,
              std::chrono::duration_cast<std::chrono::seconds>(idle_period).count());
}

void request_kill(const std::string& name, platform::ChildProcess& child) {
    auto killed = child.kill();
    if (!killed) log::warn(TARGET, "[{}] helper could not be stopped: {}", name, killed.error().layers().back());
}

void wait_for_exit(const std::string& name, platform::ChildProcess& child, const SupervisorConfig& config) {
    const auto deadline = runtime::Clock::now() + config.exit_wait;
    for (;;) {
        auto exited = child.try_wait();
        if (!exited || *exited) return;  // a failed check ends the wait quietly
        // Tested after the check, so even a zero exit_wait looks once. With the default 5 s and 50
        // ms that is about 100 looks.
        if (runtime::Clock::now() >= deadline) break;
        // The last sleep is cut to the time left, so the wait does not overrun by a whole
        // exit_check.
        std::this_thread::sleep_for(std::min<runtime::Duration>(config.exit_check, deadline - runtime::Clock::now()));
    }
    log::warn(TARGET, "[{}] helper did not exit within {} s", name,
              std::chrono::duration_cast<std::chrono::seconds>(config.exit_wait).count());
}

std::string describe(std::exception_ptr error) {
    try {
        // Rethrowing is how the stored exception's type is reached; the pointer must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "the task ended with an unknown exception";
    }
}

}  // namespace drevon_connector_core::worker::detail
