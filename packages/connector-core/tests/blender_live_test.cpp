// The Blender add-on in the real Blender: installed by the connector into a
// temporary user folder, Blender started under Xvfb (its timers do not run in
// background mode), and the add-on reached through the connector's own link.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "connectors/script.hpp"
#include "runtime/block_on.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/read_file.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr auto STARTUP_LIMIT = 90s;  // Blender under a software renderer on a loaded machine
constexpr auto SHUTDOWN_LIMIT = 60s;  // a hang catcher: Blender quits in seconds

// Walks PATH one colon-separated entry at a time and returns the first place where the program can
// be executed, or nothing when PATH is unset or no entry has it.
std::optional<fs::path> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string folders = path;
    // The bound is inclusive so that an empty last entry is still tried. With "/usr/bin:" the
    // second pass starts at 9, the length of the text, and yields an empty folder, which makes the
    // candidate relative to the current directory.
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        fs::path candidate = fs::path(folders.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Runs a program with extra environment variables; the caller waits for it.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment,
            const fs::path& output) {
    // The extra variables go in first, and an inherited variable of the same name is left out
    // below, so an override such as HOME does not appear twice with two values.
    std::vector<std::string> environment = extra_environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        // The name is compared together with its equals sign, so an extra "HOMEPAGE=x" does not
        // displace an inherited HOME.
        for (const auto& extra : extra_environment) replaced = replaced || extra.starts_with(name + "=");
        if (!replaced) environment.push_back(variable);
    }
    // Both lists hold pointers into the strings of arguments and environment. Neither vector may
    // change from here until the spawn call has returned, because a reallocation would leave the
    // pointers dangling. The closing null pointers mark the ends, as exec expects.
    std::vector<char*> argv, envp;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of standard output: the actions run in the order they were added,
    // and this one makes standard error a copy of the descriptor opened just before. Both streams
    // so end up in one file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Default signal handling in the child: an ignored SIGPIPE would survive exec.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Reports failure through its return value, not errno. The pid is meaningful only when that
    // value is 0, hence the -1 for callers below.
    int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Every process below `root`, from /proc.
std::set<pid_t> descendants(pid_t root) {
    // Maps a parent to its children. /proc gives only the parent of a process, so the whole table
    // is read first and then walked downwards from the root.
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing of the folder and this read; it is then left out.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself contain spaces or a closing
        // parenthesis, so the fields are counted from the last one. In "12 (a) b) S 7" the text
        // after it gives state S and parent 7.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        children.emplace(parent, std::stoi(name));
    }
    // The root is not part of the result; callers deal with it separately. A process is queued
    // only when it is newly inserted, so none is expanded twice.
    std::set<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        pid_t current = pending.back();
        pending.pop_back();
        auto [first, last] = children.equal_range(current);
        for (auto it = first; it != last; ++it)
            if (found.insert(it->second).second) pending.push_back(it->second);
    }
    return found;
}

// A process that has ended but was not yet waited for still has its /proc entry, with state Z, and
// counts as dead here. An entry that cannot be read counts as dead too.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// "3.4" from "Blender 3.4.1".
std::optional<std::string> blender_version(const fs::path& scratch) {
    // The exit status is not looked at: what decides is whether the output names a version. The
    // wait must come before the read, or the file could still be empty.
    fs::path output = scratch / "version.txt";
    pid_t pid = spawn({"blender", "--version"}, {}, output);
    if (pid < 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::smatch match;
    std::string text = util::read_whole_file(output).value_or("");
    static const std::regex VERSION(R"(Blender (\d+\.\d+))");
    if (!std::regex_search(text, match, VERSION)) return std::nullopt;
    return match[1].str();
}

// Takes the text of the first item only and gives an empty string when there is no item or the
// item has no text, as with an image. That makes it usable in failure messages for whatever came
// back.
std::string text_of(const ToolResult& result) {
    return result.content.empty() ? "" : result.content.front().value("text", "");
}

// Keeps one Blender process and one connector for the whole suite in static members. Suite setup
// either fills them, records a reason to skip, or fails; SetUp turns that outcome into a skip or a
// failure of the test.
class BlenderLive : public ::testing::Test {
protected:
    // What the machine lacks (programs, a version, a free port) becomes a skip reason, while a
    // failing install or start is a test failure. The order matters: the version is needed for the
    // folder, and the add-on must be in place before Blender starts.
    static void SetUpTestSuite() {
        if (!on_path("blender") || !on_path("xvfb-run")) {
            skip_reason_ = "Blender or xvfb-run is not installed (scripts/install-deps.sh --tests installs both)";
            return;
        }
        scratch_ = std::make_unique<TempDir>();
        auto version = blender_version(scratch_->path());
        if (!version) {
            skip_reason_ = "blender --version did not name a version; see " + (scratch_->path() / "version.txt").string();
            return;
        }
        fs::path home = scratch_->path() / "home";
        fs::path config_home = home / ".config";
        // This folder tree is used from two sides: as the connector's plugin root below, and by
        // the started Blender through XDG_CONFIG_HOME. The two must keep naming the same place, or
        // the add-on lands where Blender does not look.
        fs::create_directories(config_home / "blender" / *version);
        // Asked before Blender is launched, because afterwards another program holding the port
        // could not be told apart from the add-on.
        if (runtime::block_on(io_, plugin_link::accepts(blender::PLUGIN.port))) {
            skip_reason_ = "port 1998 is already taken, so the add-on could not listen";
            return;
        }

        ScriptConfig config;
        // Blender answers from its timers, which a loaded machine delays by
        // seconds: the link's limits only catch a hang here.
        config.link.connect_timeout = 60s;
        config.link.hello_timeout = 60s;
        config.link.request_timeout = 120s;
        config.probe_timeout = 10s;
        config.token_folder = home / "Library" / "Application Support" / "Zelvo";
        config.plugin_root = config_home / "blender";
        // Reports no installed applications, so what is installed on the test machine does not
        // enter through discovery.
        config.discover = []() -> runtime::Task<installations::InstalledApplications> {
            co_return installations::InstalledApplications{};
        };
        connector_ = std::make_unique<ScriptConnector>(blender::PLUGIN, config);
        auto installed = runtime::block_on(io_, connector_->install({}));
        ASSERT_TRUE(installed.has_value());
        ASSERT_EQ(runtime::block_on(io_, connector_->installation({})), InstallState::installed);

        // The shell's pid file names Blender itself, so the test can end it by its own id.
        fs::path pid_file = scratch_->path() / "blender.pid";
        // With sh -c, the argument after the script becomes $0, so the script writes its pid to
        // pid_file without any quoting of the path. The exec then replaces the shell by Blender
        // under the same pid. The launcher's own pid belongs to xvfb-run.
        launcher_ = spawn({"xvfb-run", "-a", "-s", "-screen 0 800x600x24", "sh", "-c",
                           "echo $$ > \"$0\"; exec blender", pid_file.string()},
                          {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config_home.string()},
                          scratch_->path() / "blender.log");
        ASSERT_GT(launcher_, 0);
        auto deadline = std::chrono::steady_clock::now() + STARTUP_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            // A missing or still empty file reads as 0, so the pid is tried again on the next pass
            // until it is positive.
            if (blender_ <= 0) blender_ = std::atoi(util::read_whole_file(pid_file).value_or("0").c_str());
            if (runtime::block_on(io_, connector_->check_host()).has_value()) return;
            // Notices an early end at once instead of waiting out the limit. This wait also reaps
            // the process, so the pid is set to 0 and teardown neither signals nor waits for a
            // number that is no longer ours.
            if (::waitpid(launcher_, nullptr, WNOHANG) == launcher_) {
                launcher_ = 0;
                FAIL() << "Blender ended before the add-on listened; see " << (scratch_->path() / "blender.log");
            }
            std::this_thread::sleep_for(200ms);
        }
        FAIL() << "the add-on did not listen within " << STARTUP_LIMIT.count() << " s";
    }

    static void TearDownTestSuite() {
        // The connector goes first, so it is not left attached to a Blender that is being ended.
        connector_.reset();
        if (launcher_ > 0) {
            // Recorded before anything is signalled: once a parent dies its children move to
            // another parent and can no longer be found below the launcher.
            std::set<pid_t> started = descendants(launcher_);
            // The signal goes to Blender and not to xvfb-run, which then sees its command end and
            // can shut down its X server itself.
            if (blender_ > 0) ::kill(blender_, SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_LIMIT;
            while (::waitpid(launcher_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            // After a successful wait the launcher has been reaped and its /proc entry is gone, so
            // this branch is for the case where the deadline passed.
            if (alive(launcher_)) {
                ADD_FAILURE() << "xvfb-run did not end after Blender was told to quit";
                for (pid_t pid : descendants(launcher_)) ::kill(pid, SIGKILL);
                ::kill(launcher_, SIGKILL);
                ::waitpid(launcher_, nullptr, 0);
            }
            // xvfb-run kills its X server on the way out without waiting for it.
            auto grace = std::chrono::steady_clock::now() + SHUTDOWN_LIMIT;
            auto survivors = [&] {
                std::vector<pid_t> left;
                for (pid_t pid : started)
                    if (alive(pid)) left.push_back(pid);
                return left;
            };
            while (!survivors().empty() && std::chrono::steady_clock::now() < grace) std::this_thread::sleep_for(50ms);
            for (pid_t pid : survivors()) ADD_FAILURE() << "process " << pid << " outlived the test";
        }
        // Dropped after the processes have been dealt with, since Blender's log and user folder
        // lie inside it.
        scratch_.reset();
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << "real Blender not run: " << skip_reason_;
        ASSERT_TRUE(connector_) << "Blender did not start";
    }

    // A call that yields no result is recorded as a failure and replaced by an empty ToolResult,
    // since a function that returns a value cannot use the fatal assertions. An error reported by
    // the tool itself passes through with is_error set.
    ToolResult call(std::string tool, json arguments) {
        auto result = runtime::block_on(io_, connector_->call_tool(std::move(tool), std::move(arguments)));
        EXPECT_TRUE(result.has_value());
        return result.value_or(ToolResult{});
    }

    static inline boost::asio::io_context io_;
    static inline std::unique_ptr<TempDir> scratch_;
    static inline std::unique_ptr<ScriptConnector> connector_;
    static inline std::string skip_reason_;
    // The pid of xvfb-run; 0 before the start and after an early end, and -1 when the spawn
    // failed. Teardown acts only on a positive value.
    static inline pid_t launcher_ = 0;
    static inline pid_t blender_ = 0;
};

// One test, so one Blender serves every check: ctest runs each test in a process of its own.
TEST_F(BlenderLive, AddOnServesTheConnectorsTools) {
    {
        SCOPED_TRACE("get_scene_info");
        ToolResult result = call("get_scene_info", json::object());
        ASSERT_FALSE(result.is_error.value_or(false)) << text_of(result);
        json info = json::parse(text_of(result));
        // These values belong to Blender's default startup scene, which the new user folder leaves
        // in effect. The file is null because that scene was never saved.
        EXPECT_EQ(info["file"], nullptr);
        EXPECT_EQ(info["scene"], "Scene");
        EXPECT_EQ(info["units"]["system"], "METRIC");
        EXPECT_EQ(info["objects_listed"], "3 of 3");
        // Collected into a set so that the order in which the add-on lists the objects does not
        // matter.
        std::set<std::string> names;
        for (const auto& object : info["objects"]) names.insert(object["name"].get<std::string>());
        EXPECT_EQ(names, (std::set<std::string>{"Camera", "Cube", "Light"}));
        EXPECT_EQ(info["active_object"], "Cube");
    }
    {
        SCOPED_TRACE("execute_python");
        ToolResult result = call("execute_python", {{"code", "result = 6 * 7"}});
        EXPECT_FALSE(result.is_error.has_value());
        // The result comes back as the text "42", not as a number, and the empty output shows that
        // nothing was printed.
        EXPECT_EQ(json::parse(text_of(result)), (json{{"success", true}, {"output", ""}, {"result", "42"}}));
    }
    {
        SCOPED_TRACE("execute_python that raises");
        ToolResult result = call("execute_python", {{"code", "def fail():\n    raise ValueError('boom')\nfail()"}});
        EXPECT_EQ(result.is_error, std::optional<bool>(true));
        // Compared exactly, so the trace may hold only the frames of the submitted code: the call
        // on its third line and the raise on its second. A frame of the add-on itself would fail
        // this.
        EXPECT_EQ(json::parse(text_of(result))["error"],
                  "  File \"<zelvo>\", line 3, in <module>\n  File \"<zelvo>\", line 2, in fail\nValueError: boom\n");
    }
    SCOPED_TRACE("capture_viewport");
    // The smallest size, so the add-on always scales Blender's screenshot down.
    ToolResult result = call("capture_viewport", {{"max_size", 256}});
    ASSERT_EQ(result.content.size(), 1u);
    const json& item = result.content.front();
    if (text_of(result) == "Blender has no 3D viewport open to capture.")
        GTEST_SKIP() << "capture_viewport not tried: this Blender session has no 3D view under Xvfb";
    ASSERT_EQ(item.value("type", ""), "image") << item.dump();
    EXPECT_EQ(item["mimeType"], "image/png");
    auto png = util::base64_decode(item["data"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    // A PNG starts with 8 signature bytes, 4 of chunk length and 4 of chunk type, then 4 each for
    // width and height. That makes 24 bytes, which the reads at 16 and 20 rely on.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    // Reads a big-endian 32-bit number: the bytes 0, 0, 1, 0 give 256. The cast to an unsigned
    // byte comes first because a negative char would otherwise spread its sign over the higher
    // bits.
    auto number = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t((*png)[at])) << 24 | std::uint32_t(std::uint8_t((*png)[at + 1])) << 16 |
               std::uint32_t(std::uint8_t((*png)[at + 2])) << 8 | std::uint32_t(std::uint8_t((*png)[at + 3]));
    };
    // The limit applies to the longer side, whichever it is, and must be met exactly, not merely
    // kept under.
    EXPECT_EQ(std::max(number(16), number(20)), 256u);
    // For a reviewer: what Blender's viewport looked like, kept with the build's other pictures
    // rather than in whatever folder the test was started from.
    fs::create_directories(SCREENSHOT_DIR);
    std::ofstream(fs::path(SCREENSHOT_DIR) / "blender_live_viewport.png", std::ios::binary) << *png;
}

}  // namespace
