// Starting and shutting down the host: its background tasks (staging clean-up,
// probe loop, host watch), the relay session task and single probe passes.
#include <utility>

#include "connectors/dispatch.hpp"
#include "applications.hpp"
#include "connectors/registry.hpp"
#include "host.hpp"
#include "relay/session.hpp"
#include "runtime/first_of.hpp"
#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"
#include "runtime/spawn.hpp"
#include "transfers.hpp"

namespace drevon_connector_core {

namespace {

// The manager cleans once when it is created; from then on once per period.
// The file system walk runs on the blocking pool, not on the reactor.
runtime::Task<void> run_staging_cleanup(std::shared_ptr<transfers::TransferManager> transfers,
                                        runtime::Duration period) {
    for (;;) {
        co_await runtime::sleep_for(period);
        auto clean = [transfers] {
            transfers::gc_stale(transfers->inbox(), transfers->config());
            transfers::gc_stale(transfers->outbox(), transfers->config());
        };
        auto cleaning = runtime::spawn_blocking(std::move(clean));
        co_await std::move(cleaning);
    }
}

// Waits for the next tick of `ticks`; false when the shutdown flag says stop
// first (set to true, or its channel closed).
runtime::Task<bool> next_tick_or_shutdown(runtime::Interval& ticks, runtime::WatchReceiver<bool>& shutdown) {
    for (;;) {
        std::optional<bool> changed;
        auto tick = ticks.tick();
        auto flag = runtime::capture(shutdown.changed(), &changed);
        const auto winner = co_await runtime::first_of(std::move(tick), std::move(flag));
        if (winner == 0) co_return true;
        if (!*changed || shutdown.borrow_and_mark_seen()) co_return false;
    }
}

}  // namespace

runtime::Task<void> ConnectorHost::run_probe_loop(std::shared_ptr<ConnectorHost> host,
                                                  runtime::WatchReceiver<bool> shutdown) {
    runtime::Interval ticks(host->executor, host->tuning.probe_period);
    for (;;) {
        auto waiting = next_tick_or_shutdown(ticks, shutdown);
        const bool ticked = co_await std::move(waiting);
        if (!ticked) co_return;
        if (!host->state->credentials()) continue;
        auto pass = host->probe_connectors();
        co_await std::move(pass);
    }
}

void ConnectorHost::add_task(runtime::JoinHandle<> handle) {
    std::lock_guard lock(tasks_mutex);
    // Finished passes are dropped here, so a long session of pairings and
    // connector edits does not pile up handles until shutdown.
    std::erase_if(tasks, [](const runtime::JoinHandle<>& task) { return task.is_finished(); });
    tasks.push_back(std::move(handle));
}

void ConnectorHost::start() {
    if (started.exchange(true)) return;
    auto self = shared_from_this();
    add_task(runtime::spawn(executor, run_staging_cleanup(transfer_manager, tuning.staging_cleanup_period)));
    if (state->credentials()) start_relay();
    add_task(runtime::spawn(executor, run_probe_loop(self, shutdown_tx.subscribe())));
    add_task(runtime::spawn(executor, host_watch_task(self, shutdown_tx.subscribe())));
}

void ConnectorHost::start_relay() {
    state->set_relay_stop(true);
    std::optional<runtime::JoinHandle<>> previous;
    {
        std::lock_guard lock(relay_task_mutex);
        previous = std::exchange(relay_task, std::nullopt);
    }
    if (previous) previous->abort();
    state->set_relay_stop(false);

    relay::RelayContext context{
        .app_version = config.app_version,
        .app_kind = config.app_kind,
        .config_dir = config.config_dir,
        .relay_stop = state->subscribe_relay_stop(),
        .state = state,
        .state_tx = state_tx,
        .dispatch = [registry = registry, launcher = tuning.launcher](std::string slug, std::string method,
                                                                     nlohmann::json params) {
            return connectors::dispatch_mcp(registry, std::move(slug), std::move(method), std::move(params), launcher);
        },
        .find_connector = [registry = registry](std::string_view slug) { return registry->get(slug); },
        .can_launch = [](std::string_view slug) { return applications::supported(slug); },
        .pairing_lock = pairing_lock,
        .config = tuning.relay,
    };
    auto handle = relay::spawn(executor, std::move(context));

    std::optional<runtime::JoinHandle<>> replaced;
    {
        std::lock_guard lock(relay_task_mutex);
        replaced = std::exchange(relay_task, std::move(handle));
    }
    // Two overlapping starts: the task stored first is the one that loses.
    if (replaced) replaced->abort();
}

void ConnectorHost::stop_relay() {
    state->set_relay_stop(true);
    std::optional<runtime::JoinHandle<>> previous;
    {
        std::lock_guard lock(relay_task_mutex);
        previous = std::exchange(relay_task, std::nullopt);
    }
    if (previous) previous->abort();
    state->set_connection_status(state::ConnectionStatus::disconnected());
}

void ConnectorHost::spawn_probe() {
    auto self = shared_from_this();
    add_task(runtime::spawn(executor, probe_pass_task(self)));
}

runtime::Task<void> ConnectorHost::probe_pass_task(std::shared_ptr<ConnectorHost> host) {
    co_await host->probe_connectors();
}

runtime::Task<void> ConnectorHost::host_watch_task(std::shared_ptr<ConnectorHost> host,
                                                   runtime::WatchReceiver<bool> shutdown) {
    co_await host->run_host_watch(std::move(shutdown));
}

void ConnectorHost::shutdown() {
    shutdown_tx.send(true);
    stop_relay();
    std::vector<runtime::JoinHandle<>> running;
    {
        std::lock_guard lock(tasks_mutex);
        running = std::exchange(tasks, {});
    }
    for (const auto& task : running) task.abort();
    registry->shutdown();
}

}  // namespace drevon_connector_core
