// The probe pass (discovery, detected flags, a status probe of every connector)
// and the host watch (a cheap host check every few seconds that catches an
// application being opened or closed). Neither reports failures: connector
// errors become status updates, time limits become "no change".
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "connectors/registry.hpp"
#include "host.hpp"
#include "runtime/fan_out.hpp"
#include "runtime/interval.hpp"
#include "runtime/timeout.hpp"

namespace drevon_connector_core {

namespace asio = boost::asio;
using connectors::Connector;
using connectors::ConnectorPtr;
using connectors::StatusUpdate;
using runtime::Task;
using state::ConnectorStatus;

namespace connectors {

Task<std::optional<StatusUpdate>> observe_status(Connector& connector, const Result<std::vector<ToolDescriptor>>& listed) {
    if (!listed) {
        if (listed.error().code == codes::NOT_RUNNING) co_return StatusUpdate{ConnectorStatus::disconnected, std::nullopt};
        co_return StatusUpdate{ConnectorStatus::error, listed.error().message};
    }
    auto checking = connector.check_host();
    auto checked = co_await std::move(checking);
    if (checked) co_return StatusUpdate{ConnectorStatus::connected, std::nullopt};
    if (checked.error().code == codes::OUTCOME_UNKNOWN) co_return std::nullopt;
    co_return StatusUpdate{ConnectorStatus::disconnected, checked.error().message};
}

namespace {

// One status probe, without its time limit. A connector with a host probe is
// checked first, so a closed application is reported without asking for tools.
Task<std::optional<StatusUpdate>> status_probe(ConnectorPtr connector) {
    if (connector->has_host_probe()) {
        auto checking = connector->check_host();
        auto checked = co_await std::move(checking);
        if (!checked) {
            if (checked.error().code == codes::OUTCOME_UNKNOWN) co_return std::nullopt;
            co_return StatusUpdate{ConnectorStatus::disconnected, checked.error().message};
        }
    }
    auto listing = connector->list_tools();
    auto listed = co_await std::move(listing);
    auto observing = observe_status(*connector, listed);
    auto update = co_await std::move(observing);
    co_return update;
}

// Probes one connector under the time limit and records the outcome at once;
// a probe without an answer only lets a connected status go stale.
Task<void> probe_and_record(std::shared_ptr<state::AppState> state, std::string slug, ConnectorPtr connector,
                            std::shared_ptr<const std::function<void()>> on_change,
                            std::shared_ptr<std::atomic<bool>> changed, runtime::Duration limit) {
    auto probing = status_probe(std::move(connector));
    auto limited = runtime::timeout(limit, std::move(probing));
    auto outcome = co_await std::move(limited);
    bool did_change = false;
    if (outcome && *outcome) {
        auto& update = **outcome;
        did_change = state->set_connector_status(slug, update.status, std::move(update.detail));
    } else {
        did_change = state->expire_stale_connector_status(slug);
    }
    if (did_change) {
        changed->store(true);
        (*on_change)();
    }
}

// One host-watch check, without its time limit. A stable status is left alone:
// only a connected host that vanished, or a host that answers while the row is
// not connected, leads to an update.
Task<std::optional<StatusUpdate>> watch_check(ConnectorPtr connector, bool was_connected) {
    auto checking = connector->check_host();
    auto checked = co_await std::move(checking);
    if (!checked) {
        if (!was_connected || checked.error().code == codes::OUTCOME_UNKNOWN) co_return std::nullopt;
        co_return StatusUpdate{ConnectorStatus::disconnected, checked.error().message};
    }
    if (was_connected) co_return std::nullopt;
    auto listing = connector->list_tools();
    auto listed = co_await std::move(listing);
    auto observing = observe_status(*connector, listed);
    auto update = co_await std::move(observing);
    co_return update;
}

Task<void> watch_and_record(std::shared_ptr<state::AppState> state, std::string slug, ConnectorPtr connector,
                            bool was_connected, std::shared_ptr<std::atomic<bool>> changed, runtime::Duration limit) {
    auto checking = watch_check(std::move(connector), was_connected);
    auto limited = runtime::timeout(limit, std::move(checking));
    auto outcome = co_await std::move(limited);
    if (!outcome || !*outcome) co_return;
    auto& update = **outcome;
    if (state->set_connector_status(slug, update.status, std::move(update.detail))) changed->store(true);
}

}  // namespace

Task<bool> probe_connectors(std::shared_ptr<state::AppState> state, std::shared_ptr<ConnectorRegistry> registry,
                            std::function<void()> on_change, HostTuning::Probe tuning) {
    auto shared_on_change = std::make_shared<const std::function<void()>>(std::move(on_change));
    auto changed = std::make_shared<std::atomic<bool>>(false);
    std::vector<Task<void>> probes;
    for (auto& slug : registry->slugs()) {
        if (slug == "files") continue;
        auto connector = registry->get(slug);
        if (!connector) continue;  // removed by a rebuild meanwhile
        probes.push_back(probe_and_record(state, slug, std::move(connector), shared_on_change, changed,
                                          tuning.probe_limit));
    }
    auto all = runtime::bounded_all(std::move(probes), tuning.probes_at_once);
    co_await std::move(all);
    co_return changed->load();
}

Task<void> watch_hosts(std::shared_ptr<state::AppState> state, std::shared_ptr<ConnectorRegistry> registry,
                       std::function<void()> publish, runtime::Duration check_limit) {
    auto snapshot = state->snapshot();
    auto changed = std::make_shared<std::atomic<bool>>(false);
    std::vector<Task<void>> checks;
    for (auto& row : snapshot.connectors) {
        auto connector = registry->get(row.slug);
        if (!connector || !connector->has_host_probe()) continue;
        checks.push_back(watch_and_record(state, row.slug, std::move(connector),
                                          row.status == ConnectorStatus::connected, changed, check_limit));
    }
    if (checks.empty()) co_return;
    auto limit = checks.size();
    auto all = runtime::bounded_all(std::move(checks), limit);
    co_await std::move(all);
    if (changed->load()) publish();
}

}  // namespace connectors

Task<void> ConnectorHost::probe_connectors() {
    auto self = shared_from_this();
    {
        // Only one pass discovers and probes at a time; a pass that finds the
        // gate taken leaves everything, installs included, to the running one.
        auto permit = probe_gate.try_acquire();
        if (!permit) co_return;

        connectors::installations::DiscoverFn discover = tuning.discover;
        if (!discover) discover = connectors::installations::default_discover();
        auto discovering = discover();
        auto installed = co_await std::move(discovering);

        bool changed = false;
        auto snapshot = state->snapshot();
        for (const auto& row : snapshot.connectors) {
            if (row.custom) continue;
            // The simulation add-on comes with the main application.
            std::string id = row.slug;
            if (id == "solidworks-simulation") id = "solidworks";
            if (state->set_connector_installed(row.slug, installed.contains(id))) changed = true;
        }
        if (changed) publish();

        std::function<void()> on_change = [this] { publish(); };
        auto probing = connectors::probe_connectors(state, registry, std::move(on_change), tuning.probe);
        bool probes_changed = co_await std::move(probing);
        if (changed || probes_changed) publish();

        // Listeners hear of the pass before any automatic install ends.
        probe_tx.send(probe_tx.current() + 1);
    }
    auto installing = check_installs();
    co_await std::move(installing);
}

Task<void> ConnectorHost::run_host_watch(runtime::WatchReceiver<bool> shutdown) {
    auto self = shared_from_this();
    if (shutdown.borrow()) co_return;
    auto on_executor = co_await asio::this_coro::executor;
    runtime::Interval interval(on_executor, tuning.probe.watch_period);
    for (;;) {
        // Built apart from the co_await: g++ 12 destroys the temporaries of a
        // full-expression holding a co_await twice.
        auto race = asio::experimental::make_parallel_group(
                        asio::co_spawn(on_executor, shutdown.changed(), asio::deferred),
                        asio::co_spawn(on_executor, interval.tick(), asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto [order, shutdown_error, shutdown_changed, tick_error] = co_await std::move(race);
        // Both may have completed; a shutdown seen either way is not lost.
        if (!shutdown_error && (!shutdown_changed || shutdown.borrow())) co_return;
        if (order[0] == 0 && shutdown_error) std::rethrow_exception(shutdown_error);
        if (tick_error) {
            if (order[0] == 1) std::rethrow_exception(tick_error);
            continue;  // the flag changed back to false; the tick stays due
        }
        if (!state->credentials()) continue;
        std::function<void()> on_change = [this] { publish(); };
        auto pass = connectors::watch_hosts(state, registry, std::move(on_change), tuning.probe.watch_check_limit);
        co_await std::move(pass);
    }
}

}  // namespace drevon_connector_core
