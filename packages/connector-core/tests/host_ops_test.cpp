// The window's refresh, install and test of a connector: what each answers,
// what it records, and how a manual install shares the install lock with the
// automatic one.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "host.hpp"
#include "runtime/block_on.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/fake_connector.hpp"
#include "support/fake_mcp_server.hpp"
#include "support/temp_dir.hpp"

using namespace drevon_connector_core;
using namespace std::chrono_literals;
using connectors::ConnectorError;
using connectors::InstallState;
using connectors::installations::InstalledApplications;
using drevon_connector_core::testing::FakeConnector;
using drevon_connector_core::testing::FakeMcpServer;
using drevon_connector_core::testing::TempDir;
using drevon_connector_core::testing::fake_tool;
using runtime::Task;
using drevon_connector_core::testing::eventually;
using state::ConnectorStatus;

namespace {

class HostOpsTest : public ::testing::Test {
protected:
    // Call this before make_host, which copies the list: a fake added later is unknown to a host
    // that already exists.
    std::shared_ptr<FakeConnector> fake(const std::string& slug) {
        auto connector = FakeConnector::make(slug);
        fakes_.push_back(connector);
        return connector;
    }

    std::shared_ptr<ConnectorHost> make_host(HostTuning tuning = {}) {
        // Copied by value so that a test can clear the fixture's list for its next case without
        // changing what an earlier host was given.
        auto fakes = fakes_;
        tuning.builtins = [fakes] { return std::vector<connectors::ConnectorPtr>(fakes.begin(), fakes.end()); };
        // A pointer, unlike the copied fakes, so each discovery reads the fixture's current value.
        // The capture lives in the function object and not in the coroutine frame, so that object
        // has to outlive the task it returns.
        auto* found = &discovered_;
        tuning.discover = [found]() -> Task<InstalledApplications> { co_return *found; };
        return ConnectorHost::create(HostConfig{"https://api.example", "0.1.0", dir_ / "config", dir_ / "data",
                                                dir_ / "resources", "connector"},
                                     io_.get_executor(), std::move(tuning));
    }

    template <class T>
    T run(Task<T> task) {
        // Drives the reactor until this task is done. Other tasks spawned on the same reactor
        // advance during these calls and stand still between them.
        return runtime::block_on(io_, std::move(task));
    }

    // Returns a copy, so a temporary snapshot may be passed in. A missing slug records a failure
    // and yields a default row instead of stopping, since the fatal assertions cannot be used in a
    // function that returns a value.
    static state::ConnectorInfo row(const StateSnapshot& snapshot, std::string_view slug) {
        for (const auto& info : snapshot.connectors)
            if (info.slug == slug) return info;
        ADD_FAILURE() << "no row " << slug;
        return {};
    }

    TempDir dir_;
    boost::asio::io_context io_;
    std::vector<std::shared_ptr<FakeConnector>> fakes_;
    InstalledApplications discovered_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Refresh

TEST_F(HostOpsTest, refresh_runs_a_whole_pass_while_unpaired_and_answers_the_state_after_it) {
    auto rhino = fake("rhino");
    rhino->set_tools(std::vector{fake_tool("draw")});
    // The add-on is missing while discovery finds the application, which together make the pass
    // install it; afterwards the fake reports it installed. The row therefore has to go from
    // missing to installed within one refresh.
    rhino->set_installation(InstallState::missing);
    rhino->set_installation_after_install(InstallState::installed);
    discovered_ = {{"rhino", "/Applications/Rhino 8.app"}};
    auto host = make_host();
    ASSERT_FALSE(host->is_paired());
    auto probes = host->subscribe_probes();

    auto refreshed = run(host->refresh_connectors());

    EXPECT_EQ(rhino->counts().install, 1u) << "the install pass ran inside the refresh";
    // The probe counter starts at zero, so 1 means that the refresh ran one complete pass.
    EXPECT_EQ(probes.borrow(), 1u);
    auto info = row(refreshed, "rhino");
    EXPECT_EQ(info.status, ConnectorStatus::connected);
    EXPECT_EQ(info.install, InstallState::installed);
    EXPECT_EQ(info.installed, true);
    // The answer is the state after the pass; a snapshot taken at the start would still lack the
    // new installation.
    EXPECT_EQ(refreshed, host->snapshot());
}

TEST_F(HostOpsTest, refresh_while_another_pass_holds_the_gate_answers_at_once) {
    auto rhino = fake("rhino");
    rhino->set_installation(InstallState::missing);
    discovered_ = {{"rhino", "/Applications/Rhino 8.app"}};
    auto host = make_host();
    // The permit stays alive to the end of the test, so a refresh that waited for the gate would
    // never return here.
    auto held = host->probe_gate.try_acquire();
    ASSERT_TRUE(held.has_value());
    const auto before = host->snapshot();

    auto refreshed = run(host->refresh_connectors());

    EXPECT_EQ(refreshed, before);
    EXPECT_EQ(rhino->counts().list_tools, 0u);
    // The fake is set up so that a pass would find work to do; zero counts show that the refresh
    // skipped the listing, the installation check and the install.
    EXPECT_EQ(rhino->counts().installation, 0u);
    EXPECT_EQ(rhino->counts().install, 0u);
    EXPECT_EQ(host->subscribe_probes().borrow(), 0u);
}

// ---------------------------------------------------------------------------
// Install

TEST_F(HostOpsTest, install_answers_the_note_and_records_the_installation_afterwards) {
    struct Case {
        const char* name;
        // Two layers: the outer result says whether the install succeeded, the inner optional
        // whether it left a note. An empty optional is thus a success without a note, not a
        // failure.
        connectors::Result<std::optional<std::string>> install;
        InstallState after;
        std::string json_note;  // as the window receives it
    };
    // In the last case the install reports success but the add-on is still missing afterwards. The
    // call succeeds all the same, and the row shows what the check found, not what the install
    // claimed.
    const std::vector<Case> cases{
        {"with a note", std::optional<std::string>("Restart Blender to load the add-on."), InstallState::installed,
         R"("note":"Restart Blender to load the add-on.")"},
        {"without a note", std::optional<std::string>(), InstallState::installed, R"("note":null)"},
        {"claims success, still missing", std::optional<std::string>(), InstallState::missing, R"("note":null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new fake and a new host, so the count of one install below is not a
        // running total.
        fakes_.clear();
        auto blender = fake("blender");
        blender->set_installation(InstallState::missing);
        blender->set_install_result(c.install);
        blender->set_installation_after_install(c.after);
        auto host = make_host();
        // The application was never detected: a manual install goes ahead anyway.
        host->state->set_connector_installed("blender", false);
        host->state->set_connector_install_failure("blender", "Couldn't install the Zelvo add-on.");
        // Subscribed after the state has been seeded, so a change seen later comes from the
        // install.
        auto published = host->subscribe();

        auto installed = run(host->install_connector("blender"));

        ASSERT_TRUE(installed.has_value()) << installed.error().text();
        EXPECT_EQ(blender->counts().install, 1u);
        EXPECT_EQ(installed->note, c.install->has_value() ? c.install.value() : std::nullopt);
        EXPECT_EQ(row(installed->snapshot, "blender").install, c.after);
        EXPECT_NE(row(installed->snapshot, "blender").detail, "Couldn't install the Zelvo add-on.")
            << "the failure text was cleared";
        EXPECT_EQ(published.borrow(), installed->snapshot) << "the reply's snapshot is the one published";
        // Asked after borrow, which reads the value without marking it as seen.
        EXPECT_TRUE(published.has_changed());
        const auto text = installed->to_json().dump();
        // Checks the two ends of the text to pin the key order, snapshot first and note last. An
        // absent note must be written as null, not left out.
        EXPECT_TRUE(text.starts_with(R"({"snapshot":{"paired":false,)")) << text;
        EXPECT_TRUE(text.ends_with("}," + c.json_note + "}")) << text;
        ASSERT_EQ(blender->install_contexts().size(), 1u);
        EXPECT_EQ(blender->install_contexts().front().resource_dir, dir_ / "resources");
        EXPECT_FALSE(host->install_lock.is_locked());
        // The attempts map is shared with the automatic installs and is read under its mutex.
        std::lock_guard lock(host->install_attempts_mutex);
        EXPECT_TRUE(host->install_attempts.empty()) << "the automatic attempts are not touched";
    }
}

TEST_F(HostOpsTest, install_of_an_mcp_server_connector_needs_nothing) {
    auto unreal = fake("unreal");  // keeps the interface's defaults
    auto host = make_host();
    auto installed = run(host->install_connector("unreal"));
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->note, std::nullopt);
    // The default installation state is not_needed, and installing such a connector succeeds
    // without a note instead of being refused.
    EXPECT_EQ(row(installed->snapshot, "unreal").install, InstallState::not_needed);
}

TEST_F(HostOpsTest, install_failures_answer_a_plain_message_and_keep_the_installation_state) {
    auto sketchup = fake("sketchup");
    sketchup->set_installation(InstallState::installed);
    HostTuning tuning;
    // Far below the one-hour delay of the hanging case and far above what the immediate failure
    // needs, so only the former reaches the limit.
    tuning.manual_install_limit = 50ms;
    auto host = make_host(std::move(tuning));
    // The state says missing while the fake would answer installed. A re-check after a failed
    // install would turn the row to installed, so missing below proves that none took place.
    host->state->set_connector_installation("sketchup", InstallState::missing);

    struct Case {
        const char* name;
        std::function<void()> script;
        std::string message;
    };
    // The cases share one host and one fake and run in order. The second script first puts back a
    // successful result, so its failure can come only from the time limit.
    const std::vector<Case> cases{
        {"the connector's own failure",
         [&] {
             sketchup->set_install_result(std::unexpected(ConnectorError::make(
                 -32000, "Couldn't install the Zelvo extension for SketchUp. Click Install to try again.")));
         },
         "Couldn't install the Zelvo extension for SketchUp. Click Install to try again."},
        // A hung install gives the lock back after the time limit.
        {"an install that never ends",
         [&] {
             sketchup->set_install_result(std::optional<std::string>());
             sketchup->set_delays({.install = 1h});
         },
         "The install took too long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        // Seeded again for each case, because the previous install has already cleared it.
        host->state->set_connector_install_failure("sketchup", "An earlier failure.");

        auto failed = run(host->install_connector("sketchup"));

        ASSERT_FALSE(failed.has_value());
        EXPECT_FALSE(failed.error().is_chain());
        // The reply carries the message unchanged: the connector's own text in the first case, the
        // host's fixed text when the limit cut the install off.
        EXPECT_EQ(failed.error().text(), c.message);
        auto info = row(host->snapshot(), "sketchup");
        EXPECT_EQ(info.install, InstallState::missing) << "not re-checked after a failure";
        EXPECT_NE(info.detail, "An earlier failure.") << "cleared at the start";
        // A lock left held by a failed or timed-out install would block the next one, automatic or
        // manual.
        EXPECT_FALSE(host->install_lock.is_locked());
    }
    // Covers both cases together, since the shared fake keeps its counts across the loop.
    EXPECT_EQ(sketchup->counts().installation, 0u);
}

TEST_F(HostOpsTest, install_of_an_unknown_slug_changes_and_publishes_nothing) {
    auto host = make_host();
    auto published = host->subscribe();
    for (const std::string slug : {"nobody", "Rhino", "applications"}) {
        auto failed = run(host->install_connector(slug));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().text(), "Unknown connector.");
    }
    // Checked once after all the slugs: the lookup has to fail before anything is published.
    EXPECT_FALSE(published.has_changed());
}

TEST_F(HostOpsTest, install_waits_for_a_running_automatic_install_then_runs_its_own) {
    auto rhino = fake("rhino");
    rhino->set_installation(InstallState::missing);
    rhino->set_install_result(std::optional<std::string>("Restart Rhino to load the plug-in."));
    // Keeps the automatic install in flight long enough for the manual one to find the lock taken.
    rhino->set_delays({.install = 100ms});
    auto host = make_host();
    // Marks the application as detected directly in the state, in place of a discovery pass, so
    // that check_installs has something to install.
    host->state->set_connector_installed("rhino", true);

    auto automatic = runtime::spawn(io_.get_executor(), host->check_installs());
    // Spawning alone does not run the task. Waiting until the install is in flight ensures that
    // the automatic one holds the lock; otherwise the manual one could get there first and nothing
    // would be waited for.
    ASSERT_TRUE(run(eventually([&] { return rhino->in_flight() == 1; })));
    ASSERT_TRUE(host->install_lock.is_locked());

    auto manual = run(host->install_connector("rhino"));
    ASSERT_TRUE(manual.has_value());
    // The automatic task is joined before the counts are read, so neither install can still be
    // under way.
    run(automatic.join());
    EXPECT_EQ(rhino->counts().install, 2u) << "the manual install ran its own install";
    // The count of two shows that the manual call did not just take over the first install's
    // result, and a peak of one shows that the two did not overlap.
    EXPECT_EQ(rhino->peak_in_flight(), 1u) << "never two installs at once";
    EXPECT_EQ(manual->note, "Restart Rhino to load the plug-in.");
}

// ---------------------------------------------------------------------------
// Test

TEST_F(HostOpsTest, test_counts_the_tools_and_records_what_it_saw) {
    struct Case {
        const char* name;
        // Scripts the tool list, while the next field scripts the host check. The list decides
        // whether the call succeeds; a failing host check changes the row but not the returned
        // count.
        connectors::Result<std::vector<connectors::ToolDescriptor>> tools;
        connectors::Result<void> host;
        std::optional<std::uint64_t> count;         // none: fails with `message`
        std::string message;
        ConnectorStatus status;
        std::optional<std::string> detail;
    };
    const auto not_running = ConnectorError::make(-32001, "Open Rhino to connect.");
    // Compare the failures. With one tool listed, a host check failing with -32001 still returns 1
    // but sets the row to disconnected with the message as detail, while -32005 leaves the row as
    // it was. When the list itself fails with -32001, the message goes to the caller and the row
    // has no detail.
    const std::vector<Case> cases{
        {"zero tools, host answers", std::vector<connectors::ToolDescriptor>{}, {}, 0, "",
         ConnectorStatus::connected, std::nullopt},
        {"two tools, host answers",
         std::vector{fake_tool("a"), fake_tool("b")}, {}, 2, "", ConnectorStatus::connected,
         std::nullopt},
        {"tools listed, host check fails", std::vector{fake_tool("a")}, std::unexpected(not_running), 1, "",
         ConnectorStatus::disconnected, "Open Rhino to connect."},
        {"tools listed, host outcome unknown", std::vector{fake_tool("a")},
         std::unexpected(ConnectorError::make(-32005, "ps timed out")), 1, "", ConnectorStatus::error,
         "left alone"},
        {"not running", std::unexpected(not_running), {}, std::nullopt, "Open Rhino to connect.",
         ConnectorStatus::disconnected, std::nullopt},
        {"internal failure", std::unexpected(ConnectorError::make(-32603, "plug-in crashed")), {}, std::nullopt,
         "plug-in crashed", ConnectorStatus::error, "plug-in crashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes_.clear();
        auto rhino = fake("rhino");
        rhino->set_host_probe(true);
        rhino->set_tools(c.tools);
        rhino->set_check_host(c.host);
        auto host = make_host();
        // A recognisable earlier row: an outcome that must not touch the row leaves this text in
        // place, and any other outcome has to replace it.
        host->state->set_connector_status("rhino", ConnectorStatus::error, "left alone");

        auto tested = run(host->test_connector("rhino"));

        // Tests whether a count is present, not its value, so the case with zero tools takes the
        // success branch and compares 0 with 0.
        if (c.count) {
            ASSERT_TRUE(tested.has_value()) << tested.error().text();
            EXPECT_EQ(*tested, *c.count);
        } else {
            ASSERT_FALSE(tested.has_value());
            EXPECT_FALSE(tested.error().is_chain());
            EXPECT_EQ(tested.error().text(), c.message);
        }
        auto info = row(host->snapshot(), "rhino");
        EXPECT_EQ(info.status, c.status);
        EXPECT_EQ(info.detail, c.detail);
        EXPECT_EQ(rhino->counts().list_tools, 1u);
        // The host check runs only after the list has succeeded; when the list fails its error
        // already settles the row, and the count stays at zero.
        EXPECT_EQ(rhino->counts().check_host, c.tools ? 1u : 0u) << "no host probe before the list";
    }
    auto host = make_host();
    auto unknown = run(host->test_connector("nobody"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), "Unknown connector.");
}

TEST_F(HostOpsTest, test_reaches_a_local_mcp_server_and_notices_when_it_stops) {
    // Held by pointer so that the server can be stopped in the middle of the test while the host
    // lives on.
    auto server = std::make_unique<FakeMcpServer>();
    const auto url = server->url();
    auto host = make_host();
    const std::vector<config::CustomConnectorConfig> custom{{"local-tools", "Local tools", url}};
    // Both calls are needed: the state supplies the row that the snapshot shows, the registry the
    // connector that the test call looks up by slug.
    host->state->set_custom_connectors(custom);
    host->registry->rebuild(custom);

    auto tested = run(host->test_connector("local-tools"));
    ASSERT_TRUE(tested.has_value()) << tested.error().text();
    EXPECT_EQ(*tested, FakeMcpServer::default_tools().size());
    EXPECT_EQ(row(host->snapshot(), "local-tools").status, ConnectorStatus::connected);
    // One test call sends one list request, so the count comes from a fresh answer of the server.
    EXPECT_EQ(server->count("tools/list"), 1u);

    // Destroying the server leaves its address unanswered. The connector stays registered, so the
    // next call fails on the connection and not as an unknown slug.
    server.reset();
    auto stopped = run(host->test_connector("local-tools"));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().text().starts_with("Could not reach the local MCP server at ")) << stopped.error().text();
    auto info = row(host->snapshot(), "local-tools");
    // The row must drop from connected to disconnected: the earlier success is not kept once the
    // server cannot be reached.
    EXPECT_EQ(info.status, ConnectorStatus::disconnected);
    // The error text goes to the caller alone; as with an application that is not running, the
    // disconnected row carries no detail.
    EXPECT_EQ(info.detail, std::nullopt);
}
