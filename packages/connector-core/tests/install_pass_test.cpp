// The automatic install pass: what it records for each detected application,
// that it installs a missing plug-in once per program run, that a hung check or
// install costs only its time limit, and that overlapping passes install once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "host.hpp"
#include "runtime/block_on.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace drevon_connector_core;
using namespace std::chrono_literals;
using connectors::ConnectorError;
using connectors::InstallState;
using connectors::installations::InstalledApplications;
using runtime::Task;
using drevon_connector_core::testing::FakeConnector;
using drevon_connector_core::testing::TempDir;
using drevon_connector_core::testing::eventually;
using drevon_connector_core::testing::settle;

// g++ 12 destroys the temporaries of a full-expression that holds a co_await
// twice: awaited calls are named first and their results checked afterwards.

namespace {

// Passed to `capture.messages` so that the tests can compare the complete list of lines logged
// under this name.
constexpr std::string_view TARGET = "drevon_connector_core";

// Order matters in each test: `fake` registers a connector, the test sets its answers, and
// `make_host` then builds a host from the fakes registered so far. A fake added afterwards is not
// among that host's built-ins.
class InstallPassTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeConnector> fake(const std::string& slug) {
        auto connector = FakeConnector::make(slug);
        fakes_.push_back(connector);
        return connector;
    }

    // Every fake's application counts as detected unless `detected` says otherwise.
    std::shared_ptr<ConnectorHost> make_host(HostTuning tuning = {}) {
        // The lambda owns its own copy of the list, so clearing `fakes_` for the next case leaves
        // an earlier host's built-ins alone.
        auto fakes = fakes_;
        tuning.builtins = [fakes] { return std::vector<connectors::ConnectorPtr>(fakes.begin(), fakes.end()); };
        // A pointer, not a copy: each discovery reads `discovered_` as it stands at that moment.
        // The fixture therefore has to outlive any discovery the host runs.
        auto* found = &discovered_;
        tuning.discover = [found]() -> Task<InstalledApplications> { co_return *found; };
        HostConfig config{"https://api.example", "0.1.0", dir_ / "config", dir_ / "data", dir_ / "resources",
                          "connector"};
        auto host = ConnectorHost::create(std::move(config), io_.get_executor(), std::move(tuning));
        // Detection is written straight into the state, so a test can call `check_installs`
        // without running a probe pass first.
        for (auto& f : fakes_) host->state->set_connector_installed(f->slug(), true);
        return host;
    }

    template <class T>
    T run(Task<T> task) {
        return runtime::block_on(io_, std::move(task));
    }

    // An unknown slug records a test failure and returns a default row, so the caller's checks go
    // on without a crash.
    static state::ConnectorInfo row(const ConnectorHost& host, std::string_view slug) {
        auto snapshot = host.snapshot();
        for (auto& info : snapshot.connectors)
            if (info.slug == slug) return info;
        ADD_FAILURE() << "no row " << slug;
        return {};
    }

    // The set is read under the host's own mutex, because the host's passes share it.
    static bool attempted(ConnectorHost& host, const std::string& slug) {
        std::lock_guard lock(host.install_attempts_mutex);
        return host.install_attempts.contains(slug);
    }

    TempDir dir_;
    boost::asio::io_context io_;
    std::vector<std::shared_ptr<FakeConnector>> fakes_;
    // Empty unless a test fills it; tests that call `check_installs` directly rely on the flags
    // set in `make_host` instead.
    InstalledApplications discovered_;
};

// ---------------------------------------------------------------------------
// One pass over one detected application

TEST_F(InstallPassTest, one_pass_records_the_installation_and_installs_a_missing_plug_in) {
    // One row is the fake's scripted answers (`found`, `install`, `after_install`) followed by
    // what the host must show after a single pass.
    struct Case {
        const char* name;
        InstallState found;
        connectors::Result<std::optional<std::string>> install;
        // What the fake reports once an install has run. It is empty where no install is expected
        // and where the install fails.
        std::optional<InstallState> after_install;
        InstallState recorded;
        std::size_t installs;
        std::optional<std::string> failure;
        std::optional<std::string> log_line;
        // Whether the slug is still among the install attempts afterwards. It stays there when the
        // plug-in was not seen installed after the attempt, and that entry is what stops another
        // automatic try.
        bool still_attempted;
    };
    // The recorded state follows the check made after the install, not the install's own answer.
    // In the last row the install succeeds and is logged as installed, yet the second check says
    // missing, so the row stays missing and the attempt stays noted.
    const std::vector<Case> cases{
        {"already installed", InstallState::installed, {}, {}, InstallState::installed, 0, {}, {}, false},
        {"nothing needed", InstallState::not_needed, {}, {}, InstallState::not_needed, 0, {}, {}, false},
        {"installed with a note", InstallState::missing, std::optional<std::string>("Restart Rhino to load the plug-in."),
         InstallState::installed, InstallState::installed, 1, {},
         "[install] rhino installed: Restart Rhino to load the plug-in.", false},
        {"installed without a note", InstallState::missing, std::optional<std::string>(), InstallState::installed,
         InstallState::installed, 1, {}, "[install] rhino installed", false},
        {"install fails", InstallState::missing,
         std::unexpected(ConnectorError::make(-32000, "Couldn't install the plug-in. Quit Rhino and try again.")), {},
         InstallState::missing, 1, "Couldn't install the plug-in. Quit Rhino and try again.",
         "[install] rhino could not install: Couldn't install the plug-in. Quit Rhino and try again.", true},
        {"install claims success but the plug-in is still missing", InstallState::missing, std::optional<std::string>(),
         InstallState::missing, InstallState::missing, 1, {}, "[install] rhino installed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fake and host, so counters and attempts start from zero.
        fakes_.clear();
        auto rhino = fake("rhino");
        rhino->set_installation(c.found);
        rhino->set_install_result(c.install);
        rhino->set_installation_after_install(c.after_install);
        auto host = make_host();
        // Created after the host, so only lines logged from here on count towards the exact total
        // below.
        log::CaptureSink capture;

        run(host->check_installs());

        auto info = row(*host, "rhino");
        EXPECT_EQ(info.install, c.recorded);
        EXPECT_EQ(rhino->counts().install, c.installs);
        EXPECT_EQ(attempted(*host, "rhino"), c.still_attempted);
        if (c.failure) {
            EXPECT_EQ(info.detail, c.failure) << "a failure text shows as the detail";
        }
        auto lines = capture.messages(TARGET);
        // Exact in both directions: a case without an expected line must log nothing under this
        // target.
        EXPECT_EQ(lines.size(), c.log_line ? 1u : 0u);
        if (c.log_line && !lines.empty()) {
            EXPECT_EQ(lines.front(), *c.log_line);
        }
        if (c.installs) {
            auto contexts = rhino->install_contexts();
            // Must stop here on a mismatch, since `front()` on an empty vector is undefined.
            ASSERT_EQ(contexts.size(), 1u);
            EXPECT_EQ(contexts.front().resource_dir, dir_ / "resources");
        }
    }
}

TEST_F(InstallPassTest, only_detected_built_in_applications_are_asked) {
    auto blender = fake("blender");
    auto sketchup = fake("sketchup");
    for (auto& f : fakes_) f->set_installation(InstallState::missing);
    auto host = make_host();
    // The fake would answer missing while the recorded state says installed. If the pass asked
    // this undetected application after all, both the counters and the row would change.
    host->state->set_connector_installed("sketchup", false);
    host->state->set_connector_installation("sketchup", InstallState::installed);

    run(host->check_installs());

    EXPECT_EQ(sketchup->counts().installation, 0u);
    EXPECT_EQ(sketchup->counts().install, 0u);
    EXPECT_EQ(row(*host, "sketchup").install, InstallState::installed) << "an earlier state is kept";
    EXPECT_EQ(blender->counts().install, 1u);
}

// ---------------------------------------------------------------------------
// Once per run

TEST_F(InstallPassTest, a_missing_plug_in_is_installed_once_per_run_and_again_after_it_was_seen_installed) {
    auto blender = fake("blender");
    blender->set_installation(InstallState::missing);
    blender->set_install_result(std::unexpected(ConnectorError::make(-32000, "Couldn't install the Zelvo add-on.")));
    auto host = make_host();

    // The first pass notes the attempt and fails; the second finds the note and leaves the plug-in
    // alone, so the count stays at 1.
    run(host->check_installs());
    run(host->check_installs());
    EXPECT_EQ(blender->counts().install, 1u) << "a failed install is not retried automatically";
    EXPECT_EQ(row(*host, "blender").install, InstallState::missing);

    // The user fixes it, then removes the add-on again: one more attempt.
    blender->set_installation(InstallState::installed);
    // Seeing the plug-in installed removes the noted attempt, which makes a later install possible
    // again.
    run(host->check_installs());
    EXPECT_FALSE(attempted(*host, "blender"));
    blender->set_installation(InstallState::missing);
    // The scripted install still fails here. The first of these two passes raises the count to 2
    // and notes the attempt, and the second must not raise it to 3.
    run(host->check_installs());
    run(host->check_installs());
    EXPECT_EQ(blender->counts().install, 2u);
}

TEST_F(InstallPassTest, overlapping_passes_install_a_plug_in_once) {
    auto rhino = fake("rhino");
    rhino->set_installation(InstallState::missing);
    rhino->set_installation_after_install(InstallState::installed);
    // Keeps the first install open long enough for the second pass to overlap it.
    rhino->set_delays({.install = 50ms});
    discovered_ = {{"rhino", "/opt/rhino/rhino"}};
    auto host = make_host();

    // The closure is a temporary, but `run` blocks until the coroutine has ended, so its captures
    // stay valid for the whole body.
    run([&]() -> Task<void> {
        // The second probe pass takes the gate the first released before installing.
        auto first = runtime::spawn(io_.get_executor(), host->probe_connectors());
        // Without this wait the second pass could start before the first has reached its install,
        // and nothing would overlap.
        auto installing = eventually([&] { return rhino->counts().install == 1; });
        // The plain ASSERT macros use `return`, which a coroutine may not contain.
        CO_ASSERT(co_await std::move(installing));
        auto second = host->probe_connectors();
        co_await std::move(second);
        // Checked before the first pass is joined, so the count of 2 does not depend on that join.
        EXPECT_EQ(host->probe_tx.current(), 2u);
        auto joining = first.join();
        co_await std::move(joining);
        EXPECT_EQ(rhino->counts().install, 1u);
        EXPECT_EQ(row(*host, "rhino").install, InstallState::installed);
    }());
}

TEST_F(InstallPassTest, an_automatic_install_waits_for_the_install_lock) {
    auto rhino = fake("rhino");
    rhino->set_installation(InstallState::missing);
    auto host = make_host();

    run([&]() -> Task<void> {
        // Stands in for a manual install that holds the lock while the automatic pass starts.
        auto manual = host->install_lock.try_lock();
        CO_ASSERT(manual.has_value());
        auto pass = runtime::spawn(io_.get_executor(), host->check_installs());
        // Gives the spawned pass time to run as far as it can; otherwise a count of 0 would only
        // show that it had not started.
        co_await settle();
        EXPECT_EQ(rhino->counts().install, 0u);
        // Has to come before the join: the pass is waiting for this lock, so joining first would
        // never end.
        manual->unlock();
        auto joining = pass.join();
        co_await std::move(joining);
        EXPECT_EQ(rhino->counts().install, 1u);
        EXPECT_FALSE(host->install_lock.is_locked());
    }());
}

// ---------------------------------------------------------------------------
// Time limits

TEST_F(InstallPassTest, a_hung_installation_check_skips_only_its_row) {
    HostTuning tuning;
    // The fake's check takes an hour, so the test can only finish quickly if this limit is
    // applied.
    tuning.install_pass.installation_limit = 20ms;
    auto blender = fake("blender");  // walked before sketchup
    blender->set_installation(InstallState::missing);
    blender->set_delays({.installation = 1h});
    auto sketchup = fake("sketchup");
    sketchup->set_installation(InstallState::installed);
    auto host = make_host(std::move(tuning));
    // Differs from the fake's scripted answer of missing, so the row shows whether a late or
    // invented answer was recorded.
    host->state->set_connector_installation("blender", InstallState::installed);

    run(host->check_installs());

    EXPECT_EQ(row(*host, "blender").install, InstallState::installed) << "no answer: the old state stays";
    EXPECT_EQ(blender->counts().install, 0u);
    EXPECT_EQ(blender->in_flight(), 0u) << "the hung check was dropped";
    EXPECT_EQ(row(*host, "sketchup").install, InstallState::installed);
}

TEST_F(InstallPassTest, an_install_that_overruns_its_limit_counts_as_failed_and_is_not_retried) {
    HostTuning tuning;
    tuning.install_pass.install_limit = 20ms;
    auto sketchup = fake("sketchup");
    sketchup->set_installation(InstallState::missing);
    sketchup->set_delays({.install = 1h});
    auto host = make_host(std::move(tuning));
    log::CaptureSink capture;

    run(host->check_installs());

    EXPECT_EQ(row(*host, "sketchup").detail, std::optional<std::string>("The install took too long."));
    // The fake has no changed state after an install, so the second check still answers missing.
    EXPECT_EQ(row(*host, "sketchup").install, InstallState::missing);
    EXPECT_EQ(sketchup->counts().installation, 2u) << "checked again after the install";
    EXPECT_EQ(capture.messages(TARGET),
              std::vector<std::string>{"[install] sketchup could not install: The install took too long."});
    // A cut-off install must give the lock back, or every later install would wait for it.
    EXPECT_FALSE(host->install_lock.is_locked());

    // The timed-out attempt stays noted like any other failure, so this pass does not install
    // again.
    run(host->check_installs());
    EXPECT_EQ(sketchup->counts().install, 1u);
}

}  // namespace
