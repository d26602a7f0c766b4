/*
 * Checks how an application bundle is resolved to its executable and started independently of the
 * connector. The bundles are built in a temporary folder, with a shell script as the application.
 * The script writes its own process details to a record file, which the test waits for, reads back
 * by field name and compares with the connector's process. Failures are compared as complete
 * messages, so their wording is part of what is tested.
 */
#include "platform/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "runtime/block_on.hpp"
#include "support/temp_dir.hpp"

namespace platform = drevon_connector_core::platform;
namespace runtime = drevon_connector_core::runtime;
using drevon_connector_core::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing parent folders are created first. The temporary stream closes at the end of the
// statement, so the file is complete when the function returns.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// CFBundleName comes first with the value "Other", so a reader that took the first string in the
// file would return the wrong name. The value is inserted without escaping, which lets a case
// supply XML references itself.
std::string plist_with_executable(const std::string& value) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleName</key>\n\t<string>Other</string>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>" +
           value + "</string>\n</dict>\n</plist>\n";
}

// An executable script that records how it was started, then renames the
// record into place so the test never reads half of it.
void write_recording_app(const fs::path& executable, const fs::path& record) {
    // The record has one "name value" line per fact, the form that field() reads. $$ stays the
    // script's own pid inside $(...), so the /proc lookups describe the script and not a subshell.
    // Standard output is redirected into the record at that moment, so only stdin and stderr are
    // recorded by target.
    write_text(executable,
               "#!/bin/sh\n"
               "{ echo \"pid $$\"; echo \"cwd $(pwd)\"; "
               "echo \"stdin $(readlink /proc/$$/fd/0)\"; echo \"stderr $(readlink /proc/$$/fd/2)\"; "
               "echo \"stat $(cat /proc/$$/stat)\"; echo \"fds $(ls /proc/$$/fd | tr '\\n' ' ')\"; } > '" +
                   record.string() + ".tmp'\n"
                   "mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    // The script is executed directly, so it needs the execute permission that a newly written
    // file lacks.
    fs::permissions(executable, fs::perms::owner_all);
}

// Polls up to 6000 times with 10 ms pauses, about 60 seconds. The last check decides the result,
// so a file that appears during the final pause still counts.
bool eventually_exists(const fs::path& path) {
    for (int i = 0; i < 6000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(path);
}

// The name must be at the start of the line and be followed by a space: "cwd /" gives "/" for
// "cwd". A missing name gives an empty string.
std::string field(const std::string& record, const std::string& name) {
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
    }
    return {};
}

}  // namespace

TEST(PlatformLaunch, bundle_executable_name_comes_from_info_plist_or_the_bundle_name) {
    TempDir folder;
    struct Case {
        std::string bundle;
        std::optional<std::string> plist;
        std::string expected;  // empty: refused
    };
    // A missing or empty CFBundleExecutable falls back to the bundle name without ".app". XML
    // references are decoded: &#x20; becomes a space and &#233; becomes the UTF-8 bytes C3 A9.
    // Names that would leave the MacOS folder are refused, not shortened.
    std::vector<Case> cases = {
        {"KiCad.app", std::nullopt, "KiCad"},
        {"Blender.app", plist_with_executable("Blender Real"), "Blender Real"},
        {"Amp.app", plist_with_executable("A&amp;B&#x20;C&#233;"), "A&B C\xC3\xA9"},
        {"Other.app", "<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>", "Other"},
        {"Empty.app", plist_with_executable(""), "Empty"},
        {"Plain", std::nullopt, "Plain"},
        {"Escape.app", plist_with_executable("../../../bin/sh"), ""},
        {"Dots.app", plist_with_executable(".."), ""},
    };
    for (const auto& c : cases) {
        auto bundle = folder / c.bundle;
        fs::create_directories(bundle / "Contents");
        if (c.plist) write_text(bundle / "Contents" / "Info.plist", *c.plist);
        auto executable = platform::bundle_executable(bundle);
        if (c.expected.empty()) {
            ASSERT_FALSE(executable) << c.bundle;
            EXPECT_NE(executable.error().alternate().find("invalid CFBundleExecutable"), std::string::npos);
        } else {
            ASSERT_TRUE(executable) << c.bundle << ": " << executable.error().alternate();
            // No MacOS folder was created here, so the path is worked out without requiring the
            // executable to exist.
            EXPECT_EQ(*executable, bundle / "Contents" / "MacOS" / c.expected);
        }
    }
    // A trailing separator names the same bundle.
    EXPECT_EQ(*platform::bundle_executable((folder / "KiCad.app").string() + "/"),
              folder / "KiCad.app" / "Contents" / "MacOS" / "KiCad");
}

TEST(PlatformLaunch, opens_the_application_detached) {
    TempDir folder;
    auto bundle = folder / "Recorder.app";
    auto record = folder / "record";
    write_text(bundle / "Contents" / "Info.plist", plist_with_executable("Recorder Main"));
    write_recording_app(bundle / "Contents" / "MacOS" / "Recorder Main", record);

    // A descriptor the connector left inheritable must not reach the application.
    int leaked = ::dup2(STDERR_FILENO, 57);
    // dup2 leaves close-on-exec off on the new descriptor, so 57 would survive an exec unless the
    // launch code deals with it.
    ASSERT_EQ(leaked, 57);
    auto opened = runtime::block_on(platform::open_application(bundle));
    ::close(leaked);
    ASSERT_TRUE(opened) << opened.error().alternate();
    // A successful launch does not mean that the script has finished, so the record has to be
    // awaited.
    ASSERT_TRUE(eventually_exists(record));
    auto text = read_text(record);
    EXPECT_EQ(field(text, "cwd"), "/");
    EXPECT_EQ(field(text, "stdin"), "/dev/null");
    EXPECT_EQ(field(text, "stderr"), "/dev/null");
    // The names are separated by spaces, and the spaces in the pattern keep 157 or 570 from
    // matching. Descriptor 0 sorts first, so 57 would have a space in front of it.
    EXPECT_EQ(field(text, "fds").find(" 57 "), std::string::npos) << field(text, "fds");
    // /proc/<pid>/stat after the name: state, ppid, pgrp, session.
    std::istringstream stat(field(text, "stat").substr(field(text, "stat").rfind(')') + 2));
    // Parsing starts after the last ")" because the process name in parentheses may contain
    // spaces, as "Recorder Main" does, which would shift the fields.
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    stat >> state >> parent >> group >> session;
    EXPECT_NE(parent, ::getpid()) << "the application must not be a child of the connector";
    // With its own session and process group, the application does not get terminal signals such
    // as Ctrl+C that are sent to the connector's group.
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(group, ::getpgrp());
}

TEST(PlatformLaunch, failures_come_back_as_errors) {
    TempDir folder;
    auto not_executable = folder / "Plain.app";
    write_text(not_executable / "Contents" / "MacOS" / "Plain", "#!/bin/sh\n");
    // The file exists but has no execute permission, which separates "Permission denied" from the
    // missing-file case.
    fs::permissions(not_executable / "Contents" / "MacOS" / "Plain", fs::perms::owner_read | fs::perms::owner_write);
    auto escaping = folder / "Escape.app";
    write_text(escaping / "Contents" / "Info.plist", plist_with_executable("../x"));

    struct Case {
        fs::path bundle;
        std::string expected;
    };
    // The missing bundle still gets a name from its folder, "Missing", so it fails only at the
    // start. The escaping name is refused earlier, so its message has no "starting" part.
    std::vector<Case> cases = {
        {folder / "Missing.app", "opening " + (folder / "Missing.app").string() + ": starting " +
                                     (folder / "Missing.app" / "Contents" / "MacOS" / "Missing").string() +
                                     ": No such file or directory"},
        {not_executable, "opening " + not_executable.string() + ": starting " +
                             (not_executable / "Contents" / "MacOS" / "Plain").string() + ": Permission denied"},
        {escaping, "opening " + escaping.string() + ": invalid CFBundleExecutable \"../x\""},
    };
    for (const auto& c : cases) {
        auto opened = runtime::block_on(platform::open_application(c.bundle));
        ASSERT_FALSE(opened) << c.bundle;
        EXPECT_EQ(opened.error().alternate(), c.expected);
    }
}
