// The installer's model without a display: identity, running-application
// checks, install guards, outcomes and the order of writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "close_policy.hpp"
#include "identity.hpp"
#include "model_harness.hpp"
#include "running_apps.hpp"
#include "temp_folder.hpp"
#include "texts.hpp"

using namespace zelvo_installer;
using zelvo_installer::testing::ModelHarness;
using zelvo_installer::testing::TempFolder;
using Property = Installation::Property;
namespace fs = std::filesystem;

namespace {

// Written out here rather than taken from texts, so that a change to the wording users see fails
// these tests. The failed outcomes and the worker that cannot start share it.
const std::string FAILED_TEXT =
    "Installation couldn\u2019t finish. Close Fusion and Zelvo Connector, then try again. Some components may "
    "already be installed.";

// Five keys by five values give 25 documents. Each result is compared as a whole identity, so a
// value that lands in a second field fails as surely as one that is lost.
TEST(Identity, EachKeyByTheKindOfItsValue) {
    struct Key {
        const char* name;
        // A pointer to member lets one loop set the expected field for whichever key is being
        // tried.
        std::string InstallerIdentity::*field;
    };
    const Key keys[] = {{"ConnectorBundleIdentifier", &InstallerIdentity::connector_id},
                        {"ConnectorDisplayName", &InstallerIdentity::connector_name},
                        {"InstallerBrand", &InstallerIdentity::brand},
                        {"CFBundleName", &InstallerIdentity::name},
                        {"InstallerLogoExtension", &InstallerIdentity::logo_extension}};
    struct Value {
        const char* json;  // nullptr: the key is absent
        std::optional<std::string> expected;  // none: the default
    };
    // A number or an object is not a string, so the default stays. An empty string is one and
    // replaces the default, which is why it differs from an absent key here. In the last value the
    // JSON itself holds the escape, so the parser must decode it.
    const Value values[] = {{nullptr, std::nullopt},  {"42", std::nullopt}, {"{\"a\": \"b\"}", std::nullopt},
                            {"\"\"", std::string()}, {"\"Acme \\u2019s\"", "Acme \u2019s"}};
    const InstallerIdentity defaults;
    for (const auto& key : keys) {
        for (const auto& value : values) {
            // The unrelated key keeps the document a valid object with or without the tested key,
            // and shows that unknown keys are ignored. With brand and 42 the text is {"Unrelated":
            // "x", "InstallerBrand": 42}.
            std::string json = "{\"Unrelated\": \"x\"";
            if (value.json) json += std::string(", \"") + key.name + "\": " + value.json;
            json += "}";
            const auto identity = identity_from_json(json);
            SCOPED_TRACE(json);
            auto expected = defaults;
            if (value.expected) expected.*key.field = *value.expected;
            EXPECT_EQ(identity, expected);
        }
    }
}

TEST(Identity, DefaultsAndFilesThatAreNotAnObject) {
    const InstallerIdentity defaults;
    EXPECT_EQ(defaults.connector_id, "com.zelvocad.drevonconnector");
    EXPECT_EQ(defaults.connector_name, "Zelvo Connector");
    EXPECT_EQ(defaults.brand, "Zelvo");
    EXPECT_EQ(defaults.name, "Install Zelvo");
    EXPECT_EQ(defaults.logo_extension, "svg");
    // The third text is an object cut off after a complete pair: the name already read must not be
    // used, because a document that fails to parse counts as a whole.
    for (const char* text : {"", "[\"CFBundleName\", \"x\"]", "{\"CFBundleName\": \"x\"", "\"x\"", "null"})
        EXPECT_EQ(identity_from_json(text), defaults) << text;
    EXPECT_EQ(read_identity("/nonexistent/Info.json"), defaults);

    TempFolder folder;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before read_identity opens it.
    std::ofstream(folder / "Info.json") << R"({"CFBundleName": "Install Acme", "InstallerLogoExtension": "png"})";
    const auto identity = read_identity(folder / "Info.json");
    EXPECT_EQ(identity.name, "Install Acme");
    EXPECT_EQ(identity.logo_extension, "png");
    EXPECT_EQ(texts::quit_item(identity.name), "Quit Install Acme");
}

TEST(RunningApps, WhichSnapshotRefusesWithWhichText) {
    const InstallerIdentity identity;
    const auto fusion = texts::quit_fusion();
    const auto connector = texts::quit_connector("Zelvo Connector");
    // The cases below compare with what the helper returns, which would follow any change of
    // wording. This line pins the words themselves.
    ASSERT_EQ(connector, "Quit Zelvo Connector from its menu bar icon, then try again.");
    struct Case {
        const char* what;
        std::vector<RunningApp> snapshot;
        std::optional<std::string> refusal;
    };
    // Fusion is refused by identifier or by exact name, the connector by identifier alone.
    // Fusion's refusal comes first whatever the order of the snapshot, so a user with both running
    // is told about Fusion first.
    const Case cases[] = {
        {"nothing runs", {}, std::nullopt},
        {"Fusion by identifier", {{"com.autodesk.fusion360", "Something"}}, fusion},
        {"Fusion by name", {{std::nullopt, "Autodesk Fusion"}}, fusion},
        {"Fusion360 under any identifier", {{"org.example.other", "Fusion360"}}, fusion},
        {"a versioned name is not Fusion", {{std::nullopt, "Autodesk Fusion 2.0"}}, std::nullopt},
        {"names compare case-sensitively", {{std::nullopt, "fusion360"}}, std::nullopt},
        {"the connector by identifier", {{"com.zelvocad.drevonconnector", std::nullopt}}, connector},
        {"the connector's name under another identifier", {{"org.example.other", "Zelvo Connector"}}, std::nullopt},
        {"both: Fusion wins even listed later",
         {{"com.zelvocad.drevonconnector", std::nullopt}, {std::nullopt, "Fusion360"}},
         fusion},
        {"entries without identifier or name", {{std::nullopt, std::nullopt}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(running_refusal(c.snapshot, identity), c.refusal) << c.what;

    // The connector's identifier and name come from the identity, not from constants. An empty
    // name is put into the sentence as it is, leaving two spaces, and the default identifier stops
    // matching once another is set.
    InstallerIdentity renamed;
    renamed.connector_name = "";
    renamed.connector_id = "org.example.connector";
    EXPECT_EQ(running_refusal({{"org.example.connector", std::nullopt}}, renamed),
              "Quit  from its menu bar icon, then try again.");
    EXPECT_EQ(running_refusal({{"com.zelvocad.drevonconnector", std::nullopt}}, renamed), std::nullopt);
}

TEST(RunningApps, ProcessesOfOneUserByExecutableName) {
    // The Uid line lists the real, effective, saved and file system ids in that order, so the
    // second number, 1001, is the answer.
    EXPECT_EQ(effective_uid_of("Name:\tx\nUid:\t1000\t1001\t1000\t1000\n"), 1001u);
    EXPECT_EQ(effective_uid_of("Name:\tx\n"), std::nullopt);
    EXPECT_EQ(effective_uid_of("Uid:\tjunk\n"), std::nullopt);
    // The length is passed because a plain C string would end at the first NUL. The program is
    // what comes before that NUL, so the space in the folder does not split it, and the name is
    // its last path component.
    EXPECT_EQ(program_name_from_cmdline(std::string("/opt/a b/Fusion360\0--flag\0", 22)), "Fusion360");
    EXPECT_EQ(program_name_from_cmdline(std::string("\0", 1)), std::nullopt);
    EXPECT_EQ(program_name_from_cmdline("/usr/bin/"), std::nullopt);

    // A /proc of four processes: two of ours (one whose exe link is unreadable,
    // one whose program file was replaced), one of another user, one kernel thread.
    TempFolder proc;
    // Makes one process folder whose real and effective ids are both uid, and returns its path so
    // that the caller can add an exe link or a cmdline file.
    const auto process = [&](const char* pid, unsigned uid) {
        fs::create_directories(proc / pid);
        std::ofstream(proc / pid / "status") << "Name:\tx\nUid:\t" << uid << "\t" << uid << "\t0\t0\n";
        return proc / pid;
    };
    // The kernel adds " (deleted)" to the link of a program whose file is gone. The expected name
    // lacks it, so an application replaced while running is still recognised.
    fs::create_symlink("/opt/Autodesk/Autodesk Fusion (deleted)", process("12", 1000) / "exe");
    std::ofstream(process("7", 1000) / "cmdline") << std::string("/opt/x/Fusion360\0-a\0", 20);
    fs::create_symlink("/usr/bin/Fusion360", process("30", 0) / "exe");
    // With no exe link and an empty cmdline there is no name to report, so the process is left out
    // although its user matches.
    std::ofstream(process("2", 1000) / "cmdline") << "";
    fs::create_directories(proc / "self");

    auto apps = user_processes(proc.path(), 1000);
    // Directory iteration has no fixed order, so the result is sorted before it is compared.
    std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    const std::vector<RunningApp> expected = {{std::nullopt, "Autodesk Fusion"}, {std::nullopt, "Fusion360"}};
    EXPECT_EQ(apps, expected);
}

TEST(Install, BusyAndCompleteRefuseSilently) {
    ModelHarness harness;
    auto& model = *harness.model;
    model.install();
    ASSERT_TRUE(model.busy());
    std::vector<Property> told;
    // Added after the first install, so it records only what the second call writes.
    model.add_observer([&](Property property) { told.push_back(property); });

    model.install();  // busy: nothing changes, no second run is queued
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(harness.workers.size(), 1u);
    EXPECT_EQ(harness.snapshots, 1);

    harness.settle();
    ASSERT_TRUE(model.complete());
    // Drops the writes made while the run was ending, so that what follows belongs to the third
    // call alone.
    told.clear();
    model.install();  // complete: nothing changes
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(harness.snapshots, 1);
    EXPECT_EQ(harness.runs, 1);
}

// Three attempts on one model: refused for Fusion, refused for the missing package, then started.
// The count of three snapshots shows that an earlier answer is not reused.
TEST(Install, RefusalsSetOnlyTheMessageAndAreCheckedAgainOnRetry) {
    ModelHarness harness;
    auto& model = *harness.model;
    harness.running = {{std::nullopt, "Fusion360"}};
    model.install();
    EXPECT_EQ(model.message(), texts::quit_fusion());
    EXPECT_FALSE(model.busy());

    harness.running = {};
    harness.package.reset();
    model.install();
    EXPECT_EQ(model.message(), "This installer is incomplete. Download a fresh copy.");
    EXPECT_FALSE(model.busy());

    harness.package = "/bundle/payload.pkg";
    model.install();
    EXPECT_TRUE(model.busy());
    // Starting a run clears the refusal left by the attempt before it.
    EXPECT_EQ(model.message(), std::nullopt);
    EXPECT_EQ(harness.snapshots, 3);
    // The program runs in the worker's job, not inside install(), so the count stays at zero until
    // the harness settles.
    EXPECT_EQ(harness.runs, 0);
    harness.settle();
    EXPECT_EQ(harness.runs, 1);
}

TEST(Install, OutcomesGiveCompleteMessageAndLogLines) {
    using Kind = RunOutcome::Kind;
    struct Case {
        RunOutcome outcome;
        bool complete;
        std::optional<std::string> message;
        std::size_t log_lines;
    };
    // Exit status 126 is treated as the user cancelling: it has its own message and logs nothing.
    // Its neighbour 127, other nonzero statuses, signals and failed starts share one message, and
    // their detail goes to the log.
    const Case cases[] = {
        {{Kind::exited, 0, {}}, true, std::nullopt, 0},
        {{Kind::exited, 126, {}}, false, texts::install_cancelled(), 0},
        {{Kind::exited, 127, {}}, false, FAILED_TEXT, 1},
        {{Kind::exited, 3, {}}, false, FAILED_TEXT, 1},
        {{Kind::signalled, 9, {}}, false, FAILED_TEXT, 1},
        {{Kind::spawn_failed, 0, "No such file or directory"}, false, FAILED_TEXT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.outcome));
        ModelHarness harness;
        harness.outcome = c.outcome;
        harness.model->install();
        harness.settle();
        EXPECT_FALSE(harness.model->busy());
        EXPECT_EQ(harness.model->complete(), c.complete);
        EXPECT_EQ(harness.model->message(), c.message);
        // Fatal on a mismatch, because errors[0] is read next and must exist.
        ASSERT_EQ(harness.errors.size(), c.log_lines);
        if (c.log_lines) {
            EXPECT_TRUE(harness.errors[0].starts_with("Installation failed: ")) << harness.errors[0];
        }
    }
    EXPECT_EQ(texts::install_cancelled(),
              "Installation cancelled. Nothing else is needed unless you want to try again.");
}

// Observers hear of each write before it is stored: busy, then message when the
// run starts; busy, complete, message when it ends.
struct Told {
    // The flags are what the model returns inside the callback, so for the property being
    // announced they still show the old value.
    Property property;
    bool busy, complete;
    friend bool operator==(const Told&, const Told&) = default;
};

TEST(Install, WritesAreAnnouncedInOrderBeforeTheyAreStored) {
    for (const bool succeeds : {true, false}) {
        ModelHarness harness;
        harness.outcome = {RunOutcome::Kind::exited, succeeds ? 0 : 1, {}};
        auto& model = *harness.model;
        std::vector<Told> told;
        model.add_observer([&](Property property) { told.push_back({property, model.busy(), model.complete()}); });
        model.install();
        harness.settle();
        // The first entry is busy being set to true while it still reads false. At the end busy
        // reads true when announced and false one step later, when complete is announced. A failed
        // run announces complete too, though it stays false, and then adds its message.
        std::vector<Told> expected = {{Property::busy, false, false},
                                      {Property::message, true, false},
                                      {Property::busy, true, false},
                                      {Property::complete, false, false}};
        if (!succeeds) expected.push_back({Property::message, false, false});
        EXPECT_EQ(told, expected) << (succeeds ? "success" : "failure");
    }
}

// If busy stayed set here, each later install() would be refused silently. The run therefore ends
// as a failure with one log line, although no program ran.
TEST(Install, AWorkerThatCannotStartStillEndsTheRun) {
    ModelHarness harness;
    harness.workers_start = false;
    harness.model->install();
    harness.settle();
    EXPECT_FALSE(harness.model->busy());
    EXPECT_FALSE(harness.model->complete());
    EXPECT_EQ(harness.model->message(), FAILED_TEXT);
    EXPECT_EQ(harness.errors.size(), 1u);
    EXPECT_EQ(harness.runs, 0);
}

TEST(Install, AnOutcomeArrivingAfterTheModelIsGoneIsDropped) {
    ModelHarness harness;
    harness.model->install();
    // The job is taken out before the queue is cleared and the model destroyed, as with a thread
    // that outlives the window. It still posts its outcome, and the posted call is what must
    // notice that the model is gone.
    auto job = std::move(harness.workers.front());
    harness.workers.clear();
    harness.model.reset();
    job();
    ASSERT_EQ(harness.posts.size(), 1u);
    harness.posts.front()();  // must not touch the destroyed model
}

TEST(Install, ClosingAndMessageWritesAreAnnouncedEvenWithoutChange) {
    ModelHarness harness;
    std::vector<Property> told;
    harness.model->add_observer([&](Property property) { told.push_back(property); });
    harness.model->set_closing(true);
    harness.model->set_closing(true);
    harness.model->set_message(std::nullopt);
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(told, (std::vector<Property>{Property::closing, Property::closing, Property::message}));
    EXPECT_TRUE(harness.model->closing());
}

TEST(ClosePolicy, EveryRequestInEveryState) {
    struct Case {
        EndRequest request;
        bool ready, busy;
        EndDecision decision;
    };
    // Closing the window depends on busy alone, whatever ready says. Quitting when ready gives
    // {false, true} even during a run; when not ready it is decided just as closing is, so busy
    // gives {false, false} and idle gives {true, false}.
    const Case cases[] = {
        {EndRequest::close_window, false, true, {false, false}},
        {EndRequest::close_window, true, true, {false, false}},
        {EndRequest::close_window, false, false, {true, false}},
        {EndRequest::close_window, true, false, {true, false}},
        {EndRequest::quit, true, true, {false, true}},
        {EndRequest::quit, true, false, {false, true}},
        {EndRequest::quit, false, true, {false, false}},
        {EndRequest::quit, false, false, {true, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_end(c.request, c.ready, c.busy), c.decision)
            << (c.request == EndRequest::quit ? "quit" : "close") << " ready=" << c.ready << " busy=" << c.busy;
    }
}

}  // namespace
