// Starting and shutting down the host: which tasks run, when probe passes come,
// and what shutdown leaves behind.
#include <gtest/gtest.h>

#include "config.hpp"
#include "host.hpp"
#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"
#include "support/fake_connector.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"

namespace dcc = drevon_connector_core;
using dcc::ConnectorHost;
using dcc::runtime::block_on;
using dcc::testing::FakeConnector;
using namespace std::chrono_literals;

namespace {

// Runs the reactor until `condition` holds or `limit` passes.
bool eventually(boost::asio::io_context& io, const std::function<bool()>& condition,
                dcc::runtime::Duration limit = 60s) {  // a hang catcher only
    // The condition is tested before the clock, so one that already holds returns true without
    // running the reactor, and the state after the last sleep still gets a look before the wait
    // gives up.
    const auto deadline = dcc::runtime::Clock::now() + limit;
    while (!condition()) {
        if (dcc::runtime::Clock::now() > deadline) return false;
        // The host's tasks advance only while the reactor runs, so the pause is a coroutine on it;
        // a plain thread sleep would leave them standing still.
        block_on(io, dcc::runtime::sleep_for(2ms));
    }
    return true;
}

// Counts handles, not running work: a finished task stays in the list until something prunes it.
std::size_t task_count(ConnectorHost& host) {
    std::lock_guard lock(host.tasks_mutex);
    return host.tasks.size();
}

bool relay_running(ConnectorHost& host) {
    std::lock_guard lock(host.relay_task_mutex);
    return host.relay_task.has_value();
}

class HostLifecycleTest : public ::testing::Test {
protected:
    // Pairing is done by saving credentials in the config directory before the host is created.
    // The probe period decides where passes come from: with 1h no tick falls inside a test, with
    // 5ms ticks come all the time.
    std::shared_ptr<ConnectorHost> make_host(bool paired, dcc::runtime::Duration probe_period) {
        std::filesystem::create_directories(root / "config");
        if (paired) {
            EXPECT_TRUE(dcc::config::save(root / "config", {.device_id = "device-1",
                                                             .device_token = "token-1",
                                                             .relay_url = relay.url(),
                                                             .device_name = "Desk",
                                                             .api_url = "http://127.0.0.1:9",
                                                             .files_proxy_url = std::nullopt}));
        }
        dcc::HostTuning tuning;
        // Hands the host the same fake object the test holds, so counts and scripted delays are
        // shared. The lambda captures the fixture, which must therefore outlive the host.
        tuning.builtins = [this] { return std::vector<dcc::connectors::ConnectorPtr>{connector}; };
        // Discovery finds nothing, so results do not depend on what is installed on the machine.
        tuning.discover = [] { return no_applications(); };
        tuning.probe_period = probe_period;
        return ConnectorHost::create({.api_url = "http://127.0.0.1:9",
                                      .app_version = "1",
                                      .config_dir = root / "config",
                                      .data_dir = root / "data",
                                      .resource_dir = root / "resources",
                                      .app_kind = "connector"},
                                     io.get_executor(), tuning);
    }

    static dcc::runtime::Task<dcc::connectors::installations::InstalledApplications> no_applications() {
        co_return dcc::connectors::installations::InstalledApplications{};
    }

    std::uint64_t probes(ConnectorHost& host) { return host.probe_tx.current(); }

    dcc::testing::TempDir root;
    dcc::testing::FakeRelay relay;
    std::shared_ptr<FakeConnector> connector = FakeConnector::make("fake");
    // Declared last and so destroyed first: coroutines still suspended on the reactor are torn
    // down while the connector, relay and directory they may refer to exist.
    boost::asio::io_context io;
};

}  // namespace

TEST_F(HostLifecycleTest, start_runs_once_and_an_unpaired_host_only_idles) {
    auto host = make_host(false, 5ms);
    host->start();
    host->start();
    // A second start that was not ignored would double this to six.
    EXPECT_EQ(task_count(*host), 3u);  // staging clean-up, probe loop, host watch
    EXPECT_FALSE(relay_running(*host));

    // Several ticks pass without a probe; a false shutdown flag does not end the loop.
    host->shutdown_tx.send(false);
    // About ten periods of 5ms, enough for a loop that ignored the missing credentials to show up
    // in the count.
    block_on(io, dcc::runtime::sleep_for(50ms));
    EXPECT_EQ(probes(*host), 0u);

    // Once credentials appear the next tick probes.
    host->state->set_credentials(dcc::config::Credentials{.device_id = "d",
                                                          .device_token = "t",
                                                          .relay_url = relay.url(),
                                                          .device_name = "n",
                                                          .api_url = "a",
                                                          .files_proxy_url = std::nullopt});
    // At least one rather than exactly one, because ticks keep coming every 5ms and the count may
    // pass 1 between two looks.
    EXPECT_TRUE(eventually(io, [&] { return probes(*host) >= 1; }));
    host->shutdown();
}

TEST_F(HostLifecycleTest, a_paired_start_probes_at_once_and_starts_the_relay) {
    // With an hour between ticks, the single pass awaited below can only come from start itself.
    auto host = make_host(true, 1h);
    host->start();
    // Checked before the reactor has run: start fills in the relay task before it returns, while
    // the connection itself needs the reactor and is awaited.
    EXPECT_TRUE(relay_running(*host));
    EXPECT_TRUE(eventually(io, [&] { return probes(*host) == 1; }));
    EXPECT_TRUE(eventually(io, [&] { return relay.connection_count() >= 1; }));
    host->shutdown();
}

TEST_F(HostLifecycleTest, shutdown_stops_everything_and_leaves_the_host_usable) {
    auto host = make_host(true, 1h);
    host->start();
    // Waits for both the finished pass and a live connection, so that shutdown has something real
    // to take down.
    ASSERT_TRUE(eventually(io, [&] { return probes(*host) == 1 && relay.connection_count() >= 1; }));

    host->shutdown();
    // From here to the status check the reactor does not run, so these effects must be complete
    // when shutdown returns. The relay's view of the closed connection arrives later and is
    // awaited.
    EXPECT_FALSE(relay_running(*host));
    EXPECT_EQ(task_count(*host), 0u);
    EXPECT_TRUE(host->shutdown_tx.current());
    EXPECT_EQ(connector->counts().stop, 1u);
    EXPECT_EQ(host->snapshot().connection_status, dcc::state::ConnectionStatus::disconnected());
    EXPECT_TRUE(eventually(io, [&] { return relay.disconnected(); }));

    // Still usable; a second shutdown stops the connectors again; start stays done.
    EXPECT_TRUE(host->publish().paired);
    host->shutdown();
    EXPECT_EQ(connector->counts().stop, 2u);
    host->start();
    // Still zero after the repeated start: shutdown does not reset the run-once guard.
    EXPECT_EQ(task_count(*host), 0u);
}

TEST_F(HostLifecycleTest, spawned_passes_are_pruned_once_finished_and_aborted_by_shutdown) {
    auto host = make_host(false, 1h);
    // The host is never started, so each pass comes from spawn_probe, which probes even while
    // unpaired. Waiting for the gate too makes sure one pass has let go of it before the next is
    // spawned.
    for (std::uint64_t pass = 1; pass <= 5; ++pass) {
        host->spawn_probe();
        ASSERT_TRUE(eventually(io, [&] { return probes(*host) == pass; }));
        ASSERT_TRUE(eventually(io, [&] { return host->probe_gate.available(); }));
    }
    host->spawn_probe();  // drops the five finished handles
    // Without pruning there would be six handles. The bound leaves room for the new one and one
    // more.
    EXPECT_LE(task_count(*host), 2u);

    // A pass stuck in a probe is aborted by shutdown.
    ASSERT_TRUE(eventually(io, [&] { return host->probe_gate.available(); }));
    connector->set_host_probe(true);
    connector->set_delays({.check_host = 1h});
    // The one-hour host check outlasts the 60s wait limit, so the pass cannot end by itself and
    // only the abort can bring in_flight back to zero.
    host->spawn_probe();
    ASSERT_TRUE(eventually(io, [&] { return connector->in_flight() == 1; }));
    host->shutdown();
    // The aborted coroutine unwinds when the reactor next runs, so both effects are awaited; a
    // free gate shows that the pass gave its permit back.
    EXPECT_TRUE(eventually(io, [&] { return connector->in_flight() == 0 && host->probe_gate.available(); }));
}
