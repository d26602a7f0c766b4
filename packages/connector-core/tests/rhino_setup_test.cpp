/*
 * Runs the Rhino plug-in setup against a make-believe machine and checks answers, log lines, files
 * on disk and locks. The first group feeds plain text and paths to the parsing helpers. The later
 * ones drive state queries, installs, the connector entry point and the window commands through a
 * shell script that stands in for `yak`, and a folder of symlinks that stands in for the process
 * list. Tests steer these fakes by adding or removing files, then read back the recorded calls and
 * the settings file. When Rhino is open the startup record is written by a background task after
 * the install returns, so those tests poll for the effect.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "rhino_setup.hpp"
#include "rhino_setup/settings.hpp"
#include "runtime/block_on.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/text_files.hpp"
#include "util/file_lock.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
namespace runtime = drevon_connector_core::runtime;
namespace connectors = drevon_connector_core::connectors;
using LogCapture = drevon_connector_core::log::CaptureSink;
using namespace drevon_connector_core::rhino_setup;
using namespace std::chrono_literals;
using drevon_connector_core::testing::eventually;
using drevon_connector_core::testing::read_text;
using drevon_connector_core::testing::TempDir;
using drevon_connector_core::testing::write_text;
using runtime::Task;

namespace {

// The permissions replace whatever the new file had, giving 0744. The owner's execute bit is
// needed because the script is started directly as a program, with the shebang line choosing the
// shell.
void write_script(const fs::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Settings as they stand before the plug-in is registered: the registry node exists but has no
// plug-in below it. Tests that expect a successful registration start from this text, and those
// about a Rhino that was never started leave the settings file out.
constexpr std::string_view SETTINGS_WITH_REGISTRY = R"(<settings>
  <child key="PlugInRegistry">
    <entry key="CacheVersion">3</entry>
  </child>
</settings>
)";

// A machine with Rhino 8 as far as the setup can tell: a fake `yak` under the
// applications root, a fake process list, a home folder and a
// resource folder, all in one temporary folder. Files in `control` steer the
// fakes and record what they were asked.
struct FakeMachine {
    // Must stay the first member. The paths below are initialised from it in declaration order,
    // and being destroyed last it outlives them.
    TempDir dir;
    fs::path control = dir / "control";
    fs::path resources = dir / "resources";
    fs::path package_dir = dir / "packages";
    // Tests delete this file to get a machine without Rhino 8, so the path has to match what the
    // setup looks for under the applications root.
    fs::path yak = dir / "apps/Rhino 8.app/Contents/Resources/bin/yak";
    // The process list: Rhino's entry is there while it runs.
    fs::path proc = dir / "proc";
    // The number is just a folder name in the fake list; no process with that id needs to exist.
    fs::path rhino_process = proc / "4242";
    RhinoSetupConfig config;

    // Leaves a machine with Rhino 8 present and closed, but with no carried package, no
    // `control/list` and no settings file. Each test adds the pieces it needs.
    FakeMachine() {
        fs::create_directories(control);
        config.applications_root = dir / "apps";
        config.home = dir / "home";
        config.proc_root = proc;
        // This also creates the process folder. Without it the list could not be read until Rhino
        // was added, and an unreadable list counts as Rhino running, so no test could start with
        // Rhino closed.
        add_process(proc / "1", "/sbin/launchd");
        config.yak_install_limit = 10s;
        config.yak_list_limit = 10s;
        config.process_check_limit = 5s;
        config.process_reuse_within = 0s;  // Rhino opens and closes between checks
        // Short against the fixed sleeps in the tests: a 50 ms pause covers about five polls,
        // which is what makes "nothing happened" a meaningful check there.
        config.quit_poll = 10ms;
        config.quit_give_up = 10s;
        const std::string c = control.string();
        // `yak list` prints control/list; `yak install` records its folder and
        // arguments, then fails, hangs or succeeds as control/ says.
        write_script(yak, "echo \"$(pwd)|$*\" >> '" + c + "/yak.calls'\n"
                          "if [ \"$1\" = list ]; then cat '" + c + "/list' 2>/dev/null; exit 0; fi\n"
                          "if [ -e '" + c + "/install.hang' ]; then\n"
                          // Renamed into place, so whoever sees the file sees the whole id.
                          "  echo $$ > '" + c + "/yak.pid.tmp'; mv '" + c + "/yak.pid.tmp' '" + c + "/yak.pid'\n"
                          "  exec sleep 60\n"
                          "fi\n"
                          "if [ -e '" + c + "/install.fail' ]; then echo broken >&2; exit 3; fi\n"
                          "exit 0\n");
    }

    // The link target does not have to exist, since creating a symlink does not check it. Creating
    // one where `exe` already exists throws, so a folder can be filled only once unless it is
    // removed first.
    static void add_process(const fs::path& folder, const fs::path& executable) {
        fs::create_directories(folder);
        fs::create_symlink(executable, folder / "exe");
    }

    // Dereferences without a check, so call it only while `config.home` is set. The test that
    // resets the home folder guards its use for this reason.
    fs::path settings() const { return *settings_file(config); }
    // The entry is removed first in both cases, so asking for `true` twice does not fail on the
    // existing link.
    void set_rhino_running(bool running) {
        fs::remove_all(rhino_process);
        if (running) add_process(rhino_process, "/Applications/Rhino 8.app/Contents/MacOS/Rhinoceros");
    }
    void carry_package(std::string_view name) { write_text(resources / "rhino" / name, "package"); }
    // What `yak list` shows once the plug-in is installed, with its file on disk.
    void install_plugin_files(std::string_view version, bool with_package_dir = true) {
        // The file and the listing are two separate facts. With `with_package_dir` false the file
        // is still on disk, but the list no longer says where to look for it.
        write_text(package_dir / "rhinomcp" / version / "net8.0/rhinomcp.rhp", "plug-in");
        std::string list = "rhinomcp (" + std::string(version) + ")\n";
        if (with_package_dir) list += "Package directory: " + package_dir.string() + "\n";
        write_text(control / "list", list);
    }
    fs::path plugin_file(std::string_view version) const {
        return package_dir / "rhinomcp" / version / "net8.0/rhinomcp.rhp";
    }
    // One line per run of the tool, as working folder, a bar, then the arguments, in the order the
    // runs happened.
    std::string yak_calls() const { return read_text(control / "yak.calls"); }
};

}  // namespace

TEST(RhinoYak, list_output_is_read_for_the_plugin_line) {
    struct Case {
        std::string output;
        Listing listing;
    } cases[] = {
        {"RHINOMCP (2.1)\n", {true, "2.1"}},
        {"rhinomcp\n", {true, std::nullopt}},
        {"rhinomcp-extra (1.0)\n", {false, std::nullopt}},
        {"rhinomcp ( 1.2.3 ))\n", {true, "1.2.3"}},
        {"other (1.0)\n  rhinomcp (1.4.0)  \r\nrhinomcp (9.9)\n", {true, "1.4.0"}},
        {"rhinomcp(3.0)", {true, "3.0"}},
        {"rhinomcp ()\n", {true, std::nullopt}},
        // A version becomes a folder name: one that could leave its folder is no version.
        {"rhinomcp (../../etc)\n", {true, std::nullopt}},
        {"rhinomcp (1.0/x)\n", {true, std::nullopt}},
        {"rhinomcp (1.0\\x)\n", {true, std::nullopt}},
        {std::string("rhinomcp (1\0x)\n", 15), {true, std::nullopt}},
        {"rhinomcp (.)\n", {true, std::nullopt}},
        {"rhinomcp (..)\n", {true, std::nullopt}},
        {"", {false, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_installed(c.output), c.listing) << c.output;
}

// The first such line wins and its value is trimmed at both ends only, so the space inside `/p/q
// r` stays. An empty value differs from a missing line: the first gives an empty string, the
// second nothing. Unlike the plug-in name, the label is matched with its letter case.
TEST(RhinoYak, package_directory_line) {
    EXPECT_EQ(parse_package_dir("a\n  Package directory:  /p/q r \nPackage directory: /second\n"), "/p/q r");
    EXPECT_EQ(parse_package_dir("Package directory:\n"), "");
    EXPECT_EQ(parse_package_dir("package directory: /p\n"), std::nullopt);
    EXPECT_EQ(parse_package_dir("rhinomcp (1.0)\n"), std::nullopt);
}

// Parts are compared as numbers, so 1.10 is newer than 1.9, and missing parts count as zero, so
// 1.2.0 equals 1.2. When either side is unknown the plug-in counts as current, which avoids
// needless reinstalls. An installed version that cannot be read as numbers does not: `1.2-beta` is
// not current even against 1.1, nor is a part too large for 64 bits.
TEST(RhinoYak, versions_compare_as_dotted_numbers) {
    struct Case {
        std::optional<std::string> installed, bundled;
        bool current;
    } cases[] = {
        {"1.2.0", "1.2", true},    {"1.2", "1.2.1", false},  {std::nullopt, "1.0", true},
        {"1.0", std::nullopt, true}, {"1.10", "1.9", true},   {"1.9", "1.10", false},
        {"1.2-beta", "1.1", false},  {" +2 . 0", "2", true},  {"99999999999999999999", "1", false},
        {"2.0", "10.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_current(c.installed, c.bundled), c.current)
            << c.installed.value_or("-") << " vs " << c.bundled.value_or("-");
    }
}

TEST(RhinoYak, carried_package_and_its_version) {
    TempDir dir;
    EXPECT_EQ(bundled_package(dir.path()), std::nullopt);
    write_text(dir / "rhino/readme.txt", "");
    // A name that is nothing but `.yak` is not a package, so the folder still counts as carrying
    // none.
    write_text(dir / "rhino/.yak", "");
    EXPECT_EQ(bundled_package(dir.path()), std::nullopt);
    // Of several packages the greatest name in byte order is chosen. `0.9.0` beats `0.10.0`
    // because `9` sorts after `1`, even though 0.10.0 is the newer version.
    write_text(dir / "rhino/rhinomcp-0.10.0-x.yak", "");
    write_text(dir / "rhino/rhinomcp-0.9.0-x.yak", "");
    EXPECT_EQ(bundled_package(dir.path()), dir / "rhino/rhinomcp-0.9.0-x.yak") << "byte order, not version order";
    // This name would sort after the others, as `x` follows `r`, so it shows that the ending is
    // checked before the greatest name is picked.
    write_text(dir / "rhino/x.yak.bak", "");
    EXPECT_EQ(bundled_package(dir.path()), dir / "rhino/rhinomcp-0.9.0-x.yak");

    // The version is the text after `rhinomcp-` up to the next dash or the ending, so
    // `rhinomcp-2-a-b.yak` gives 2. The folder part is ignored, letter case matters, and an empty
    // version counts as none.
    struct Case {
        const char* name;
        std::optional<std::string> version;
    } cases[] = {
        {"rhinomcp-1.4.2-any.yak", "1.4.2"}, {"rhinomcp-1.4.2.yak", "1.4.2"}, {"RhinoMCP-1.0.yak", std::nullopt},
        {"rhinomcp--x.yak", std::nullopt},   {"rhinomcp.yak", std::nullopt},  {"/r/rhinomcp-2-a-b.yak", "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(version_from_filename(c.name), c.version) << c.name;
}

TEST(RhinoYak, install_runs_in_the_packages_folder_with_a_bare_name) {
    // The path is split so that the tool is run inside the package's folder and is given only the
    // file name as its argument.
    EXPECT_EQ(install_invocation("/res/rhino/rhinomcp-1.0.yak"),
              (std::pair<fs::path, std::string>{"/res/rhino", "rhinomcp-1.0.yak"}));
    // Refused are names with any white space, including the two-byte no-break space, names that
    // are not valid UTF-8, and a path without a folder to run in. The third literal is split in
    // two because the hex escape would otherwise swallow the `1` that follows it.
    for (const char* refused : {"/res/rhino/rhinomcp 1.0.yak", "/res/rhino/rhinomcp\t1.0.yak",
                                "/res/rhino/rhinomcp\xc2\xa0" "1.0.yak", "/res/rhino/\xff.yak", "rhinomcp.yak"}) {
        EXPECT_EQ(install_invocation(refused), std::nullopt) << refused;
    }
}

TEST(RhinoYak, installed_plugin_file_by_version_or_greatest_folder) {
    TempDir dir;
    EXPECT_EQ(installed_rhp_path(dir.path(), "1.0"), std::nullopt);
    write_text(dir / "rhinomcp/1.0/net8.0/rhinomcp.rhp", "");
    write_text(dir / "rhinomcp/2.0/net8.0/rhinomcp.rhp", "");
    // The greatest folder name, but without the plug-in file. Folders are candidates only if they
    // hold `rhinomcp.rhp`, so 2.0 is expected below.
    write_text(dir / "rhinomcp/3.0/net8.0/other.rhp", "");
    write_text(dir / "net8.0/rhinomcp.rhp", "");  // what ".." would reach
    EXPECT_EQ(installed_rhp_path(dir.path(), "1.0"), dir / "rhinomcp/1.0/net8.0/rhinomcp.rhp");
    EXPECT_EQ(installed_rhp_path(dir.path(), std::nullopt), dir / "rhinomcp/2.0/net8.0/rhinomcp.rhp");
    // A version that is not on disk falls back to the greatest folder instead of failing.
    EXPECT_EQ(installed_rhp_path(dir.path(), "9.9"), dir / "rhinomcp/2.0/net8.0/rhinomcp.rhp");
    // Joined as it is, `..` would lead from `rhinomcp/..` to the file directly under the package
    // folder. It is refused as a version and handled like an unknown one.
    EXPECT_EQ(installed_rhp_path(dir.path(), ".."), dir / "rhinomcp/2.0/net8.0/rhinomcp.rhp");
}

TEST(RhinoYak, run_yak_texts_for_failures) {
    FakeMachine machine;
    write_text(machine.control / "install.fail", "");
    // Captures the log for the rest of the test. The returned error is a short text for the user,
    // while the exit status and what the tool wrote to its error output go only to the log.
    LogCapture logs;
    auto failed = runtime::block_on(run_yak(machine.yak, {"install", "x.yak"}, std::nullopt, 10s));
    EXPECT_EQ(failed, std::unexpected(std::string("Rhino's package tool reported an error.")));
    EXPECT_TRUE(logs.contains("[rhino] yak install x.yak failed (")) << testing::PrintToString(logs.messages());
    EXPECT_TRUE(logs.contains("broken"));

    // A program that cannot be started gets a different text from one that ran and failed, so the
    // two can be told apart.
    auto missing = runtime::block_on(run_yak(machine.dir / "no-yak", {"list"}, std::nullopt, 10s));
    EXPECT_EQ(missing, std::unexpected(std::string("Couldn't run Rhino's package tool.")));
    EXPECT_TRUE(logs.contains("[rhino] could not run "));

    // The lone 0xFF byte is not valid UTF-8. It comes back as the replacement character, EF BF BD,
    // and the lines around it survive.
    write_text(machine.control / "list", "rhinomcp (1.0)\n\xff\n");
    auto listed = runtime::block_on(run_yak(machine.yak, {"list"}, std::nullopt, 10s));
    EXPECT_EQ(listed, "rhinomcp (1.0)\n\xef\xbf\xbd\n");
}

// Only the executable's file name decides, and it must be exactly `Rhinoceros`: another letter
// case or a longer name does not count.
TEST(RhinoState, rhino_counts_as_running_unless_the_process_list_says_none) {
    struct Case {
        const char* name;
        std::optional<std::string> executable;  // none: only the machine's own process
        bool running;
    } cases[] = {
        {"no match", std::nullopt, false},
        {"Rhino", "/Applications/Rhino 8.app/Contents/MacOS/Rhinoceros", true},
        {"another letter case", "/opt/rhinoceros", false},
        {"a longer name", "/opt/Rhinoceros Helper", false},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        if (c.executable) FakeMachine::add_process(machine.proc / "77", *c.executable);
        EXPECT_EQ(runtime::block_on(rhino_running(machine.config)), c.running) << c.name;
    }
    // A list that cannot be read: Rhino counts as running.
    FakeMachine machine;
    // When in doubt the answer is "running", since the settings file is written only while Rhino
    // is closed.
    fs::remove_all(machine.proc);
    EXPECT_TRUE(runtime::block_on(rhino_running(machine.config)));
}

TEST(RhinoState, without_rhino_8_only_the_bundle_and_the_running_check_count) {
    FakeMachine machine;
    fs::remove(machine.yak);
    machine.carry_package("rhinomcp-1.2.0-any.yak");
    // Settings that hold the entry do not make a missing Rhino registered.
    write_text(machine.settings(), R"(<child key="f0b5b632-cc3c-43e7-bc88-da29c47b98bc">
  <entry key="LoadMode">1</entry>
</child>
)");
    const RhinoSetup setup = runtime::block_on(get_rhino_setup(machine.resources, machine.config));
    // The fields are Rhino installed, plug-in installed, plug-in version, bundled version, Rhino
    // running and startup registered. The JSON leaves out a version that is unknown instead of
    // writing null.
    EXPECT_EQ(setup, (RhinoSetup{false, false, std::nullopt, "1.2.0", false, false}));
    EXPECT_EQ(to_json(setup).dump(),
              R"({"rhino_installed":false,"plugin_installed":false,"bundled_version":"1.2.0","rhino_running":false,)"
              R"("startup_registered":false})");
    // With no `yak` found, nothing is asked of it, so the plug-in fields are filled in without a
    // listing.
    EXPECT_FALSE(fs::exists(machine.control / "yak.calls"));
}

TEST(RhinoState, an_unregistered_plugin_is_registered_only_while_rhino_is_closed) {
    for (const bool running : {true, false}) {
        FakeMachine machine;
        machine.install_plugin_files("1.2.0");
        write_text(machine.settings(), SETTINGS_WITH_REGISTRY);
        machine.set_rhino_running(running);
        // Asking for the state is not read-only: with Rhino closed this call writes the missing
        // startup record and reports it as registered in the same answer. With Rhino running it
        // leaves the file alone and reports false.
        const RhinoSetup setup = runtime::block_on(get_rhino_setup(machine.resources, machine.config));
        EXPECT_EQ(setup, (RhinoSetup{true, true, "1.2.0", std::nullopt, running, !running})) << running;
        EXPECT_EQ(read_startup_registered(machine.config), !running) << running;
        EXPECT_EQ(to_json(setup).dump(),
                  std::string(R"({"rhino_installed":true,"plugin_installed":true,"plugin_version":"1.2.0",)") +
                      R"("rhino_running":)" + (running ? "true" : "false") + R"(,"startup_registered":)" +
                      (running ? "false" : "true") + "}");
    }
}

TEST(RhinoState, a_failing_list_reads_as_nothing_installed) {
    FakeMachine machine;
    // Replaces the usual script with one that fails for every command. The query still gives a
    // full answer instead of an error.
    write_script(machine.yak, "exit 1\n");
    const RhinoSetup setup = runtime::block_on(get_rhino_setup(machine.resources, machine.config));
    EXPECT_EQ(setup, (RhinoSetup{true, false, std::nullopt, std::nullopt, false, false}));
}

namespace {

struct InstallRun {
    std::expected<RhinoInstallOutcome, std::string> result;
    int callbacks = 0;
};

// Blocks until the install itself is over and then takes the count, so a callback made later by a
// background task is not seen here. The counter is shared because the callback may be kept beyond
// this function.
InstallRun install(const FakeMachine& machine) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto result = runtime::block_on(install_rhino_plugin(machine.resources, [calls] { ++*calls; }, machine.config));
    return {std::move(result), calls->load()};
}

}  // namespace

TEST(RhinoInstall, installs_in_the_packages_folder_and_registers_at_once) {
    FakeMachine machine;
    machine.carry_package("rhinomcp-1.2.0-any.yak");
    // The fake `yak install` puts nothing on disk, so what a real install would leave behind has
    // to be there beforehand.
    machine.install_plugin_files("1.2.0");
    write_text(machine.settings(), SETTINGS_WITH_REGISTRY);
    LogCapture logs;

    const InstallRun run = install(machine);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, (RhinoInstallOutcome{"1.2.0", StartupRegistration::registered}));
    EXPECT_EQ(to_json(*run.result).dump(), R"({"version":"1.2.0","startup":"registered"})");
    // The callback reports a record written later. Here the outcome already says `registered`, so
    // there is nothing more to announce.
    EXPECT_EQ(run.callbacks, 0);
    // The install runs in the package's folder with a bare name. The listing that follows, used to
    // find the version and the file, runs in the test's own working folder.
    EXPECT_EQ(machine.yak_calls(), (machine.resources / "rhino").string() + "|install rhinomcp-1.2.0-any.yak\n" +
                                       fs::current_path().string() + "|list\n");
    EXPECT_NE(read_text(machine.settings()).find(machine.plugin_file("1.2.0").string()), std::string::npos);
    EXPECT_TRUE(logs.contains("[rhino] installed " + (machine.resources / "rhino/rhinomcp-1.2.0-any.yak").string()));
}

// Failing to register does not fail the install: each case still yields an outcome, marked
// `unavailable`, and the reason is found only in the log. In the first two the plug-in file is not
// found; in the last it is, and reading the settings file is what fails.
TEST(RhinoInstall, outcomes_when_registration_cannot_happen) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&)> arrange;
        StartupRegistration startup;
        std::string log;
    } cases[] = {
        {"no package directory line",
         [](FakeMachine& m) {
             m.install_plugin_files("1.2.0", false);
             write_text(m.settings(), SETTINGS_WITH_REGISTRY);
         },
         StartupRegistration::unavailable, "[rhino] installed plug-in not found under Rhino's package directory"},
        {"no plug-in file", [](FakeMachine& m) { write_text(m.control / "list", "Package directory: /nowhere\n"); },
         StartupRegistration::unavailable, "[rhino] installed plug-in not found under Rhino's package directory"},
        {"no settings file (Rhino never started)", [](FakeMachine& m) { m.install_plugin_files("1.2.0"); },
         StartupRegistration::unavailable, "[rhino] startup record: couldn't read Rhino's settings file: "},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        machine.carry_package("rhinomcp-1.2.0.yak");
        c.arrange(machine);
        LogCapture logs;
        const InstallRun run = install(machine);
        ASSERT_TRUE(run.result.has_value()) << c.name << ": " << run.result.error();
        EXPECT_EQ(run.result->startup, c.startup) << c.name;
        EXPECT_TRUE(logs.contains(c.log)) << c.name << ": " << testing::PrintToString(logs.messages());
    }
}

TEST(RhinoInstall, failures_give_their_texts_and_free_the_locks) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&)> arrange;
        std::string error;
        bool yak_ran;
    } cases[] = {
        {"no Rhino 8", [](FakeMachine& m) { fs::remove(m.yak); }, std::string(RHINO_MISSING), false},
        {"no carried package", [](FakeMachine& m) { fs::remove_all(m.resources); }, std::string(NO_PLUGIN_IN_BUILD),
         false},
        {"a package name with a space",
         [](FakeMachine& m) {
             // The good package added by the loop has to go first. A space sorts before a dash, so
             // `rhinomcp-1.0.yak` would be the greater name and be chosen over the one under test.
             fs::remove_all(m.resources);
             m.carry_package("rhinomcp 1.0.yak");
         },
         std::string(NO_PLUGIN_IN_BUILD), false},
        {"the package tool fails", [](FakeMachine& m) { write_text(m.control / "install.fail", ""); },
         "Couldn't install the plug-in. Quit Rhino and try again.", true},
        {"no home folder", [](FakeMachine& m) { m.config.home.reset(); }, "Rhino's settings location is unknown.",
         false},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        machine.carry_package("rhinomcp-1.0.yak");
        c.arrange(machine);
        const InstallRun run = install(machine);
        EXPECT_EQ(run.result, std::unexpected(c.error)) << c.name;
        // Tells failures found up front from those of the tool itself: a missing Rhino, package or
        // home folder must be noticed before `yak` is started.
        EXPECT_EQ(fs::exists(machine.control / "yak.calls"), c.yak_ran) << c.name;
        // Without a home folder there is no settings path, and so no lock file to look for.
        if (machine.config.home) {
            // The lock file (and Rhino's settings folder) were made, and are free again.
            const fs::path lock_file = machine.settings().parent_path() / ".zelvo-install.lock";
            EXPECT_TRUE(fs::is_regular_file(lock_file)) << c.name;
            EXPECT_TRUE(drevon_connector_core::util::try_lock_file(lock_file).has_value()) << c.name;
        }
        // This lock takes no machine or path and is shared by the whole process. One left held
        // would make the cases and tests after it report a busy setup.
        EXPECT_TRUE(install_lock().try_lock().has_value()) << c.name;
    }
}

TEST(RhinoInstall, another_holder_of_the_install_lock_file_is_refused_before_yak_runs) {
    FakeMachine machine;
    machine.carry_package("rhinomcp-1.0.yak");
    // Normally the installer makes this folder. It does not exist yet, and the lock file needs it.
    fs::create_directories(machine.settings().parent_path());
    // `other` has to stay in scope until the install has returned, as it stands for a second
    // installer holding the file. The refusal applies even though the holder is in the same
    // process.
    auto other = drevon_connector_core::util::try_lock_file(machine.settings().parent_path() / ".zelvo-install.lock");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(install(machine).result, std::unexpected(std::string(SETUP_BUSY)));
    EXPECT_FALSE(fs::exists(machine.control / "yak.calls"));
}

TEST(RhinoInstall, with_rhino_running_the_record_is_written_once_it_quits) {
    FakeMachine machine;
    machine.carry_package("rhinomcp-1.2.0.yak");
    machine.install_plugin_files("1.2.0");
    write_text(machine.settings(), SETTINGS_WITH_REGISTRY);
    machine.set_rhino_running(true);
    LogCapture logs;
    auto calls = std::make_shared<std::atomic<int>>(0);

    // The steps share one task because `install` above would return before the quit could be
    // played out. The lambda captures by reference, which works because `block_on` returns only
    // once the coroutine has finished, so the lambda and the locals are still alive.
    runtime::block_on([&]() -> Task<void> {
        auto installing = install_rhino_plugin(machine.resources, [calls] { ++*calls; }, machine.config);
        auto outcome = co_await std::move(installing);
        CO_ASSERT(outcome.has_value());
        EXPECT_EQ(outcome->startup, StartupRegistration::after_quit);
        // The install is over: its locks are free while the background task waits.
        EXPECT_TRUE(install_lock().try_lock().has_value());
        // Enough for several polls, so a task that ignored the running Rhino would have written by
        // now.
        co_await runtime::sleep_for(50ms);
        EXPECT_EQ(calls->load(), 0);
        EXPECT_FALSE(read_startup_registered(machine.config)) << "written while Rhino runs";

        machine.set_rhino_running(false);
        auto called = eventually([&] { return calls->load() == 1; });
        EXPECT_TRUE(co_await std::move(called));
        // Leaves time for a second callback, which the exact count after the block would catch.
        co_await runtime::sleep_for(50ms);
    }());
    EXPECT_EQ(calls->load(), 1);
    EXPECT_TRUE(read_startup_registered(machine.config));
    EXPECT_TRUE(logs.contains("[rhino] startup record written after Rhino quit"));
}

TEST(RhinoInstall, a_late_waiter_finds_the_record_present_and_still_reports) {
    FakeMachine machine;
    machine.install_plugin_files("1.2.0");
    write_text(machine.settings(), SETTINGS_WITH_REGISTRY);
    // Puts the record in place beforehand; `true` says that this call wrote it.
    ASSERT_TRUE(write_startup_record(machine.plugin_file("1.2.0"), machine.config).value());
    LogCapture logs;
    auto calls = std::make_shared<std::atomic<int>>(0);
    runtime::block_on([&]() -> Task<void> {
        auto executor = co_await runtime::current_executor();
        // Returns without a result and does its work on the given executor, so the callback is the
        // only signal to wait for. It comes even though there was nothing left to write, so a
        // caller waiting to refresh is not left hanging.
        ensure_startup_record(executor, machine.plugin_file("1.2.0"), [calls] { ++*calls; }, machine.config);
        auto called = eventually([&] { return calls->load() == 1; });
        EXPECT_TRUE(co_await std::move(called));
    }());
    EXPECT_TRUE(logs.contains("[rhino] startup record already present"));
}

TEST(RhinoInstall, the_wait_for_rhino_to_quit_gives_up) {
    FakeMachine machine;
    machine.install_plugin_files("1.2.0");
    write_text(machine.settings(), SETTINGS_WITH_REGISTRY);
    machine.set_rhino_running(true);
    // Replaces the 10 s set by the machine so that the wait ends within the test while Rhino stays
    // open.
    machine.config.quit_give_up = 100ms;
    LogCapture logs;
    auto calls = std::make_shared<std::atomic<int>>(0);
    runtime::block_on([&]() -> Task<void> {
        auto executor = co_await runtime::current_executor();
        ensure_startup_record(executor, machine.plugin_file("1.2.0"), [calls] { ++*calls; }, machine.config);
        auto gave_up = eventually([&] { return logs.contains("[rhino] gave up waiting for Rhino to quit"); });
        EXPECT_TRUE(co_await std::move(gave_up));
        // Rhino quitting now changes nothing: the task has ended.
        machine.set_rhino_running(false);
        // About ten poll intervals. A task still watching would notice the quit, write the record
        // and call back, and the two checks below would fail.
        co_await runtime::sleep_for(100ms);
    }());
    EXPECT_EQ(calls->load(), 0);
    EXPECT_FALSE(read_startup_registered(machine.config));
}

namespace {

// Signal 0 delivers nothing and only tests whether the id exists. A killed child that has not been
// reaped still exists, so true means it has been collected too. The script notes its id and then
// uses `exec`, so the id is that of the sleeping process. The check for empty text keeps `stoi`
// from throwing.
bool process_gone(const FakeMachine& machine) {
    const std::string pid = read_text(machine.control / "yak.pid");
    return !pid.empty() && ::kill(std::stoi(pid), 0) != 0;
}

}  // namespace

TEST(RhinoInstall, a_hung_package_tool_is_killed_at_its_limit_and_frees_the_locks) {
    FakeMachine machine;
    machine.carry_package("rhinomcp-1.0.yak");
    write_text(machine.control / "install.hang", "");
    // Far below the 60 s the script sleeps, so only the limit can end the run. The caller gets the
    // same text as for a tool that reports an error.
    machine.config.yak_install_limit = 200ms;
    EXPECT_EQ(install(machine).result,
              std::unexpected(std::string("Couldn't install the plug-in. Quit Rhino and try again.")));
    // On a slow machine the tool may have been killed before it noted its id.
    if (fs::exists(machine.control / "yak.pid")) {
        EXPECT_TRUE(process_gone(machine));
    }
    EXPECT_TRUE(install_lock().try_lock().has_value());
    EXPECT_TRUE(setup_lock(INSTALL_LOCK_FILE, machine.config).has_value());
}

TEST(RhinoInstall, an_abandoned_install_kills_the_package_tool_and_frees_the_locks) {
    FakeMachine machine;
    machine.carry_package("rhinomcp-1.0.yak");
    write_text(machine.control / "install.hang", "");
    runtime::block_on([&]() -> Task<void> {
        auto executor = co_await runtime::current_executor();
        auto task = runtime::spawn(executor, install_rhino_plugin(machine.resources, {}, machine.config));
        // The abort must land while the tool runs. Any earlier, no id would have been written and
        // the check for a dead process could never succeed.
        auto started = eventually([&] { return fs::exists(machine.control / "yak.pid"); }, 30s);
        CO_ASSERT(co_await std::move(started));
        // The caller stops waiting while the tool runs.
        task.abort();
        // An aborted task joins without a value. The tool's end is polled for separately, since
        // the process may take a moment longer to disappear.
        auto joined = co_await task.join();
        EXPECT_FALSE(joined.has_value()) << "the install should have been cut short";
        auto killed = eventually([&] { return process_gone(machine); });
        EXPECT_TRUE(co_await std::move(killed));
    }());
    EXPECT_TRUE(install_lock().try_lock().has_value());
    EXPECT_TRUE(setup_lock(INSTALL_LOCK_FILE, machine.config).has_value());
}

namespace {

struct ConnectorRun {
    connectors::Result<std::optional<std::string>> result;
    int refreshes = 0;
};

// Like `install`, but through the connector entry point, which first looks at the state and may
// decide that no install is needed. The callback travels inside the context as a shared function.
ConnectorRun connector_run(const FakeMachine& machine) {
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    connectors::InstallContext context{machine.resources,
                                       std::make_shared<const std::function<void()>>([refreshes] { ++*refreshes; })};
    auto result = runtime::block_on(connector_install(context, machine.config));
    return {std::move(result), refreshes->load()};
}

}  // namespace

// The note is the only thing the user sees, and none means finished. A current plug-in is not
// reinstalled. It earns a note when Rhino is running and the record is missing; the third case has
// no settings file either, yet gives no note because Rhino is closed. After an install the note
// follows the startup outcome.
TEST(RhinoConnectorInstall, notes_follow_the_state_and_the_outcome) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&)> arrange;
        std::optional<std::string> note;
        bool installs;
    } cases[] = {
        {"current and registered: nothing to do",
         [](FakeMachine& m) {
             m.install_plugin_files("1.2.0");
             write_text(m.settings(), SETTINGS_WITH_REGISTRY);
             // Inside a lambda a failed assertion leaves only the lambda, and the loop goes on
             // with the case.
             ASSERT_TRUE(write_startup_record(m.plugin_file("1.2.0"), m.config).has_value());
             m.set_rhino_running(true);
         },
         std::nullopt, false},
        {"current, unregistered, Rhino running: nothing written",
         [](FakeMachine& m) {
             m.install_plugin_files("1.2.0");
             write_text(m.settings(), SETTINGS_WITH_REGISTRY);
             m.set_rhino_running(true);
         },
         "Quit and reopen Rhino to finish setup.", false},
        {"listed without a version counts as current",
         [](FakeMachine& m) { write_text(m.control / "list", "rhinomcp\n"); }, std::nullopt, false},
        {"not installed, Rhino closed: registered",
         [](FakeMachine& m) {
             // The file is on disk but the list names only the folder, so the plug-in counts as
             // not installed. After the install the same folder line leads to the file and
             // registration succeeds.
             write_text(m.package_dir / "rhinomcp/1.2.0/net8.0/rhinomcp.rhp", "plug-in");
             write_text(m.control / "list", "Package directory: " + m.package_dir.string() + "\n");
             write_text(m.settings(), SETTINGS_WITH_REGISTRY);
         },
         std::nullopt, true},
        {"outdated, Rhino running: after quit",
         [](FakeMachine& m) {
             m.install_plugin_files("1.1.0");
             write_text(m.settings(), SETTINGS_WITH_REGISTRY);
             m.set_rhino_running(true);
         },
         "Quit and reopen Rhino to finish setup.", true},
        {"outdated, Rhino never started: unavailable",
         [](FakeMachine& m) { m.install_plugin_files("1.1.0"); }, "Open Rhino once, then quit it, to finish setup.",
         true},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        machine.carry_package("rhinomcp-1.2.0.yak");
        c.arrange(machine);
        const ConnectorRun run = connector_run(machine);
        ASSERT_TRUE(run.result.has_value()) << c.name << ": " << run.result.error().message;
        EXPECT_EQ(*run.result, c.note) << c.name;
        const std::string calls = fs::exists(machine.control / "yak.calls") ? machine.yak_calls() : "";
        // The bar and the trailing space pin the match to the command itself, so a folder name
        // containing "install" cannot match.
        EXPECT_EQ(calls.find("|install ") != std::string::npos, c.installs) << c.name << ": " << calls;
    }
}

TEST(RhinoConnectorInstall, rhino_closing_during_the_install_asks_for_a_restart) {
    FakeMachine machine;
    machine.carry_package("rhinomcp-1.2.0.yak");
    machine.install_plugin_files("1.1.0");
    write_text(machine.settings(), SETTINGS_WITH_REGISTRY);
    machine.set_rhino_running(true);
    // Rhino quits while the package tool installs.
    const std::string c = machine.control.string();
    // The entry disappears during `install`, so the check before it sees Rhino running and the one
    // after it sees Rhino closed. This relies on `process_reuse_within` being zero: a reused first
    // answer would hide the change. The record is then written at once, but as Rhino was open at
    // the start, the note asks for a restart.
    write_script(machine.yak, "echo \"$(pwd)|$*\" >> '" + c + "/yak.calls'\n"
                              "if [ \"$1\" = install ]; then rm -rf '" + machine.rhino_process.string() + "'; fi\n"
                              "if [ \"$1\" = list ]; then cat '" + c + "/list'; fi\n");
    const ConnectorRun run = connector_run(machine);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message;
    EXPECT_EQ(*run.result, "Restart Rhino to load the plug-in.");
    EXPECT_TRUE(read_startup_registered(machine.config));
}

TEST(RhinoConnectorInstall, errors_are_generic_failures_with_the_texts) {
    FakeMachine machine;
    // This machine carries no package either, so the expected text also shows that a missing Rhino
    // is reported before a missing package.
    fs::remove(machine.yak);
    EXPECT_EQ(connector_run(machine).result,
              std::unexpected(connectors::ConnectorError::make(-32000, std::string(RHINO_MISSING))));
    FakeMachine unbundled;
    EXPECT_EQ(connector_run(unbundled).result,
              std::unexpected(connectors::ConnectorError::make(-32000, std::string(NO_PLUGIN_IN_BUILD))));
}

TEST(RhinoWindow, commands_use_the_shells_resource_folder_and_notifier) {
    FakeMachine machine;
    machine.carry_package("rhinomcp-1.2.0.yak");
    machine.install_plugin_files("1.2.0");
    write_text(machine.settings(), SETTINGS_WITH_REGISTRY);
    machine.set_rhino_running(true);
    auto notified = std::make_shared<std::atomic<int>>(0);
    // The first function captures the machine by reference, so the shell must not be used after
    // the machine is gone.
    ShellServices shell{[&] { return std::optional<fs::path>(machine.resources); }, [notified] { ++*notified; }};

    const RhinoSetup state = runtime::block_on(window_get_rhino_setup(shell, machine.config));
    EXPECT_EQ(state.bundled_version, "1.2.0");

    runtime::block_on([&]() -> Task<void> {
        // Version 1.2.0 is both installed and carried, a state in which the connector would skip
        // the install. The window command runs it all the same.
        auto installing = window_install_rhino_plugin(shell, machine.config);
        auto outcome = co_await std::move(installing);
        CO_ASSERT(outcome.has_value());
        EXPECT_EQ(outcome->startup, StartupRegistration::after_quit);
        machine.set_rhino_running(false);
        auto called = eventually([&] { return notified->load() == 1; });
        EXPECT_TRUE(co_await std::move(called));
    }());
    EXPECT_NE(machine.yak_calls().find("|install "), std::string::npos) << "the window always reinstalls";

    // A build without resources: no bundled version, and the install fails before any lock.
    ShellServices bare{[] { return std::optional<fs::path>(); }, {}};
    EXPECT_EQ(runtime::block_on(window_get_rhino_setup(bare, machine.config)).bundled_version, std::nullopt);
    // Keeps the lock held during the call below. If the install tried the lock before looking for
    // resources, the answer would be the busy text instead of the missing plug-in.
    auto held = install_lock().try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(runtime::block_on(window_install_rhino_plugin(bare, machine.config)),
              std::unexpected(std::string(NO_PLUGIN_IN_BUILD)));
}
