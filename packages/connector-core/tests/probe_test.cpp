// The probe pass and the host watch: which outcome of a connector's checks
// becomes which status, that the pass is single-flight and bounded, and that
// the watch reacts to an application closing and opening again.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "connectors/kicad/connector.hpp"
#include "connectors/rhino/connector.hpp"
#include "connectors/script.hpp"
#include "host.hpp"
#include "platform/process_table.hpp"
#include "rhino_setup/config.hpp"
#include "runtime/block_on.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/fake_connector.hpp"
#include "support/fake_plugin.hpp"
#include "support/temp_dir.hpp"

using namespace drevon_connector_core;
using namespace std::chrono_literals;
using connectors::ConnectorError;
using connectors::installations::InstalledApplications;
using runtime::Task;
using state::ConnectorStatus;
using drevon_connector_core::testing::FakeConnector;
using drevon_connector_core::testing::TempDir;
using drevon_connector_core::testing::eventually;
using drevon_connector_core::testing::settle;
using drevon_connector_core::testing::fake_tool;

// g++ 12 destroys the temporaries of a full-expression that holds a co_await
// twice: awaited calls are named first and their results checked afterwards.

namespace {

// The code decides what a failed call does to a row: in these tests -32001 ends as disconnected,
// -32603 as an error that carries the message, and -32005 leaves the row as it was.
ConnectorError error(std::int32_t code, std::string message) { return ConnectorError::make(code, std::move(message)); }

// Ticks of the host watch do nothing until credentials are set, so a test that expects the loop to
// act must pass these to `set_credentials` first.
config::Credentials credentials() {
    return config::Credentials{"device-1", "token", "wss://relay.example/ws", "Desk", "https://api.example", {}};
}

// Fixture for all the tests here. Register fakes, build a host from them, then drive its tasks
// with `run` and read the outcome with `row`. Hosts are locals of the test bodies, so they are
// gone before the members whose addresses `make_host` hands out.
class ProbeTest : public ::testing::Test {
protected:
    // The host's built-ins are the fakes registered with `fake` before `make_host`.
    std::shared_ptr<FakeConnector> fake(const std::string& slug) {
        // The fixture keeps a share of the fake, so a test can change its replies and read its
        // call counts while the host uses it. A fake made after `make_host` is not part of that
        // host.
        auto connector = FakeConnector::make(slug);
        fakes_.push_back(connector);
        return connector;
    }

    // Overwrites `builtins` whatever the test put there, but fills in `discover` only when the
    // test left it empty.
    std::shared_ptr<ConnectorHost> make_host(HostTuning tuning = {}) {
        // The closure owns a copy of the list, so clearing `fakes_` later, as the table test of
        // the watch does, cannot change the built-ins of a host already made.
        auto fakes = fakes_;
        tuning.builtins = [fakes] { return std::vector<connectors::ConnectorPtr>(fakes.begin(), fakes.end()); };
        if (!tuning.discover) {
            // Pointers rather than copies: a test may set `discovered_` after the host exists, and
            // the next pass sees the new value.
            auto* found = &discovered_;
            auto* calls = &discover_calls_;
            // This lambda is a coroutine, so its captures live in the lambda object and not in the
            // coroutine frame. The object must outlive every task it returns.
            tuning.discover = [found, calls]() -> Task<InstalledApplications> {
                ++*calls;
                co_return *found;
            };
        }
        HostConfig config{"https://api.example", "0.1.0", dir_ / "config", dir_ / "data", dir_ / "resources",
                          "connector"};
        // The host works on the executor of `io_`, the same context that `run` drives.
        return ConnectorHost::create(std::move(config), io_.get_executor(), std::move(tuning));
    }

    template <class T>
    T run(Task<T> task) {
        return runtime::block_on(io_, std::move(task));
    }

    static std::optional<state::ConnectorInfo> row(const ConnectorHost& host, std::string_view slug) {
        // The named copy keeps the rows alive for the whole loop. An unknown slug gives nullopt,
        // so callers that dereference the result directly must name a connector the host has.
        auto snapshot = host.snapshot();
        for (auto& info : snapshot.connectors)
            if (info.slug == slug) return info;
        return std::nullopt;
    }

    TempDir dir_;
    boost::asio::io_context io_;
    std::vector<std::shared_ptr<FakeConnector>> fakes_;
    InstalledApplications discovered_;
    int discover_calls_ = 0;
};

// ---------------------------------------------------------------------------
// From a tool list and a host check to a status

TEST_F(ProbeTest, observe_status_turns_the_tool_list_and_host_check_into_a_status) {
    // `expected` is nullopt when the outcome says nothing about the status, and `checks` is how
    // often the host check must have been called.
    struct Case {
        const char* name;
        connectors::Result<std::vector<connectors::ToolDescriptor>> listed;
        connectors::Result<void> check;
        std::optional<connectors::StatusUpdate> expected;
        std::size_t checks;
    };
    // An empty `check` is a successful one. The first two cases leave it successful to show that a
    // failed list settles the status alone: -32001 gives disconnected without a detail, -32603
    // gives an error with "broken reply", and neither reaches the check.
    const std::vector<Case> cases{
        {"list not running", std::unexpected(error(-32001, "not running")), {}, {{ConnectorStatus::disconnected, {}}}, 0},
        {"list internal error", std::unexpected(error(-32603, "broken reply")), {},
         {{ConnectorStatus::error, "broken reply"}}, 0},
        {"list and check good", std::vector{fake_tool("a")}, {}, {{ConnectorStatus::connected, {}}}, 1},
        {"check not running", std::vector<connectors::ToolDescriptor>{}, std::unexpected(error(-32001, "Open Rhino to connect.")),
         {{ConnectorStatus::disconnected, "Open Rhino to connect."}}, 1},
        {"check outcome unknown", std::vector<connectors::ToolDescriptor>{}, std::unexpected(error(-32005, "ps hung")),
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connector = FakeConnector::make("rhino");
        connector->set_check_host(c.check);
        auto observing = connectors::observe_status(*connector, c.listed);
        auto update = run(std::move(observing));
        ASSERT_EQ(update.has_value(), c.expected.has_value());
        // For "check outcome unknown" both sides are empty, so there is nothing further to
        // compare.
        if (update) {
            EXPECT_EQ(update->status, c.expected->status);
            EXPECT_EQ(update->detail, c.expected->detail);
        }
        // Zero after a failed list, one after a good list, even when that list is empty.
        EXPECT_EQ(connector->counts().check_host, c.checks);
        EXPECT_EQ(connector->counts().list_tools, 0u) << "the list outcome is given, not fetched";
    }
}

// ---------------------------------------------------------------------------
// Probe pass

TEST_F(ProbeTest, probe_pass_records_each_connectors_status) {
    // A connector with a host probe is checked before its tools are listed, and
    // once more after a good list.
    auto unreal = fake("unreal");  // no host probe, server down
    unreal->set_tools(std::unexpected(error(-32001, "Could not reach the local MCP server")));
    auto blender = fake("blender");  // host closed: tools never listed
    blender->set_host_probe(true);
    blender->set_check_host(std::unexpected(error(-32001, "Open Blender to connect.")));
    auto sketchup = fake("sketchup");  // host state unknown: left alone
    sketchup->set_host_probe(true);
    sketchup->set_check_host(std::unexpected(error(-32005, "unknown")));
    auto rhino = fake("rhino");  // all good
    rhino->set_host_probe(true);
    // The host check is left at the fake's default, which succeeds, so this connector goes through
    // the full sequence of check, list and second check.
    rhino->set_tools(std::vector{fake_tool("run")});
    auto kicad = fake("kicad");  // tools fail in another way
    kicad->set_tools(std::unexpected(error(-32603, "helper crashed")));
    auto files = fake("files");
    auto host = make_host();
    // Seeded so that "left alone" can be seen: after an unknown outcome the row must still hold
    // this status and this detail.
    host->state->set_connector_status("sketchup", ConnectorStatus::error, "earlier");
    // Subscribed after the seeding, so a change seen at the end comes from the pass.
    auto published = host->subscribe();

    run(host->probe_connectors());

    struct Expected {
        const char* slug;
        ConnectorStatus status;
        std::optional<std::string> detail;
        std::size_t lists;
        std::size_t checks;
    };
    // Blender's failed check stops it at 0 lists and 1 check, while Rhino's good one leads to 1
    // list and a second check. Unreal and KiCad have no host probe and are only listed. Unreal's
    // row has no detail, because the message of a -32001 from the list is dropped; the one from
    // Blender's check is kept.
    const std::vector<Expected> expected{
        {"unreal", ConnectorStatus::disconnected, std::nullopt, 1, 0},
        {"blender", ConnectorStatus::disconnected, "Open Blender to connect.", 0, 1},
        {"sketchup", ConnectorStatus::error, "earlier", 0, 1},
        {"rhino", ConnectorStatus::connected, std::nullopt, 1, 2},
        {"kicad", ConnectorStatus::error, "helper crashed", 1, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.slug);
        auto info = row(*host, e.slug);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->status, e.status);
        EXPECT_EQ(info->detail, e.detail);
        // Finds an element each time, since every slug in the table was registered with `fake`
        // above.
        auto fake_connector = *std::find_if(fakes_.begin(), fakes_.end(), [&](auto& f) { return f->slug() == e.slug; });
        EXPECT_EQ(fake_connector->counts().list_tools, e.lists);
        EXPECT_EQ(fake_connector->counts().check_host, e.checks);
    }
    auto file_counts = files->counts();
    EXPECT_EQ(file_counts.list_tools + file_counts.check_host, 0u) << "files is never probed";
    EXPECT_TRUE(published.has_changed());
    // The value counts finished passes, so one pass moves it to 1.
    EXPECT_EQ(host->probe_tx.current(), 1u);
}

TEST_F(ProbeTest, discovery_marks_which_built_in_applications_are_present) {
    for (const auto& slug : {"unreal", "blender", "sketchup", "rhino", "kicad"}) fake(slug);
    auto host = make_host();

    // Set after the host was made, which works because `discover` reads the member through a
    // pointer.
    discovered_ = {{"blender", "/opt/blender/blender"}, {"kicad", "/usr/bin/kicad"}};
    run(host->probe_connectors());
    for (const auto& [slug, present] : std::map<std::string, bool>{
             {"unreal", false}, {"blender", true}, {"sketchup", false}, {"rhino", false}, {"kicad", true}}) {
        SCOPED_TRACE(slug);
        // An application that was not found reads as false, not as an unset optional.
        EXPECT_EQ(row(*host, slug)->installed, std::optional<bool>(present));
    }

    // An empty discovery must also take back earlier findings: blender and kicad go from true to
    // false here.
    discovered_.clear();
    run(host->probe_connectors());
    for (const auto& slug : {"unreal", "blender", "sketchup", "rhino", "kicad"})
        EXPECT_EQ(row(*host, slug)->installed, std::optional<bool>(false)) << slug;
    EXPECT_EQ(discover_calls_, 2);
    EXPECT_EQ(host->probe_tx.current(), 2u) << "every pass that ran counts, changed or not";
}

TEST_F(ProbeTest, a_probe_that_overruns_its_limit_only_lets_a_connected_status_go_stale) {
    std::uint64_t now = 1'000'000;
    HostTuning tuning;
    // The clock is read through a reference, so adding to `now` ages the rows without any waiting.
    // It counts milliseconds.
    tuning.state.now = [&now] { return now; };
    // Each fake takes an hour to list its tools, so every probe in this pass is cut off after 20
    // ms and yields no status of its own.
    tuning.probe.probe_limit = 20ms;
    for (const auto& slug : {"rhino", "kicad", "blender"}) fake(slug)->set_delays({.list_tools = 1h});
    auto host = make_host(std::move(tuning));
    // Rhino's row is stamped at 1,000,000 and the other two at 1,100,000. The pass runs at
    // 1,120,000, which gives ages of 120,000 ms and 20,000 ms.
    host->state->set_connector_status("rhino", ConnectorStatus::connected, std::nullopt);
    now += 100'000;
    host->state->set_connector_status("kicad", ConnectorStatus::connected, std::nullopt);
    host->state->set_connector_status("blender", ConnectorStatus::disconnected, "closed");
    now += 20'000;  // rhino's status is now 120 s old, kicad's 20 s

    run(host->probe_connectors());

    EXPECT_EQ(row(*host, "rhino")->status, ConnectorStatus::error);
    EXPECT_EQ(row(*host, "rhino")->detail,
              std::optional<std::string>("Status unavailable: the application has not responded recently."));
    // Overran just like Rhino, but its last good status is recent enough to stand.
    EXPECT_EQ(row(*host, "kicad")->status, ConnectorStatus::connected);
    // Blender overran too, yet a row that was not connected keeps both its status and its detail.
    EXPECT_EQ(row(*host, "blender")->status, ConnectorStatus::disconnected);
    EXPECT_EQ(row(*host, "blender")->detail, std::optional<std::string>("closed"));
}

TEST_F(ProbeTest, never_more_than_four_probes_run_at_once) {
    const std::vector<std::string> slugs{"unreal", "blender", "sketchup", "rhino", "kicad", "extra-a", "extra-b", "extra-c"};
    // Listing for an hour keeps every started probe in flight, so the probes pile up at the limit
    // instead of finishing and making room.
    for (const auto& slug : slugs) fake(slug)->set_delays({.list_tools = 1h});
    auto host = make_host();
    auto in_flight = [this] {
        std::size_t total = 0;
        for (auto& f : fakes_) total += f->in_flight();
        return total;
    };
    // Counts the probes ever begun, while `in_flight` counts those still running. Checking both
    // shows that no fifth probe slipped in after one had ended.
    auto started = [this] {
        std::size_t total = 0;
        for (auto& f : fakes_) total += f->counts().list_tools;
        return total;
    };

    // The lambda's captures must last as long as its coroutine. They do, because `run` blocks
    // until the task is done and the temporary lambda lives to the end of this statement. The
    // other tests with this shape depend on the same thing.
    run([&]() -> Task<void> {
        auto pass = runtime::spawn(io_.get_executor(), host->probe_connectors());
        auto four = eventually([&] { return in_flight() >= 4; });
        CO_ASSERT(co_await std::move(four));
        // Reaching four is not enough: this gives a fifth probe the chance to start before the
        // exact counts are checked.
        co_await settle();
        EXPECT_EQ(in_flight(), 4u);
        EXPECT_EQ(started(), 4u);
        // Probes start in slug order: blender, extra-a, extra-b, extra-c first.
        EXPECT_EQ(fakes_[1]->counts().list_tools, 1u);
        // `fakes_` is in registration order, not slug order: index 0 is unreal and index 1 is
        // blender. Sorted by slug, kicad, rhino and sketchup also come before unreal, so it is the
        // last to get a place.
        EXPECT_EQ(fakes_[0]->counts().list_tools, 0u) << "unreal comes last";
        // The listings would run for an hour, so the pass is aborted. It is joined before the next
        // checks, which therefore look at the state after it has ended.
        pass.abort();
        auto joining = pass.join();
        co_await std::move(joining);
        EXPECT_EQ(in_flight(), 0u);
        EXPECT_TRUE(host->probe_gate.available()) << "an aborted pass gives the gate back";
    }());
}

TEST_F(ProbeTest, a_pass_that_finds_the_gate_taken_returns_at_once_and_does_nothing) {
    auto blender = fake("blender");
    // A missing installation together with the discovered application gives a pass something to
    // install, so the install counts below tell whether a pass did its work.
    blender->set_installation(connectors::InstallState::missing);
    discovered_ = {{"blender", "/opt/blender/blender"}};
    // The first pass's discovery waits until the test lets it go.
    runtime::WatchSender<bool> release(false);
    HostTuning tuning;
    auto* found = &discovered_;
    auto* calls = &discover_calls_;
    tuning.discover = [found, calls, rx = release.subscribe()]() mutable -> Task<InstalledApplications> {
        ++*calls;
        // The flag is tested before each wait and again after each wake, so a release that was
        // already sent is not missed and a change that leaves it false does not end the wait.
        while (!rx.borrow()) {
            auto waiting = rx.changed();
            co_await std::move(waiting);
        }
        co_return *found;
    };
    auto host = make_host(std::move(tuning));
    auto probes = host->subscribe_probes();

    run([&]() -> Task<void> {
        auto first = runtime::spawn(io_.get_executor(), host->probe_connectors());
        // Once discovery has been called, the first pass is known to be under way and holding the
        // gate. Starting the second pass earlier would leave open which of them gets it.
        auto discovering = eventually([&] { return discover_calls_ == 1; });
        CO_ASSERT(co_await std::move(discovering));

        // The release is sent only further down, so a second pass that waited for the gate would
        // hang here. The timeout turns that hang into a failed expectation.
        auto second = runtime::timeout(5s, host->probe_connectors());
        auto returned = co_await std::move(second);
        EXPECT_TRUE(returned) << "the second pass does not wait for the first";
        EXPECT_EQ(discover_calls_, 1);
        EXPECT_FALSE(probes.has_changed());
        EXPECT_EQ(blender->counts().installation, 0u) << "no install pass either";

        release.send(true);
        auto joining = first.join();
        co_await std::move(joining);
        // Two calls were made but only one pass ran, so the count is 1. The call that found the
        // gate taken adds nothing.
        EXPECT_EQ(host->probe_tx.current(), 1u);
        EXPECT_TRUE(probes.has_changed());
        EXPECT_EQ(blender->counts().install, 1u) << "the pass that ran installs";
    }());
}

// ---------------------------------------------------------------------------
// Host watch

TEST_F(ProbeTest, watch_pass_acts_only_on_edges) {
    // `after` and `detail` are the row as the pass must leave it, and `lists` is how often the
    // tools must have been fetched.
    struct Case {
        const char* name;
        ConnectorStatus before;
        connectors::Result<void> check;
        connectors::Result<std::vector<connectors::ToolDescriptor>> tools;
        ConnectorStatus after;
        std::optional<std::string> detail;
        std::size_t lists;
    };
    // Only two edges lead to work: a connected row whose check says not running, and a row that is
    // not connected whose check succeeds. The second lists the tools, and that list decides the
    // new status. In the other cases the row keeps "old" and nothing is listed.
    const std::vector<Case> cases{
        {"connected host vanished", ConnectorStatus::connected, std::unexpected(error(-32001, "Rhino is open but the Zelvo plug-in isn't running.")),
         {}, ConnectorStatus::disconnected, "Rhino is open but the Zelvo plug-in isn't running.", 0},
        {"connected, outcome unknown", ConnectorStatus::connected, std::unexpected(error(-32005, "ps hung")), {},
         ConnectorStatus::connected, "old", 0},
        {"connected and still there", ConnectorStatus::connected, {}, {}, ConnectorStatus::connected, "old", 0},
        {"disconnected and still closed", ConnectorStatus::disconnected, std::unexpected(error(-32001, "Open Rhino to connect.")),
         {}, ConnectorStatus::disconnected, "old", 0},
        {"disconnected host answers", ConnectorStatus::disconnected, {}, std::vector{fake_tool("run")},
         ConnectorStatus::connected, std::nullopt, 1},
        {"error host answers but tools fail", ConnectorStatus::error, {}, std::unexpected(error(-32603, "bad reply")),
         ConnectorStatus::error, "bad reply", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets new fakes, so the call counts start at zero and the new host holds only
        // this case's connectors.
        fakes_.clear();
        auto rhino = fake("rhino");
        rhino->set_host_probe(true);
        rhino->set_check_host(c.check);
        rhino->set_tools(c.tools);
        auto unreal = fake("unreal");  // no host probe: never visited
        auto host = make_host();
        // The detail "old" marks the row: finding it afterwards means that the pass did not write
        // to it.
        host->state->set_connector_status("rhino", c.before, "old");
        int publishes = 0;
        auto pass = connectors::watch_hosts(host->state, host->registry, [&] { ++publishes; }, 1s);
        run(std::move(pass));
        EXPECT_EQ(row(*host, "rhino")->status, c.after);
        EXPECT_EQ(row(*host, "rhino")->detail, c.detail);
        EXPECT_EQ(rhino->counts().list_tools, c.lists);
        EXPECT_EQ(unreal->counts().check_host + unreal->counts().list_tools, 0u);
        // A new detail alone counts as a change. In the last case the status stays at error, but
        // "old" becomes "bad reply", so one publish is expected.
        bool changed = c.after != c.before || c.detail != std::optional<std::string>("old");
        EXPECT_EQ(publishes, changed ? 1 : 0);
    }
}

TEST_F(ProbeTest, host_watch_follows_an_application_closing_and_opening_until_shutdown) {
    HostTuning tuning;
    tuning.probe.watch_period = 2ms;
    auto rhino = fake("rhino");
    rhino->set_host_probe(true);
    auto host = make_host(std::move(tuning));
    host->state->set_credentials(credentials());
    host->state->set_connector_status("rhino", ConnectorStatus::connected, std::nullopt);

    run([&]() -> Task<void> {
        // The receiver is made here, before either value is sent on `shutdown_tx` below.
        auto watch = runtime::spawn(io_.get_executor(), host->run_host_watch(host->shutdown_tx.subscribe()));
        auto status_is = [&](ConnectorStatus status) { return row(*host, "rhino")->status == status; };

        rhino->set_check_host(std::unexpected(error(-32001, "Open Rhino to connect.")));
        auto closed = eventually([&] { return status_is(ConnectorStatus::disconnected); });
        CO_ASSERT(co_await std::move(closed));
        EXPECT_EQ(row(*host, "rhino")->detail, std::optional<std::string>("Open Rhino to connect."));

        // An empty result means the check succeeds again. The next tick finds a disconnected row
        // whose host answers, lists the tools and marks it connected.
        rhino->set_check_host({});
        auto opened = eventually([&] { return status_is(ConnectorStatus::connected); });
        CO_ASSERT(co_await std::move(opened));

        host->shutdown_tx.send(false);  // not a shutdown
        auto checks = rhino->counts().check_host;
        // Asks for at least three further checks, for example 13 after 10, so that a single check
        // already on its way cannot pass for a watch that goes on.
        auto still_watching = eventually([&] { return rhino->counts().check_host > checks + 2; });
        CO_ASSERT(co_await std::move(still_watching));

        host->shutdown_tx.send(true);
        // The limit keeps a watch that ignores the flag from blocking the test for good.
        auto joining = runtime::timeout(5s, watch.join());
        auto ended = co_await std::move(joining);
        EXPECT_TRUE(ended.has_value()) << "the watch ends when the shutdown flag is set";
    }());
}

TEST_F(ProbeTest, unpaired_host_watch_ticks_do_nothing) {
    HostTuning tuning;
    tuning.probe.watch_period = 1ms;
    auto rhino = fake("rhino");
    rhino->set_host_probe(true);
    // The check would report the host closed, so any tick that did act would show up as a
    // disconnected row.
    rhino->set_check_host(std::unexpected(error(-32001, "Open Rhino to connect.")));
    auto host = make_host(std::move(tuning));
    host->state->set_connector_status("rhino", ConnectorStatus::connected, std::nullopt);
    auto published = host->subscribe();

    run([&]() -> Task<void> {
        auto watch = runtime::spawn(io_.get_executor(), host->run_host_watch(host->shutdown_tx.subscribe()));
        // At a period of 1 ms this leaves time for many ticks, each of which has to pass without a
        // check.
        auto idle = runtime::sleep_for(30ms);
        co_await std::move(idle);
        EXPECT_EQ(rhino->counts().check_host, 0u);
        EXPECT_EQ(row(*host, "rhino")->status, ConnectorStatus::connected);
        EXPECT_FALSE(published.has_changed());

        // The loop that is already running must pick up the credentials; it is not started again.
        host->state->set_credentials(credentials());
        auto watching = eventually([&] { return row(*host, "rhino")->status == ConnectorStatus::disconnected; });
        CO_ASSERT(co_await std::move(watching));
        watch.abort();
        auto joining = watch.join();
        co_await std::move(joining);
    }());
}

}  // namespace

// The host watch runs the checks of KiCad, Rhino, Blender and SketchUp at once
// (KiCad's twice when its row is not connected): one walk of the process table
// serves them all, and each check still finds what it looks for.
TEST_F(ProbeTest, host_watch_pass_reads_the_process_table_once_for_all_its_checks) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving fake processes other owners takes root";
    TempDir proc;
    // Builds the parts of a `/proc` entry that the checks look at: a folder named after the pid,
    // an `exe` link and a `cmdline`. A failed ASSERT in here leaves only this lambda, not the
    // test.
    auto add_process = [&](int pid, std::string executable, uid_t owner) {
        auto folder = proc / std::to_string(pid);
        std::filesystem::create_directories(folder);
        // The link's target does not have to exist, so none of these applications needs to be
        // installed.
        std::filesystem::create_symlink(executable, folder / "exe");
        // Each argument in a real `cmdline` ends with a NUL byte, so the single argument here does
        // too.
        std::ofstream(folder / "cmdline", std::ios::binary) << executable << '\0';
        // A group of -1 leaves the group as it is, so only the owner changes.
        ASSERT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
    add_process(10, "/usr/lib/kicad/bin/pcbnew", ::geteuid());
    add_process(20, "/opt/rhino/Rhinoceros", 4242);   // another user's, as pgrep would see it
    add_process(30, "/opt/blender/blender", 4242);

    // Nothing listens on this port, so the plug-ins cannot be reached, and whether a process is
    // found decides which message a row gets.
    const auto closed = drevon_connector_core::testing::FakePlugin::closed_port();
    connectors::kicad::KicadConfig kicad;
    // Every connector below gets this same root. The single walk depends on that, because the
    // table is looked up by its path.
    kicad.proc_root = proc.path();
    rhino_setup::RhinoSetupConfig rhino_setup;
    rhino_setup.proc_root = proc.path();
    connectors::rhino::RhinoConfig rhino;
    rhino.port = closed;
    rhino.setup = connectors::rhino::rhino_setup_functions(rhino_setup);
    auto script = [&](const connectors::ScriptPlugin& plugin) {
        connectors::ScriptConfig config;
        config.port = closed;
        config.token_folder = std::nullopt;
        // Both applications are reported as installed, but only Blender has a process in the
        // table. That is what separates the "is open but" message from the "Open SketchUp" one.
        config.discover = []() -> Task<InstalledApplications> {
            co_return InstalledApplications{{"blender", "/opt/blender/blender"}, {"sketchup", "/opt/SketchUp/SketchUp"}};
        };
        config.process_scan = {proc.path()};
        return std::make_shared<connectors::ScriptConnector>(plugin, std::move(config));
    };
    std::vector<connectors::ConnectorPtr> builtins = {
        std::make_shared<connectors::kicad::KicadConnector>(std::nullopt, kicad),
        std::make_shared<connectors::rhino::RhinoConnector>(rhino), script(connectors::blender::PLUGIN),
        script(connectors::sketchup::PLUGIN)};
    HostTuning tuning;
    tuning.builtins = [builtins] { return builtins; };
    // The host's own discovery finds nothing; the script connectors bring theirs in their
    // configuration.
    tuning.discover = []() -> Task<InstalledApplications> { co_return InstalledApplications{}; };
    HostConfig config{"https://api.example", "0.1.0", dir_ / "config", dir_ / "data", dir_ / "resources", "connector"};
    auto host = ConnectorHost::create(std::move(config), io_.get_executor(), std::move(tuning));
    // Connected rows whose host vanished say why; KiCad's row is listed and observed.
    for (const char* slug : {"rhino", "blender", "sketchup"})
        host->state->set_connector_status(slug, ConnectorStatus::connected, std::nullopt);

    auto pass = connectors::watch_hosts(host->state, host->registry, [] {}, 8s);
    run(std::move(pass));
    // Asks for the table of the same root that the connectors were given, so the count covers the
    // walks made for all of them.
    EXPECT_EQ(platform::ProcessTable::of(proc.path())->walks(), 1u);
    // This row was not set to connected above, so the pass had to find process 10 and list the
    // tools to get it there.
    EXPECT_EQ(row(*host, "kicad")->status, ConnectorStatus::connected);
    EXPECT_EQ(row(*host, "rhino")->detail,
              "Rhino is open but the Zelvo plug-in isn't running. Quit and reopen Rhino.");
    EXPECT_EQ(row(*host, "blender")->detail, "Blender is open but the Zelvo add-on isn't running. Restart Blender.");
    // No SketchUp process was added, so the message asks to open it, unlike Rhino and Blender,
    // whose processes were found under another owner.
    EXPECT_EQ(row(*host, "sketchup")->detail, "Open SketchUp to connect.");
}
