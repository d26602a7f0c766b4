/*
 * Exercises the script connector for SketchUp and Blender: tool lists, calls over a loopback link,
 * host checks, add-on installation and default folders. Tests build a configuration with
 * quick_config, mostly rooted in a temporary folder, and wait for each coroutine with run. A fake
 * plug-in plays the other end of the link, while one test starts the real scripts in child
 * processes. Installation tests swap the Blender add-on for a fixed text of their own, so their
 * results don't depend on what the build carries. The last test changes environment variables of
 * the whole process and has to put them back.
 */
#include "connectors/script.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "support/fake_plugin.hpp"
#include "support/reactor.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/read_file.hpp"

// POSIX leaves this declaration to the program. It hands the environment of the test on to the
// fake application.
extern char** environ;

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Creates the folders above the file first, so callers can name a deep path in an empty directory.
// Binary mode keeps the bytes as given, which matters where they are compared with the add-on.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An unreadable file gives a marker text, so a failed comparison shows what happened instead of
// ending the test with an exception.
std::string read(const fs::path& path) { return util::read_whole_file(path).value_or("<unreadable>"); }

// A process whose executable is named like the application's, for the running check.
class FakeApplication {
public:
    FakeApplication(const fs::path& folder, const std::string& name) : executable_(folder / name) {
        // A copy and not a link: with a link the running process would show up under the path of
        // the system program, and the running check would not find it in this folder.
        fs::copy_file("/bin/sleep", executable_);
        fs::permissions(executable_, fs::perms::owner_all);
        std::string program = executable_.string();
        // posix_spawn wants pointers to non-const characters, hence the cast. Should the
        // destructor not get to run, the process ends by itself after 30 seconds.
        char* argv[] = {program.data(), const_cast<char*>("30"), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    ~FakeApplication() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    const fs::path& executable() const { return executable_; }

private:
    fs::path executable_;
    pid_t pid_ = 0;
};

using InstallResult = Result<std::optional<std::string>>;
// Success without a message: the result holds a value, and that value is an empty optional. It
// differs both from success with a text, built by the function below, and from an error.
InstallResult no_detail() { return InstallResult(std::in_place); }
InstallResult detail(std::string text) { return InstallResult(std::in_place, std::move(text)); }

installations::DiscoverFn installed(std::string id, fs::path executable) {
    // The coroutine reads id and executable through the closure and not from its own frame, so the
    // function object has to outlive the tasks it starts.
    return [id, executable]() -> runtime::Task<installations::InstalledApplications> {
        co_return installations::InstalledApplications{{id, executable}};
    };
}

installations::DiscoverFn nothing_installed() {
    return []() -> runtime::Task<installations::InstalledApplications> { co_return installations::InstalledApplications{}; };
}

// Puts tokens and plug-in folders under the given root, so a test touches nothing of the user's.
// Tests change single fields afterwards, for example to drop the token folder or to report an
// installed application.
ScriptConfig quick_config(std::uint16_t port, const fs::path& root) {
    ScriptConfig config;
    config.port = port;
    config.token_folder = root / "tokens";
    config.plugin_root = root / "apps";
    // Far above what loopback needs: only a hang meets these.
    config.link.connect_timeout = 60s;
    config.link.hello_timeout = 60s;
    config.link.request_timeout = 60s;
    // Short, unlike the limits around it, because a call that is retried really waits this long.
    config.link.retry_pause = 20ms;
    config.probe_timeout = 60s;
    // By default no application is found, so the results don't depend on what is installed or
    // running on the machine.
    config.discover = nothing_installed();
    return config;
}

// The Blender descriptor with files of the test's own, so the install rules
// are tested whatever scripts this build carries.
const util::EmbeddedFile TEST_ADDON{"# add-on\nprint('zelvo')\n", true};
// The entry points to TEST_ADDON, so both are constants that live as long as the program.
const ScriptFile TEST_FILES[] = {{"scripts/startup/zelvo_connector.py", &TEST_ADDON}};
// Takes over the real descriptor and replaces its files alone, so the names and messages that the
// tests expect are still those of Blender.
ScriptPlugin test_blender() {
    ScriptPlugin plugin = blender::PLUGIN;
    plugin.files = TEST_FILES;
    return plugin;
}
const ScriptPlugin TEST_BLENDER = test_blender();

}  // namespace

TEST(ScriptConnector, descriptors_list_their_three_tools) {
    for (const ScriptPlugin* plugin : {&sketchup::PLUGIN, &blender::PLUGIN}) {
        // Neither the port nor the folder leads anywhere: listing the tools has to work from the
        // descriptor, with no application running.
        ScriptConnector connector(*plugin, quick_config(1, "/nonexistent"));
        auto tools = run(connector.list_tools()).value();
        std::vector<std::string> names;
        for (const auto& tool : tools) {
            names.push_back(tool.name);
            EXPECT_EQ(tool.input_schema["type"], "object");
        }
        if (plugin == &sketchup::PLUGIN)
            EXPECT_EQ(names, (std::vector<std::string>{"execute_ruby", "get_model_info", "capture_viewport"}));
        else
            EXPECT_EQ(names, (std::vector<std::string>{"execute_python", "get_scene_info", "capture_viewport"}));
        // The first tool runs code and can't do without it. The second takes no required argument,
        // and its schema leaves the key out instead of listing nothing.
        EXPECT_EQ(tools[0].input_schema["required"], json::array({"code"}));
        EXPECT_FALSE(tools[1].input_schema.contains("required"));
    }
}

TEST(ScriptConnector, calls_go_over_the_link_with_the_token_hello) {
    TempDir dir;
    // The file ends with a newline while the plug-in below expects the bare token, so the
    // connector has to trim what it reads.
    write_file(dir / "tokens" / "blender.token", "tok\n");
    FakePlugin plugin("tok");
    // Sends the parameters back, so the result shows what arrived at the other end.
    plugin.set_script([](const json& request, std::size_t) {
        return PluginAction::success({{"echo", request["params"]}, {"success", true}});
    });
    ScriptConnector connector(blender::PLUGIN, quick_config(plugin.port(), dir.path()));

    auto result = run(connector.call_tool("get_scene_info", nullptr));
    ASSERT_TRUE(result);
    // The null arguments of the call arrived as an empty object, which is what the echo shows.
    EXPECT_EQ(*result, text_result(R"({"echo":{},"success":true})"));
    // An unknown name gives a connector error, not a tool result, and it is decided before the
    // link: the list below holds the first call alone.
    auto unknown = run(connector.call_tool("execute_ruby", json::object()));
    EXPECT_EQ(unknown, std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "Unknown tool: execute_ruby")));
    EXPECT_EQ(plugin.requests(), (std::vector<json>{{{"params", json::object()}, {"type", "get_scene_info"}}}));
    EXPECT_EQ(plugin.hellos(), 1u);
}

// Each link failure becomes an error result with the application's sentence;
// only the retry-safe tools are sent again after a broken round trip.
TEST(ScriptConnector, link_failures_become_error_results) {
    TempDir dir;
    FakePlugin plugin;
    // The first request of each tool breaks the connection after it was read.
    std::set<std::string> broken;
    // The insert reports true the first time a tool is seen, so that request is read and then cut
    // off, while later ones succeed. capture_viewport is sent again and succeeds, 2 requests;
    // execute_ruby with x is not repeated, 1 request. The code "fail" is answered before the
    // insert and so never hangs up.
    plugin.set_script([&broken](const json& request, std::size_t) {
        if (request["type"] == "execute_ruby" && request["params"].value("code", "") == "fail")
            return PluginAction::frame(R"({"message":"NameError: boom","status":"error"})");
        return broken.insert(request["type"].get<std::string>()).second ? PluginAction::hang_up()
                                                                         : PluginAction::success({{"ok", true}});
    });
    auto config = quick_config(plugin.port(), dir.path());
    config.token_folder = std::nullopt;
    const std::string port = std::to_string(plugin.port());
    // The last field is the number of requests that the plug-in must have read for this call,
    // which tells a repeated call from one that was given up.
    struct Case {
        std::string tool;
        json arguments;
        ToolResult expected;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"execute_ruby", {{"code", "x"}},
         text_result("Connection to SketchUp was interrupted at 127.0.0.1:" + port +
                         ". SketchUp may or may not have run the request; check with get_model_info before retrying.",
                     true),
         1},
        {"capture_viewport", json::object(), text_result(R"({"ok":true})"), 2},
        {"execute_ruby", {{"code", "fail"}}, text_result("NameError: boom", true), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // A new connector for each case, so none starts on a connection that an earlier case left
        // open or broken.
        ScriptConnector connector(sketchup::PLUGIN, config);
        // The plug-in keeps its requests across the cases, so each case is judged by the
        // difference.
        const auto before = plugin.requests().size();
        EXPECT_EQ(run(connector.call_tool(c.tool, c.arguments)), c.expected);
        EXPECT_EQ(plugin.requests().size() - before, c.requests);
        plugin.drop_connections();
    }

    auto closed = config;
    // Nobody listens on this port, so the connection itself fails and the text names the port and
    // what the user can do.
    closed.port = FakePlugin::closed_port();
    ScriptConnector nobody(blender::PLUGIN, closed);
    EXPECT_EQ(run(nobody.call_tool("get_scene_info", {})),
              text_result("Could not connect to Blender at 127.0.0.1:" + std::to_string(closed.port) +
                              ". Open Blender 3.2 or later. If Blender was already open when the Zelvo connector "
                              "installed its add-on, restart Blender once.",
                          true));
}

// Without a token file the request goes first and the plug-in's refusal is
// what the model reads.
TEST(ScriptConnector, without_a_token_the_plugins_refusal_is_returned) {
    TempDir dir;
    FakePlugin plugin("tok");
    auto config = quick_config(plugin.port(), dir.path());
    config.token_folder = std::nullopt;
    ScriptConnector connector(blender::PLUGIN, config);
    // The refusal comes back as a tool result marked as an error, with the plug-in's own word as
    // its text, and not as a connector error.
    EXPECT_EQ(run(connector.call_tool("get_scene_info", {})), text_result("unauthorized", true));
}

TEST(ScriptConnector, check_host_tells_closed_from_missing_plugin) {
    TempDir dir;
    FakePlugin plugin;
    // Runs during all three cases, but just the last one has a discovery that points to it, so the
    // second still counts as closed.
    FakeApplication blender_process(dir.path(), "blender");
    struct Case {
        std::uint16_t port;
        installations::DiscoverFn discover;
        Result<void> expected;
    };
    // An open port is enough for success, whatever discovery says. With a closed port the running
    // check decides: no process found asks to open Blender, a running one means that the add-on is
    // what's missing.
    const std::vector<Case> cases = {
        {plugin.port(), nothing_installed(), {}},
        {FakePlugin::closed_port(), nothing_installed(),
         std::unexpected(ConnectorError::make(codes::NOT_RUNNING, "Open Blender to connect."))},
        {FakePlugin::closed_port(), installed("blender", blender_process.executable()),
         std::unexpected(ConnectorError::make(codes::NOT_RUNNING,
                                              "Blender is open but the Zelvo add-on isn't running. Restart Blender."))},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto config = quick_config(cases[i].port, dir.path());
        config.discover = cases[i].discover;
        ScriptConnector connector(blender::PLUGIN, config);
        EXPECT_EQ(run(connector.check_host()), cases[i].expected);
    }
}

TEST(ScriptConnector, plugin_folders_follow_the_version_rules) {
    TempDir dir;
    // Two of these qualify: 2023 and +2020, whose plus sign is accepted. 2018 is too old, 2024
    // lacks the inner folder, 2019x is not a number, and the last has no space before its year.
    for (auto name : {"SketchUp 2018/SketchUp", "SketchUp 2023/SketchUp", "SketchUp 2024", "SketchUp +2020/SketchUp",
                      "SketchUp 2019x/SketchUp", "SketchUp2021/SketchUp"})
        fs::create_directories(dir / "support" / name);
    // Here 3.2 is accepted and 3.1 is not, and 10.0 must count as newer than both, which a
    // comparison as text would get wrong. Three-part versions and 4.x are left out, a leading plus
    // is accepted.
    for (auto name : {"3.1", "3.2", "4.0", "10.0", "3.2.1", "+4.1", "4.x"}) fs::create_directories(dir / "blender" / name);
    // The name would qualify, but it is a file, so it must not appear in the result.
    write_file(dir / "blender" / "5.0", "a file, not a folder");

    // Directories are listed in no fixed order, so both results are sorted first. They sort as
    // text, which puts +4.1 before 10.0 and 10.0 before 3.2.
    auto sorted = [](std::vector<fs::path> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    EXPECT_EQ(sorted(sketchup::plugin_dirs(dir / "support")),
              (std::vector<fs::path>{dir / "support" / "SketchUp +2020" / "SketchUp" / "Plugins",
                                     dir / "support" / "SketchUp 2023" / "SketchUp" / "Plugins"}));
    EXPECT_EQ(sorted(blender::version_dirs(dir / "blender")),
              (std::vector<fs::path>{dir / "blender" / "+4.1", dir / "blender" / "10.0", dir / "blender" / "3.2",
                                     dir / "blender" / "4.0"}));
    // No root at all, or one that doesn't exist, gives an empty list and not an error.
    EXPECT_TRUE(sketchup::plugin_dirs(std::nullopt).empty());
    EXPECT_TRUE(blender::version_dirs(dir / "missing").empty());
}

TEST(ScriptConnector, install_writes_only_what_differs_and_reports_the_state) {
    struct Case {
        std::string name;
        std::vector<std::string> folders;        // version folders under the Blender root
        std::vector<std::string> current;        // of those, the ones already holding the add-on
        std::vector<std::string> stale;          // and those holding another version of it
        // One state for all folders together: a single folder without the current add-on makes it
        // missing, even if the others are up to date. Without any version folder there is nothing
        // to install.
        InstallState before;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"no Blender", {}, {}, {}, InstallState::not_needed, {}},
        {"all current", {"3.6", "4.1"}, {"3.6", "4.1"}, {}, InstallState::installed, {}},
        {"one missing", {"3.6", "4.1"}, {"4.1"}, {}, InstallState::missing, {"3.6"}},
        {"one stale", {"4.1"}, {}, {"4.1"}, InstallState::missing, {"4.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "apps";
        const fs::path relative = "scripts/startup/zelvo_connector.py";
        // The folders come first because the lists below name some of them again; a folder in
        // neither list stays without an add-on.
        for (const auto& folder : c.folders) fs::create_directories(root / folder);
        for (const auto& folder : c.current) write_file(root / folder / relative, std::string(TEST_ADDON.bytes));
        for (const auto& folder : c.stale) write_file(root / folder / relative, "# old add-on\n");
        std::map<std::string, fs::file_time_type> untouched;
        // Taken before the installation. An equal time afterwards proves that a current file was
        // left alone and not rewritten with the same bytes.
        for (const auto& folder : c.current) untouched[folder] = fs::last_write_time(root / folder / relative);

        ScriptConnector connector(TEST_BLENDER, quick_config(1, dir.path()));
        EXPECT_EQ(run(connector.installation({})), c.before);
        // Discovery reports no application here, so even a run that writes files has no restart to
        // ask for.
        EXPECT_EQ(run(connector.install({})), no_detail());
        for (const auto& folder : c.folders) {
            EXPECT_EQ(read(root / folder / relative), TEST_ADDON.bytes) << folder;
            // The temporary file must not be left beside the add-on once the installation is done.
            EXPECT_FALSE(fs::exists(root / folder / "scripts/startup/.zelvo-zelvo_connector.py.tmp"));
        }
        for (const auto& [folder, time] : untouched) EXPECT_EQ(fs::last_write_time(root / folder / relative), time);
        // Asked again of the same connector, so the state must follow the files on disk and not an
        // earlier answer.
        EXPECT_EQ(run(connector.installation({})),
                  c.folders.empty() ? InstallState::not_needed : InstallState::installed);
    }
}

TEST(ScriptConnector, install_while_the_application_runs_asks_for_a_restart) {
    TempDir dir;
    FakeApplication blender_process(dir.path(), "blender");
    // One version folder without the add-on, so the first install has something to write and the
    // second has not.
    fs::create_directories(dir / "apps" / "4.2");
    auto config = quick_config(1, dir.path());
    config.discover = installed("blender", blender_process.executable());
    ScriptConnector connector(TEST_BLENDER, config);
    // The text depends on two things: a file was written, and the application found by discovery
    // is running at that moment.
    EXPECT_EQ(run(connector.install({})), detail("Restart Blender to load the add-on."));
    // Nothing left to write: no restart needed.
    EXPECT_EQ(run(connector.install({})), no_detail());
}

TEST(ScriptConnector, install_failure_is_logged_and_reported) {
    TempDir dir;
    // A folder takes the place of the add-on file, so it can't be written. Unlike removed
    // permissions, this also stops a test that runs as root.
    fs::create_directories(dir / "apps" / "4.2" / "scripts" / "startup" / "zelvo_connector.py");
    // Has to exist before the install that logs, or the message would not be captured.
    log::CaptureSink sink;
    ScriptConnector connector(TEST_BLENDER, quick_config(1, dir.path()));
    EXPECT_EQ(run(connector.installation({})), InstallState::missing);
    // The user gets a general sentence with a way to go on; the folder and the cause are left to
    // the log.
    EXPECT_EQ(run(connector.install({})),
              std::unexpected(ConnectorError::make(codes::GENERIC_FAILURE,
                                                   "Couldn't install the Zelvo add-on for Blender. Click Install to try "
                                                   "again.")));
    const auto messages = sink.messages(plugin_link::LOG_TARGET);
    // One folder failed, so one message is expected. The check also guards the access to the first
    // element below.
    ASSERT_EQ(messages.size(), 1u);
    // Just the beginning is compared, up to the colon, because the reason that follows comes from
    // the system and may be worded differently.
    EXPECT_TRUE(messages[0].starts_with("[blender] could not install in " + (dir / "apps" / "4.2").string() + ": "))
        << messages[0];
}

namespace {

// The real script under its stub host, in a process of its own, with HOME set
// to a temporary folder so its token lands there.
class ScriptHost {
public:
    // Picks a port where nobody listens and passes it on as the last argument, after the folder
    // with the plug-ins. The same number is later given to the connector.
    ScriptHost(std::vector<std::string> command, const fs::path& home) : port_(FakePlugin::closed_port()) {
        command.push_back(PLUGINS_DIR);
        command.push_back(std::to_string(port_));
        // Filled after the last push_back to command: growing that vector could move its strings
        // and leave these pointers dangling.
        std::vector<char*> argv;
        for (auto& part : command) argv.push_back(part.data());
        argv.push_back(nullptr);
        std::string home_variable = "HOME=" + home.string();
        // Asks for PATH twice because building a string from a null pointer is undefined; without
        // the variable a usual default takes its place.
        std::string path_variable = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        // No bytecode caches written into the source tree.
        std::string no_cache = "PYTHONDONTWRITEBYTECODE=1";
        // The child sees these three variables and nothing else of the test's environment. The
        // array points into the named strings above, which must live until the spawn returns.
        char* envp[] = {home_variable.data(), path_variable.data(), no_cache.data(), nullptr};
        EXPECT_EQ(posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp), 0);
    }
    ~ScriptHost() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }
    // Waits until the script listens.
    bool listening() {
        for (int i = 0; i < 6000; ++i) {  // a minute at least: Ruby starts slowly on a busy machine
            // A refused connection is the normal answer while the interpreter is starting, so the
            // loop pauses and tries again. The 6000 pauses of 10 ms make up the minute, and time
            // spent on the attempts comes on top.
            if (run(plugin_link::accepts(port_, 60s))) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    std::uint16_t port_;
    pid_t pid_ = 0;
};

}  // namespace

// The connector against the real scripts, each under its stub host.
TEST(ScriptConnector, real_scripts_answer_through_the_connector) {
    // The info tool must return JSON and the run tool executes code, so each script is tried on
    // both kinds of answer.
    struct Case {
        const ScriptPlugin* plugin;
        std::vector<std::string> host;
        std::string info_tool;
        std::string run_tool;
        std::string code;
    };
    const std::vector<Case> cases = {
        {&blender::PLUGIN, {"python3", HOSTS_DIR "/blender_host.py"}, "get_scene_info", "execute_python",
         "print(6 * 7)"},
        {&sketchup::PLUGIN, {"ruby", HOSTS_DIR "/sketchup_host.rb"}, "get_model_info", "execute_ruby", "puts 6 * 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin->name);
        // Declared before the host and so destroyed after it: the process is killed before its
        // home folder is removed.
        TempDir home;
        ScriptHost host(c.host, home.path());
        // The connector must not call before this: until the script listens, a refused connection
        // would say nothing about the script.
        ASSERT_TRUE(host.listening());
        auto config = quick_config(host.port(), home.path());
        // The folder below HOME where the script leaves its token. The connector has to read the
        // same one, as its hello must carry that token.
        config.token_folder = home / "Library" / "Application Support" / "Zelvo";
        ScriptConnector connector(*c.plugin, config);

        auto info = run(connector.call_tool(c.info_tool, nullptr)).value();
        ASSERT_EQ(info.content.size(), 1u);
        // An absent flag means success. On a failure the whole content is printed, since the cause
        // is inside the other process.
        EXPECT_EQ(info.is_error, std::nullopt) << info.content[0].dump();
        EXPECT_EQ(info.content[0]["type"], "text");
        // The text is itself a JSON document; parse throws if it isn't, which fails the test as
        // well.
        EXPECT_TRUE(json::parse(info.content[0]["text"].get<std::string>()).is_object());

        auto ran = run(connector.call_tool(c.run_tool, {{"code", c.code}})).value();
        ASSERT_EQ(ran.content.size(), 1u);
        EXPECT_EQ(ran.is_error, std::nullopt) << ran.content[0].dump();
        // The code says 6 * 7, so 42 can't come from an echo of the source: it must have been run
        // and its output captured.
        EXPECT_NE(ran.content[0].dump().find("42"), std::string::npos) << ran.content[0].dump();
    }
}

TEST(ScriptConnector, blender_root_follows_the_xdg_configuration_folder) {
    const char* saved_home = std::getenv("HOME");
    const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
    // Copied into strings right away, because the pointers from getenv may no longer be valid once
    // setenv has changed the variable.
    const std::string home = saved_home ? saved_home : "";
    const std::optional<std::string> xdg = saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
    EXPECT_EQ(blender::default_root(), fs::path("/elsewhere/config/blender"));
    // A relative path is not accepted: the result is the same as without the variable, the .config
    // folder under HOME.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(blender::default_root(), fs::path("/home/someone/.config/blender"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(blender::default_root(), fs::path("/home/someone/.config/blender"));
    // These two depend on HOME alone.
    EXPECT_EQ(sketchup::default_root(), fs::path("/home/someone/Library/Application Support"));
    EXPECT_EQ(default_token_folder(), fs::path("/home/someone/Library/Application Support/Zelvo"));
    // Now both variables are gone, and the answer is no folder at all rather than a path relative
    // to the working directory.
    unsetenv("HOME");
    EXPECT_EQ(blender::default_root(), std::nullopt);
    EXPECT_EQ(default_token_folder(), std::nullopt);
    // The environment is shared by the whole process, so later tests would see these changes. A
    // variable that was unset before is unset at this point and needs nothing.
    if (saved_home) setenv("HOME", home.c_str(), 1);
    if (xdg) setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
}
