// The installer tool as a user's script sees it: its standard output, standard
// error and exit status, over a temporary HOME and resource folder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "fusion_setup/fusion_setup.hpp"
#include "platform/process.hpp"
#include "runtime/block_on.hpp"
#include "support/fusion_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/file_lock.hpp"

namespace fs = std::filesystem;
using namespace drevon_connector_core;
using drevon_connector_core::testing::TempDir;
using drevon_connector_core::testing::payload_in;
using drevon_connector_core::testing::write_addin_version;

namespace {

// These are whole streams, prefix and newline included, because the test compares output for
// equality: one stray log line on either stream fails a case.
constexpr std::string_view INSTALLED = "Fusion plug-in is installed.\n";
constexpr std::string_view INCOMPLETE =
    "Fusion setup failed: An existing Fusion plug-in is incomplete. Open Zelvo Connector to update it.\n";

// Only builds paths below its temporary folder. The test loop and each case's arrange step create
// what has to exist there.
struct Tree {
    TempDir temp;
    fs::path home() const { return temp / "home"; }
    fs::path autodesk() const { return home() / "Library/Application Support/Autodesk"; }
    // Where the tool puts its own copy. Cases that must install nothing check that this folder is
    // absent.
    fs::path own() const { return autodesk() / "FusionAddins/ZelvoFusion"; }
    // A resource folder with a payload (its name is not valid UTF-8).
    fs::path resources() const { return temp / "Resources \xff"; }
    fs::path empty_resources() const { return temp / "empty"; }
};

// One row of the table, filled by position, so field order matters. The steps are functions of the
// tree because each case gets a new one, whose paths aren't known when the table is built.
struct Case {
    const char* name;
    std::function<void(const Tree&)> arrange;
    // The tool's arguments after its name.
    std::function<std::vector<std::string>(const Tree&)> arguments;
    bool home_set;
    std::string_view out, err;
    int status;
    std::function<void(const Tree&)> check = [](const Tree&) {};
    // Another process (this test) holds the add-in lock file during the run.
    bool lock_held = false;
};

// Starts the tool through env, which can remove an inherited HOME and then becomes the tool, so
// the status returned is the tool's own. With HOME unset the command is: env -u HOME, the tool,
// its arguments. The options for env must therefore come before the tool's path.
platform::ProcessOutput run_tool(const Tree& tree, std::vector<std::string> arguments, bool home_set) {
    platform::ProcessOptions options;
    options.program = "/usr/bin/env";
    if (home_set) options.environment.emplace_back("HOME", tree.home().string());
    else options.arguments = {"-u", "HOME"};
    options.arguments.push_back(FUSION_INSTALLER);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    auto ran = runtime::block_on(platform::run_process(std::move(options), std::chrono::seconds(60)));
    // A run that gives no output to compare throws, which fails the test and skips the remaining
    // cases.
    if (!ran) throw std::runtime_error(ran.error().alternate());
    return std::move(*ran);
}

std::vector<std::string> resources(const Tree& tree) { return {tree.resources().string()}; }
std::vector<std::string> empty_resources(const Tree& tree) { return {tree.empty_resources().string()}; }

// Placed under ApplicationPlugins, not in own(), so a later check of own() still shows whether the
// tool installed anything.
void complete_copy(const Tree& tree) {
    write_addin_version(tree.autodesk() / "ApplicationPlugins/ZelvoFusion.bundle/Contents", "0.9.0");
}

}  // namespace

TEST(FusionInstallerTool, outcome_lines_and_exit_statuses) {
    const Case cases[] = {
        {"no argument", [](const Tree&) {}, [](const Tree&) { return std::vector<std::string>{}; }, true, "",
         "Fusion setup failed: Missing app resources path\n", 1,
         [](const Tree& t) { EXPECT_FALSE(fs::exists(t.home() / "Library")); }},
        {"payload absent, a complete copy installed", complete_copy, empty_resources, true, INSTALLED, "", 0,
         [](const Tree& t) { EXPECT_FALSE(fs::exists(t.own())); }},
        {"payload absent, no copy", [](const Tree&) {}, empty_resources, true, "", INCOMPLETE, 1},
        {"payload present", [](const Tree&) {}, resources, true, INSTALLED, "", 0,
         [](const Tree& t) { EXPECT_EQ(fusion_setup::version(t.own()), "2.0.0"); }},
        {"extra arguments are ignored", [](const Tree&) {},
         [](const Tree& t) {
             // The second folder has no payload: if the tool took it instead of the first, this
             // case would end with INCOMPLETE and status 1.
             return std::vector<std::string>{t.resources().string(), t.empty_resources().string(), "--verbose"};
         },
         true, INSTALLED, "", 0, [](const Tree& t) { EXPECT_EQ(fusion_setup::version(t.own()), "2.0.0"); }},
        {"HOME unset", [](const Tree&) {}, resources, false, "",
         "Fusion setup failed: Fusion plug-ins are supported on macOS and Windows.\n", 1},
        // The shared code logs a warning here; none of it reaches either stream.
        {"payload with a link", [](const Tree& t) {
             // arrange runs after the payload is written, so the folder that receives the link
             // already exists.
             fs::create_symlink("ZelvoFusion.py", payload_in(t.resources()) / "link.py");
         },
         resources, true, "", "Fusion setup failed: Couldn't install the Fusion plug-in. Close Fusion and try again.\n",
         1},
        {"lock held by another process", [](const Tree&) {}, resources, true, "",
         "Fusion setup failed: Another Zelvo app is installing the Fusion plug-in. Try again shortly.\n", 1,
         [](const Tree& t) { EXPECT_FALSE(fs::exists(t.own())); }, /*lock_held=*/true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        // Library is left out on purpose: the case without an argument checks that the tool didn't
        // create it.
        fs::create_directories(tree.home());
        fs::create_directories(tree.empty_resources());
        // Written for every case, so those without a payload pass the empty folder instead.
        write_addin_version(payload_in(tree.resources()), "2.0.0");
        c.arrange(tree);
        // Declared outside the if so the lock lasts through the run and the check, and after the
        // tree so it is released before the tree goes away.
        std::optional<util::FileLock> lock;
        if (c.lock_held) {
            // The lock file needs its parent folder; own() stays absent for the check.
            fs::create_directories(tree.autodesk());
            auto held = util::try_lock_file(tree.autodesk() / ".zelvo-fusion-install.lock");
            ASSERT_TRUE(held);
            lock = std::move(*held);
        }
        auto output = run_tool(tree, c.arguments(tree), c.home_set);
        EXPECT_EQ(output.standard_output, c.out);
        EXPECT_EQ(output.standard_error, c.err);
        EXPECT_EQ(output.status.code, c.status);
        c.check(tree);
    }
}
