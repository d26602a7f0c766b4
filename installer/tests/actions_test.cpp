// The installer's child runner against real child programs, the alert's
// buttons and the opening of the installed connector.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "alert.hpp"
#include "child_process.hpp"
#include "connector_opener.hpp"
#include "model_harness.hpp"
#include "privileged_runner.hpp"
#include "temp_folder.hpp"
#include "texts.hpp"

using namespace zelvo_installer;
using zelvo_installer::testing::ModelHarness;
using zelvo_installer::testing::TempFolder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The stream is a temporary, so the file is flushed and closed at the end of its statement. That
// order matters: starting a script that is still open for writing can fail with "Text file busy".
// The owner's execute bit is needed because the runner starts the path itself, not a shell with
// the path as argument.
fs::path script(const TempFolder& folder, const std::string& name, const std::string& body) {
    const auto path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(Runner, ChildEndingsMapToInstallResults) {
    TempFolder folder;
    using Kind = RunOutcome::Kind;
    struct Case {
        const char* body;
        RunOutcome outcome;
        InstallResult result;
    };
    // Status 126 alone maps to cancelled; 127 and other nonzero codes are failures. For a child
    // ended by a signal the second value is the signal number, so the script that kills itself
    // with KILL gives 9, not the 137 a shell would report.
    const Case cases[] = {
        {"exit 0", {Kind::exited, 0, {}}, InstallResult::success},
        {"exit 126", {Kind::exited, 126, {}}, InstallResult::cancelled},
        {"exit 127", {Kind::exited, 127, {}}, InstallResult::failure},
        {"exit 3", {Kind::exited, 3, {}}, InstallResult::failure},
        {"kill -KILL $$", {Kind::signalled, 9, {}}, InstallResult::failure},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto program = script(folder, "child" + std::to_string(index++), c.body);
        // The counter gives each script its own name, child0 to child4, within the one folder. The
        // scripts ignore these arguments.
        const auto outcome = run_program({program.string(), "-pkg", "it's a \"path\"", "-target", "/"});
        EXPECT_EQ(outcome, c.outcome) << c.body;
        EXPECT_EQ(classify(outcome), c.result) << c.body;
    }
    // A path with no file behind it must come back as spawn_failed, distinct from a child that ran
    // and exited with 127. Only the kind is compared, so the other fields stay free to change.
    const auto missing = run_program({(folder / "missing").string()});
    EXPECT_EQ(missing.kind, Kind::spawn_failed);
    EXPECT_EQ(classify(missing), InstallResult::failure);
}

// Where no polkit authentication agent runs (a bare window manager, xvfb-run),
// pkexec cannot ask: it says so on its standard error and exits 127. The failure's
// log line carries its words, and of a flood only the first MAX_KEPT_ERROR_BYTES.
TEST(Runner, PkexecsOwnWordsReachTheFailureLine) {
    const std::string no_agent = "Error executing command as another user: No authentication agent found.";
    struct Case {
        const char* name;
        std::string body;
        std::string line;
    };
    // echo ends its text with a newline but the expected line has none, so the trailing newline
    // must be dropped. The flood of 100000 bytes exceeds the usual 64 KiB of a Linux pipe: a
    // runner that left a pipe unread after its limit would block the child before it reached "exit
    // 1".
    const Case cases[] = {
        {"no authentication agent", "echo '" + no_agent + "' >&2\nexit 127",
         "Installation failed: the install command exited with status 127: " + no_agent},
        {"a flood", "head -c 100000 /dev/zero | tr '\\0' x >&2\nexit 1",
         "Installation failed: the install command exited with status 1: " + std::string(MAX_KEPT_ERROR_BYTES, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto pkexec = script(folder, "pkexec", c.body);
        ModelHarness harness;
        // The child really runs here, on the test's thread; the harness then hands the stored
        // outcome to the model as its privileged run. The script ignores what it is given, so
        // neither the tool nor the package has to exist.
        harness.outcome = run_with_pkexec(pkexec, folder / "zelvo-pkg-install", "/bundle/payload.pkg");
        harness.model->install();
        harness.settle();
        ASSERT_EQ(harness.errors.size(), 1u);
        EXPECT_EQ(harness.errors[0], c.line);
    }
}

TEST(Runner, ArgumentsReachTheChildUnchanged) {
    TempFolder folder;
    const auto out = folder / "arguments";
    // Each argument is written with a bar after it, so a split, joined or dropped argument changes
    // the text.
    const auto program = script(folder, "echo-arguments", "for a in \"$@\"; do printf '%s|' \"$a\"; done > '" +
                                                              out.string() + "'");
    const std::string odd = "/tmp/it's here/\"x\" $(touch y) \\ payload.pkg";
    ASSERT_EQ(run_program({program.string(), "-pkg", odd, "-target", "/"}).code, 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "-pkg|" + odd + "|-target|/|");
    // Had a shell expanded the argument, its "$(touch y)" would have left this file in the working
    // directory.
    EXPECT_FALSE(fs::exists("y"));
}

TEST(Runner, DetachedStartReportsWhetherTheProgramRan) {
    TempFolder folder;
    const auto marker = folder / "started";
    const auto program = script(folder, "starts", "touch '" + marker.string() + "'");
    std::string error;
    EXPECT_TRUE(spawn_detached({program.string()}, error)) << error;
    // A detached start does not wait for the program to finish, so the marker may appear after the
    // call returns. The loop polls for it for at most ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(spawn_detached({(folder / "missing").string()}, error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

// What the alert's buttons do, by whether the package was installed.
TEST(Alert, ButtonsByOutcome) {
    struct Case {
        bool complete;
        AlertButton button;
        int installs, opens, folds;
        bool closing;
        // A quit request already started the fold: a retry would be abandoned
        // when it ends, so it starts nothing.
        bool closing_before = false;
    };
    const Case cases[] = {
        {false, AlertButton::try_again, 1, 0, 0, false},
        {false, AlertButton::close, 0, 0, 0, true},
        {true, AlertButton::try_again, 0, 1, 0, false},
        {true, AlertButton::close, 0, 0, 1, false},
        {false, AlertButton::try_again, 0, 0, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.complete ? "complete " : "not complete ") +
                     (c.closing_before ? "closing " : "") + (c.button == AlertButton::try_again ? "Try Again" : "Close"));
        ModelHarness harness;
        auto& model = *harness.model;
        if (c.closing_before) model.set_closing(true);
        if (c.complete) {
            // The harness's default outcome is exit 0, so this install makes the model complete.
            // The failing outcome is set only afterwards; set earlier, it would keep the complete
            // cases from being reached.
            model.install();
            harness.settle();
        }
        ASSERT_EQ(model.complete(), c.complete);
        harness.outcome = {RunOutcome::Kind::exited, 1, {}};
        model.set_message("something went wrong");
        // Complete cases have already counted one run during preparation, so only the difference
        // shows what the button started.
        const int runs_before = harness.runs;
        int opens = 0, folds = 0;
        press_alert_button(c.button, model, {[&] { ++opens; }, [&] { ++folds; }});
        harness.settle();
        EXPECT_EQ(harness.runs - runs_before, c.installs);
        EXPECT_EQ(opens, c.opens);
        EXPECT_EQ(folds, c.folds);
        EXPECT_EQ(model.closing(), c.closing);
        // A retry that runs fails with status 1 and may leave a message of its own, so clearing is
        // checked only where no install started.
        if (c.installs == 0) {
            EXPECT_EQ(model.message(), std::nullopt);
        }
    }
    EXPECT_EQ(texts::alert_title(false, "Zelvo"), "Couldn\u2019t install Zelvo");
    EXPECT_EQ(texts::alert_title(false, ""), "Couldn\u2019t install ");
    EXPECT_EQ(texts::alert_title(true, "Zelvo"), "Couldn\u2019t open Connector");
}

// The message is cleared before the retry, so the retry's own refusal stays.
TEST(Alert, ARefusalOfTheRetryIsKept) {
    ModelHarness harness;
    // The first field is left unset, so the refusal has to come from the name alone.
    harness.running = {{std::nullopt, "Autodesk Fusion"}};
    harness.model->install();
    ASSERT_EQ(harness.model->message(), texts::quit_fusion());
    press_alert_button(AlertButton::try_again, *harness.model, {});
    EXPECT_EQ(harness.model->message(), texts::quit_fusion());
    // One look at the running applications per attempt: the second shows that the message comes
    // from a fresh refusal and is not the old one left in place.
    EXPECT_EQ(harness.snapshots, 2);
}

// Runs a ConnectorOpener on a ModelHarness, with its worker jobs queued until settle(). The
// callbacks capture this object's address, so it must not be copied or moved. The opener is
// declared last and so destroyed first, while the queues and counters its callbacks use still
// exist.
struct OpenerHarness {
    ModelHarness model;
    std::vector<std::vector<std::string>> spawned;
    bool spawn_succeeds = true;
    int folds = 0;
    std::deque<std::function<void()>> workers;
    std::unique_ptr<ConnectorOpener> opener;

    OpenerHarness(std::string connector_name = "Zelvo Connector")
        : model([&] {
              InstallerIdentity identity;
              identity.connector_name = std::move(connector_name);
              return identity;
          }()) {
        ConnectorOpenerSeams seams;
        seams.root = "/tmp/root";
        seams.spawn = [this](const std::vector<std::string>& argv, std::string& error) {
            spawned.push_back(argv);
            if (!spawn_succeeds) error = "No such file or directory";
            return spawn_succeeds;
        };
        // Posts join the model's own queue, so model.settle() runs them in order with the model's.
        seams.post_to_main = [this](std::function<void()> work) { model.posts.push_back(std::move(work)); };
        seams.start_worker = [this](std::function<void()> job) {
            workers.push_back(std::move(job));
            return true;
        };
        seams.on_folded = [this] { ++folds; };
        opener = std::make_unique<ConnectorOpener>(*model.model, std::move(seams));
    }
    // Jobs run first because their results arrive as posts. A job that a post adds to this queue
    // waits for the next call.
    void settle() {
        while (!workers.empty()) {
            auto job = std::move(workers.front());
            workers.pop_front();
            job();
        }
        model.settle();
    }
};

TEST(OpenConnector, TwoRequestsBeforeTheOutcomeStartItOnce) {
    OpenerHarness harness;
    harness.opener->open();
    // No job has run yet, so the first request is still pending and this one must be dropped.
    harness.opener->open();
    EXPECT_TRUE(harness.opener->opening());
    harness.settle();
    ASSERT_EQ(harness.spawned.size(), 1u);
    EXPECT_EQ(harness.spawned[0],
              std::vector<std::string>{"/tmp/root/Applications/Zelvo Connector.app/Contents/MacOS/drevon-connector"});
    EXPECT_EQ(harness.folds, 1);
    EXPECT_FALSE(harness.opener->opening());
    EXPECT_EQ(harness.model.model->message(), std::nullopt);
}

TEST(OpenConnector, AFailedStartShowsTheMessageAndAllowsAnotherTry) {
    OpenerHarness harness;
    harness.spawn_succeeds = false;
    harness.opener->open();
    harness.settle();
    EXPECT_FALSE(harness.opener->opening());
    EXPECT_EQ(harness.model.model->message(),
              "Installed successfully, but the Connector couldn\u2019t open. Try again or open it from Applications.");
    EXPECT_EQ(harness.folds, 0);
    harness.spawn_succeeds = true;
    harness.opener->open();
    harness.settle();
    // The spawn callback records a call before it fails, so the count is the failed try plus the
    // successful one.
    EXPECT_EQ(harness.spawned.size(), 2u);
    EXPECT_EQ(harness.folds, 1);
}

TEST(OpenConnector, ANameThatLeadsElsewhereFailsWithoutStartingAnything) {
    // Joined to the applications folder, the first name would give
    // /tmp/root/Applications/../../usr/bin/evil.app, which resolves to /tmp/usr/bin/evil.app,
    // outside the root.
    for (const char* name : {"../../usr/bin/evil", "a/b", ".", ".."}) {
        SCOPED_TRACE(name);
        OpenerHarness harness(name);
        harness.opener->open();
        harness.settle();
        EXPECT_TRUE(harness.spawned.empty());
        EXPECT_EQ(harness.model.model->message(), texts::open_failed());
        EXPECT_FALSE(harness.opener->opening());
    }
    EXPECT_EQ(connector_program("/", "Zelvo Connector"),
              fs::path("/Applications/Zelvo Connector.app/Contents/MacOS/drevon-connector"));
    // An empty name is not refused here: it yields a bundle called just ".app".
    EXPECT_EQ(connector_program("/", ""), fs::path("/Applications/.app/Contents/MacOS/drevon-connector"));
}

}  // namespace
