// The KiCad connector against a runner of our own (tests/support/
// fake_kicad_runner.py run by the system's python3 from a temporary bridge
// folder) and a fake `ps` on a temporary PATH. Time limits are scaled down
// through the connector's config; every test ends with no runner process left,
// not even a zombie.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cairo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connectors/kicad/connector.hpp"
#include "connectors/kicad/render.hpp"
#include "connectors/registry.hpp"
#include "runtime/reactor.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "support/wait_until.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace drevon_connector_core::connectors::kicad;
using namespace std::chrono_literals;
using drevon_connector_core::testing::TempDir;
using nlohmann::json;
using runtime::Task;
using drevon_connector_core::testing::wait_until;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The expected messages are spelled out here instead of being taken from the connector, so a
// changed wording there shows up as a failing test.
const std::string SETUP_TEXT =
    "KiCad could not start. Use a supported KiCad 10 installation and update the Zelvo desktop connector.";
const std::string UPDATE_TEXT = "Update the Zelvo desktop connector to a build that includes KiCad.";
const std::string INSTALL_TEXT = "Install KiCad 10 on this computer, then reconnect in Zelvo.";
const std::string UNKNOWN_SUFFIX = " The operation may have partly completed. Inspect the files before trying again.";
// Sent with code -32005 when a job may have changed files before it was lost. It tells the caller
// not to repeat the job by itself.
const json UNKNOWN_DATA = {{"automaticRetry", false}, {"outcome", "unknown"}};
// The log target under which the tests look for the connector's records; records of other targets
// are left out of the exact comparisons.
const char* const TARGET = "drevon_connector_core::connectors::kicad";
const std::string OUTSIDE_TEXT = "KiCad's image was not inside the temporary folder, so it was not read.";

// A file that does not exist reads as an empty string. The pid and request lists rely on this,
// since their files are missing until a runner has written them.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first and replaces whatever the file held. The stream is a temporary,
// so the text is flushed and the file closed before the function returns.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Killed and reaped: not even a zombie is left.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The name is kept as a pointer and used again in the destructor, so it must outlive the
    // object; the callers pass string literals. The old value is copied, because the pointer from
    // getenv() may not survive the setenv() that follows.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    // Nested scopes for the same variable unwind in reverse order, so each one finds and restores
    // the value it saw. A variable that was not set before is unset again.
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // No value means that the variable is removed, which is not the same as setting it to an empty
    // string.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// An item without a "text" member, such as an image, gives an empty string, while an item number
// past the end throws and fails the test.
std::string text_of(const ToolResult& result, std::size_t item = 0) {
    return result.content.at(item).value("text", std::string());
}
// Throws when the text is not JSON, so use it only on results whose text is known to be a JSON
// document.
json json_of(const ToolResult& result, std::size_t item = 0) { return json::parse(text_of(result, item)); }

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    // PNG stores its numbers with the highest byte first: the bytes 00 00 07 D0 become 0x7D0,
    // which is 2000. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
    // into the upper bits.
    auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png.at(at + i));
        return value;
    };
    // A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte
    // type. The width therefore stands at byte 16 and the height at byte 20.
    return {word(16), word(20)};
}

// Limits far above what a Python runner needs on a busy machine; a test of a
// limit sets a small one against a runner that never answers.
KicadConfig quick_config() {
    KicadConfig config;
    config.runner.ready_limit = 60s;
    config.job_wait = 60s;
    config.job_limit = 120s;
    config.process_check_limit = 5s;
    return config;
}

// Gives each test its own temporary folder, reactor, log capture and connector. A test calls
// make() with a scenario, sends calls through call() or call_later(), and then reads what the
// runners noted down in the bridge folder through pids() and requests(). call() needs a connector,
// so make() has to come first.
class KicadTest : public ::testing::Test {
protected:
    // TMPDIR points below the test's own folder, so images are judged against a temporary folder
    // that no other program uses. The old value comes back when temporary_ is destroyed with the
    // fixture.
    void SetUp() override { temporary_.emplace("TMPDIR", (dir / "tmp").string()); fs::create_directories(dir / "tmp"); }

    // Stopping comes before dropping the pointer, so runners are told to end while the connector
    // still exists. The check then covers the runners of all bridges the test made, not just the
    // last one, and polls because a process may take a moment to be reaped.
    void TearDown() override {
        if (connector) connector->stop();
        connector.reset();
        for (int pid : all_pids()) EXPECT_TRUE(wait_until([&] { return gone(pid); })) << "runner " << pid << " is left";
    }

    // A fresh bridge folder playing `scenario`, and a connector that uses it.
    KicadConnector& make(json scenario, KicadConfig config = quick_config()) {
        // The number grows with each make(), giving bridge1, bridge2 and so on. The new folder has
        // no pid or request file yet, so counts start from zero again after a second make() in the
        // same test.
        bridge = dir / fmt::format("bridge{}", ++bridges_);
        fs::create_directories(bridge);
        fs::copy_file(FAKE_KICAD_RUNNER, bridge / "runner.py");
        write_text(bridge / "manifest.json", "{}");
        write_text(bridge / "scenario.json", scenario.dump());
        // The variable is set only until make() returns, so the connector has to pick up the
        // folder while it is being constructed.
        ScopedEnv bridge_env("DREVON_KICAD_BRIDGE_DIR", bridge.string());
        // A replaced connector is stopped first; its folder stays in bridge_folders_, so
        // TearDown() still checks that its runners are gone.
        if (connector) connector->stop();
        connector = std::make_shared<KicadConnector>(std::nullopt, config);
        bridge_folders_.push_back(bridge);
        return *connector;
    }

    // Blocks the test's thread until the answer is there. Use call_later() when two calls have to
    // overlap.
    Result<ToolResult> call(std::string tool, json args) { return run(connector->call_tool(std::move(tool), std::move(args))); }
    // Starts the call on the reactor and returns at once. The future has to be collected with
    // get(), which also rethrows an exception that left the coroutine.
    std::future<Result<ToolResult>> call_later(std::string tool, json args) {
        return asio::co_spawn(reactor.executor(), connector->call_tool(std::move(tool), std::move(args)),
                              asio::use_future);
    }
    template <class T>
    T run(Task<T> task) {
        // The coroutine runs on the reactor's executor while this thread waits in get(), so
        // calling this from work on the reactor itself could wait for ever.
        return asio::co_spawn(reactor.executor(), std::move(task), asio::use_future).get();
    }

    // Runner pids of the current bridge, in start order.
    std::vector<int> pids() const { return pids_in(bridge); }
    // Requests the current bridge's runners received: (runner number, request).
    std::vector<std::pair<int, json>> requests() const {
        // Each line of the file is a JSON object whose "line" member is itself JSON kept as a
        // string, so it is parsed twice: once for the runner's number and once for the request it
        // received.
        std::vector<std::pair<int, json>> list;
        std::istringstream lines(read_text(bridge / "requests"));
        for (std::string line; std::getline(lines, line);) {
            auto entry = json::parse(line);
            list.emplace_back(entry["runner"].get<int>(), json::parse(entry["line"].get<std::string>()));
        }
        return list;
    }
    // Job ids carry the connector's session id and a running number. Tests can work out the id of
    // the nth job this way without reading it from an answer.
    std::string job_id(int number) const { return fmt::format("kicad-{}-{}", connector->jobs().session_id(), number); }

    // Members are destroyed in reverse order: the connector goes before the reactor it runs on,
    // and the folder goes last, after everything that may still have files in it.
    TempDir dir;
    ScopedEnv python_{"DREVON_KICAD_PYTHON", "/usr/bin/python3"};
    // Optional because its value needs the path of dir and it is filled in SetUp(). It stays
    // engaged for the whole test.
    std::optional<ScopedEnv> temporary_;
    log::CaptureSink captured;
    runtime::Reactor reactor;
    // The folder of the latest make(). pids() and requests() look here, so read them before
    // calling make() again if the earlier runners matter.
    fs::path bridge;
    std::shared_ptr<KicadConnector> connector;

private:
    static std::vector<int> pids_in(const fs::path& folder) {
        std::vector<int> list;
        std::istringstream lines(read_text(folder / "pids"));
        // Reading stops at the end of the file or at the first thing that is not a number.
        for (int pid = 0; lines >> pid;) list.push_back(pid);
        return list;
    }
    std::vector<int> all_pids() const {
        std::vector<int> list;
        for (const auto& folder : bridge_folders_) {
            auto some = pids_in(folder);
            list.insert(list.end(), some.begin(), some.end());
        }
        return list;
    }
    int bridges_ = 0;
    std::vector<fs::path> bridge_folders_;
};

// A scenario whose runners all start as `start` says and whose requests, in
// the order they arrive at any runner, play `actions`.
json scenario(std::vector<json> actions, json start = json::object()) {
    // Once the actions are used up, or when there are none, the runner answers a request with its
    // own "op" and "args". Tests with an empty list read that echo back to see what was sent.
    return json{{"runners", json::array({std::move(start)})}, {"requests", std::move(actions)}};
}
json replies(std::vector<std::string> lines) { return json{{"lines", lines}}; }
// The result is pasted in as raw JSON text, so a string needs its own quotes. $ID is left for the
// runner to replace with the number of the request it is answering: reply_with("1") gives {"id":
// $ID, "ok": true, "result": 1}.
json reply_with(const std::string& result) { return replies({R"({"id": $ID, "ok": true, "result": )" + result + "}"}); }

}  // namespace

// Any object without "fatal" but with a "ready" key counts as ready, whatever the value, and
// "ready" also wins when both are there. A text in "fatal" is passed on to the caller unless it is
// empty; other first lines lead to the general setup message.
TEST_F(KicadTest, the_first_line_decides_whether_a_runner_is_ready) {
    struct Case {
        const char* name;
        json plan;
        std::optional<std::string> error;  // none: ready
        std::optional<std::string> warning;
    };
    // As long as the longest standard-error line the log keeps. The stderr flood case has the
    // runner write 1 MiB in one line, and the log must hold exactly these first 8192 bytes of it.
    const std::string flood_line(8192, 'x');
    // Ordinary lines after the flood show that reading goes on once the long line has been cut. If
    // it stopped, the runner could block on a full pipe.
    std::string many_lines;
    for (int i = 0; i < 200; ++i) many_lines += fmt::format("loading module {}\n", i);
    const std::vector<Case> cases = {
        {"ready", {{"first", {R"({"ready": true})"}}}, std::nullopt, std::nullopt},
        {"ready null", {{"first", {R"({"ready": null, "fatal": "ignored"})"}}}, std::nullopt, std::nullopt},
        {"ready false", {{"first", {R"({"ready": false})"}}}, std::nullopt, std::nullopt},
        {"fatal text",
         {{"first", {R"({"fatal": "KiCad 9 is installed; KiCad 10 is needed."})"}}},
         "KiCad 9 is installed; KiCad 10 is needed.",
         "KiCad runner could not start: KiCad 9 is installed; KiCad 10 is needed."},
        {"fatal empty", {{"first", {R"({"fatal": ""})"}}}, SETUP_TEXT, "KiCad runner could not start: "},
        {"fatal number", {{"first", {R"({"fatal": 7})"}}}, SETUP_TEXT, "KiCad runner could not start: "},
        {"array", {{"first", {R"(["ready"])"}}}, SETUP_TEXT, "KiCad runner could not start: "},
        {"bare word", {{"first", {"ready"}}}, SETUP_TEXT, std::nullopt},
        {"junk before ready", {{"first", {"Loading pcbnew...", R"({"ready": true})"}}}, SETUP_TEXT, std::nullopt},
        {"silence past the limit", {{"first_delay", 30}}, "KiCad's Python took too long to start.", std::nullopt},
        {"exit before a line", {{"first", json::array()}, {"exit_after_first", true}}, SETUP_TEXT, std::nullopt},
        {"stderr flood", {{"stderr_flood", 1 << 20}, {"stderr", many_lines}}, std::nullopt,
         "KiCad runner wrote a standard-error line over 8192 bytes; such lines are cut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The warnings below are compared as a complete list, so records from the case before must
        // not be left in the capture.
        captured.clear();
        auto config = quick_config();
        // The runner stays silent for 30 seconds here, far past 300 ms. The other cases keep the
        // long limit, so a slow machine does not make them fail.
        if (std::string(c.name) == "silence past the limit") config.runner.ready_limit = 300ms;
        make(scenario({}, c.plan), config);
        auto result = call("read", {{"queryType", "document"}});
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), ConnectorError::make(-32001, *c.error));
            // A runner that never became ready must not have been sent the request, so nothing can
            // have been carried out.
            EXPECT_TRUE(requests().empty());
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(json_of(*result), (json{{"args", {{"queryType", "document"}}}, {"op", "read"}}));
        }
        std::vector<std::string> warnings;
        for (const auto& record : captured.records()) {
            if (record.target == TARGET && record.level == spdlog::level::warn) warnings.push_back(record.message);
        }
        // Comparing whole lists also catches a warning that no case asked for, or one that was
        // written twice.
        EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
        if (std::string(c.name) == "stderr flood") {
            auto lines = captured.messages(TARGET);
            EXPECT_NE(std::find(lines.begin(), lines.end(), "kicad runner: " + flood_line), lines.end());
            // Standard error is read alongside the replies, so its last line may reach the log
            // after the call has been answered; hence the polling.
            EXPECT_TRUE(wait_until([&] { return captured.contains("kicad runner: loading module 199"); }));
        }
        // Done inside the loop because pids() follows the current bridge, and the next case moves
        // on to another one.
        connector->stop();
        for (int pid : pids()) EXPECT_TRUE(wait_until([&] { return gone(pid); }));
    }
}

// The bridge is judged before the interpreter, and each failure has its own text: an incomplete
// bridge asks for a newer connector, an unusable interpreter asks for KiCad. Both are code -32001.
TEST_F(KicadTest, a_missing_bridge_or_interpreter_fails_before_anything_starts) {
    struct Case {
        const char* name;
        std::optional<std::string> bridge_env;  // relative to the test folder unless it starts with '/'
        std::optional<std::string> python_env;
        bool manifest_as_folder;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"relative bridge", "bridge", "/usr/bin/python3", false, UPDATE_TEXT},
        {"manifest missing", "/bare", "/usr/bin/python3", false, UPDATE_TEXT},
        {"manifest a folder", "/odd", "/usr/bin/python3", true, UPDATE_TEXT},
        {"relative python", "/ok", "python3", false, INSTALL_TEXT},
        {"missing python", "/ok", "/nowhere/python3", false, INSTALL_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir / ("setup-" + std::string(c.name));
        fs::create_directories(folder);
        if (c.manifest_as_folder) fs::create_directories(folder / "manifest.json");
        // Gives the two interpreter cases a bridge that passes, so that the interpreter is what
        // fails. The text shows that the manifest only has to be a regular file at this point; its
        // content is not looked at.
        if (std::string(c.name).starts_with("relative python") || std::string(c.name).starts_with("missing")) {
            write_text(folder / "manifest.json", "not even json");
        }
        // A value with a leading slash only marks that an absolute path is wanted and is replaced
        // by the case's real folder. "bridge" has no slash and is handed over as it stands, which
        // makes it the relative path under test.
        std::string bridge_value = c.bridge_env->starts_with('/') ? folder.string() : *c.bridge_env;
        ScopedEnv bridge_env("DREVON_KICAD_BRIDGE_DIR", bridge_value);
        ScopedEnv python_env("DREVON_KICAD_PYTHON", c.python_env);
        // Built without make(), because that would set up a working bridge. Both variables stay
        // set during construction and the call.
        KicadConnector lone(dir.path() / "resources", quick_config());
        auto result = run(lone.call_tool("execute", {{"code", "1"}}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ConnectorError::make(-32001, c.error));
    }
}

// The first request to a runner has id 1. The replies with 99, 1.0, "1", no id and -1 must all be
// passed over, as must the line that is not JSON, until the one with the integer 1 arrives. The
// 1.0 case matters because nlohmann's == treats 1.0 and 1 as equal, so a plain comparison would
// take the wrong reply.
TEST_F(KicadTest, replies_are_matched_by_id_and_everything_else_is_skipped) {
    make(scenario({replies({R"({"id": 99, "ok": true, "result": "another request"})", "not json at all",
                            R"({"id": 1.0, "ok": true, "result": "written as 1.0"})",
                            R"({"id": "1", "ok": true, "result": "a text id"})", R"({"ok": true, "result": "no id"})",
                            R"({"id": -1, "ok": true, "result": "negative"})",
                            R"({"id": $ID, "ok": true, "result": {"sheets": 2}})"})}));
    auto result = call("read", {{"queryType", "schematic"}, {"path", "/p/a.kicad_sch"}});
    ASSERT_TRUE(result) << result.error().message;
    // If one of the skipped replies had been taken, the result would be its string instead of the
    // object with the sheet count.
    EXPECT_EQ(*result, jobs::text(json{{"sheets", 2}}, false));
    // The request went out once, as compact JSON with sorted keys.
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.dump(),
              R"({"args":{"path":"/p/a.kicad_sch","queryType":"schematic"},"id":1,"op":"read"})");
}

// Neither the string "true" nor the number 1 counts as success. The error text is passed on when
// it is a string, even an empty one; a number or a missing error is replaced by the general
// sentence. The call itself succeeds, with a result marked as an error.
TEST_F(KicadTest, a_reply_whose_ok_is_not_exactly_true_is_an_error_result_and_the_runner_stays) {
    const std::vector<std::pair<std::string, json>> cases = {
        {R"({"id": $ID, "ok": "true", "error": "no board open", "result": 1})", {{"error", "no board open"}}},
        {R"({"id": $ID, "ok": 1, "error": 5})", {{"error", "KiCad reported an error."}}},
        {R"({"id": $ID, "ok": false, "error": ""})", {{"error", ""}}},
        {R"({"id": $ID})", {{"error", "KiCad reported an error."}}},
    };
    std::vector<json> actions;
    for (const auto& [line, expected] : cases) actions.push_back(replies({line}));
    make(scenario(actions));
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        auto result = call("read", {{"queryType", "board"}});
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, jobs::text(expected, true));
    }
    // All four replies came from the same process: an error result says nothing against the
    // runner's health.
    EXPECT_EQ(pids().size(), 1u);
    // Ids grow per runner.
    auto sent = requests();
    ASSERT_EQ(sent.size(), cases.size());
    // The ids run 1, 2, 3, 4 with no gap, because an error reply uses up a number like any other.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].second["id"], i + 1);
}

// A read changes nothing, so it can be asked again after a crash. The limit is one repeat: a
// request that kills the runner each time would otherwise start processes without end.
TEST_F(KicadTest, a_runner_dying_during_a_read_is_retried_once_on_a_fresh_runner) {
    // The runner takes the request and exits with status 3 without a reply. The scenario holds
    // this action once, so the second runner finds none left and echoes the request.
    const json dies = {{"exit", 3}};
    make(scenario({dies}));
    auto result = call("read", {{"queryType", "document"}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(json_of(*result)["op"], "read");
    auto sent = requests();
    // The same read was written down twice, first by runner 1, which died, and then by runner 2.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, 1);
    EXPECT_EQ(sent[1].first, 2);
    EXPECT_EQ(sent[1].second["id"], 1);  // a fresh runner counts from 1
    EXPECT_TRUE(captured.contains("KiCad's Python stopped during a read; asking a fresh runner"));
    EXPECT_TRUE(wait_until([&] { return gone(pids().at(0)); }));

    // Two deaths in a row: the outcome is unknown, and nothing runs a third time.
    make(scenario({dies, dies}));
    result = call("screenshot", {{"path", "/p/a.kicad_pcb"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (ConnectorError{-32005, "KiCad's Python stopped before replying (it may have crashed)." + UNKNOWN_SUFFIX,
                              UNKNOWN_DATA}));
    // The count is two although the test has sent more, since the second make() switched to a new
    // bridge with its own request file.
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_TRUE(captured.contains("KiCad job ended without a confirmed result: KiCad's Python stopped before replying"));
}

// Code may have changed files before the process died, and running it again could apply the change
// a second time. So the caller gets code -32005 with the unknown outcome, and the runner sees the
// request once.
TEST_F(KicadTest, a_runner_dying_during_an_execute_gives_an_unknown_outcome_without_a_retry) {
    make(scenario({{{"exit", 3}}}));
    auto result = call("execute", {{"code", "board.Delete(track)"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, -32005);
    EXPECT_EQ(result.error().data, UNKNOWN_DATA);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_FALSE(captured.contains("asking a fresh runner"));
    // The next call starts a fresh runner.
    ASSERT_TRUE(call("execute", {{"code", "1"}}));
    // One runner that died and one started for the following call; the connector stays usable
    // after the failure.
    EXPECT_EQ(pids().size(), 2u);
}

// Only a "restart" that is exactly true ends the runner. For execute the key is taken out of the
// result and a note is put in, replacing a note already there. For read the result goes out
// unchanged, yet the runner is still ended. An "error" key makes an execute result an error even
// when its value is null.
TEST_F(KicadTest, results_asking_for_a_restart_end_the_runner_after_the_reply) {
    struct Case {
        std::string op;
        std::string reply;
        ToolResult expected;
        bool restarted;
    };
    const std::string note =
        "KiCad's Python was restarted after this snippet because pcbnew stopped returning usable objects (usually "
        "board.Remove on an item the snippet still held; use board.Delete). Its file changes stand.";
    const std::vector<Case> cases = {
        {"execute", R"({"restart": true, "x": 1, "note": "old"})", jobs::text(json{{"note", note}, {"x", 1}}, false), true},
        {"execute", R"({"restart": false, "x": 1})", jobs::text(json{{"x", 1}}, false), false},
        {"execute", R"({"restart": "yes", "x": 1})", jobs::text(json{{"x", 1}}, false), false},
        {"execute", R"({"error": null})", jobs::text(json{{"error", nullptr}}, true), false},
        {"execute", R"({"error": "NameError", "restart": true})", jobs::text(json{{"error", "NameError"}, {"note", note}}, true), true},
        {"read", R"({"restart": true, "y": 2})", jobs::text(json{{"restart", true}, {"y", 2}}, false), true},
    };
    std::vector<json> actions;
    for (const auto& c : cases) actions.push_back(reply_with(c.reply));
    make(scenario(actions));
    // Counts runners started so far. It goes 1, then 2 for the second to fifth case because the
    // first asked for a restart, then 3 for the sixth because the fifth did.
    std::size_t expected_runners = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const json args = c.op == "execute" ? json{{"code", "x"}} : json{{"queryType", "board"}};
        auto result = call(c.op, args);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, c.expected);
        // Checked before the restart is counted: the new process starts with the next call, not as
        // part of the one that asked for it.
        EXPECT_EQ(pids().size(), expected_runners);
        if (c.restarted) {
            // pids().back() is the runner that has just answered, the latest one started.
            EXPECT_TRUE(wait_until([&] { return gone(pids().back()); }));
            ++expected_runners;
        }
    }
}

// The argument check comes before the busy check and before a job number is handed out. A
// malformed call therefore gets the same answer at any time and leaves the numbering alone.
TEST_F(KicadTest, execute_without_a_string_code_is_refused_without_a_job_even_while_busy) {
    make(scenario({{{"sleep", 0.5}}, {{"sleep", 0.5}}}));
    // Covers a code that is no string, arguments that are no object at all, and an object that
    // lacks the key.
    for (const json& args : {json{{"code", 42}}, json(nullptr), json::array({"code"}), json("print(1)"),
                             json{{"source", "1"}}}) {
        auto result = call("execute", args);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, jobs::text(json{{"error", "`code` must be a string of Python."}}, true)) << args.dump();
    }
    EXPECT_TRUE(pids().empty());

    // Two calls at once: exactly one runs, the other is refused as busy.
    auto first = call_later("read", {{"queryType", "document"}});
    // Which of the two calls wins is left open, so the loop below counts the refusals instead of
    // expecting a certain one. The 0.5 second sleep keeps the winner running long enough for the
    // other to meet it.
    auto second = call_later("read", {{"queryType", "board"}});
    std::vector<Result<ToolResult>> answers;
    answers.push_back(first.get());
    answers.push_back(second.get());
    int busy = 0;
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        if (text_of(*answer).find("\"busy\":true") != std::string::npos) {
            ++busy;
            EXPECT_EQ(answer->is_error, true);
            // The refused call is told the id of the job that is in the way, not an id of its own.
            EXPECT_EQ(json_of(*answer)["jobId"], job_id(1));
        }
    }
    EXPECT_EQ(busy, 1);
    // The refused read never reached the runner. It is not queued for later either, since the next
    // count below is two.
    EXPECT_EQ(requests().size(), 1u);

    // While the next job runs, a bad execute still gets its own answer, not busy.
    auto running = call_later("read", {{"queryType", "pins"}});
    // Once the runner has noted the second request, the job is certainly under way, so the bad
    // execute below really meets a busy connector.
    ASSERT_TRUE(wait_until([&] { return requests().size() == 2; }));
    auto refused = call("execute", {{"code", 42}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(json_of(*refused), (json{{"error", "`code` must be a string of Python."}}));
    ASSERT_TRUE(running.get());
    // Neither refusal took a job number.
    auto last = call("execute", {{"code", "2"}, {"extra", true}});
    ASSERT_TRUE(last);
    // Id 3 follows from the two reads before it. The additional "extra" argument is passed through
    // to the runner and not filtered out.
    EXPECT_EQ(requests().back().second, (json{{"args", {{"code", "2"}, {"extra", true}}}, {"id", 3}, {"op", "execute"}}));
    // The job was the third, and its result has already been returned by the call itself, so
    // asking for it again is an error. Had a refusal taken a number, this id would belong to
    // another job.
    EXPECT_EQ(call("execute_status", {{"jobId", job_id(3)}})->is_error, true);  // already collected
}

// Tool names are compared exactly, including their case, and an unknown one is a protocol error
// with code -32602, not a result marked as an error. Listing the tools must not cost the start of
// a Python process.
TEST_F(KicadTest, unknown_tools_are_invalid_parameters_and_the_tool_list_starts_nothing) {
    make(scenario({}));
    for (const char* name : {"Execute", "READ", "screenshots", ""}) {
        auto result = call(name, json::object());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ConnectorError::make(-32602, fmt::format("Unknown KiCad tool: {}", name)));
    }
    auto tools = run(connector->list_tools());
    ASSERT_TRUE(tools);
    std::vector<std::string> names;
    for (const auto& tool : *tools) names.push_back(tool.name);
    // The order is part of the check, and the lines below reach the tools by these positions.
    EXPECT_EQ(names, (std::vector<std::string>{"execute", "read", "screenshot", "execute_status"}));
    EXPECT_EQ(tools->at(0).input_schema["required"], json::array({"code"}));
    EXPECT_EQ(tools->at(1).input_schema["properties"]["queryType"]["enum"].size(), 8u);
    EXPECT_EQ(tools->at(2).input_schema["properties"]["layers"]["items"], (json{{"type", "string"}}));
    // Leaving out the job id has to stay allowed for execute_status.
    EXPECT_FALSE(tools->at(3).input_schema.contains("required"));
    EXPECT_TRUE(tools->at(0).description->ends_with("others report busy and do not run."));
    EXPECT_TRUE(pids().empty());
    EXPECT_TRUE(connector->has_host_probe());
}

// A job that outlasts the caller's wait leaves its result to be collected with execute_status. The
// first of nine must be gone and the second still there, so exactly eight finished results are
// kept and the oldest is dropped first.
TEST_F(KicadTest, nine_uncollected_results_push_out_the_first) {
    auto config = quick_config();
    // So short that a call returns with the job still running and its id in the text, which starts
    // with ZELVO_MCP_JOB.
    config.job_wait = 10ms;
    // Each job waits for the test's word, so none can end within the caller's wait.
    std::vector<json> held;
    for (int n = 1; n <= 9; ++n) held.push_back({{"await", fmt::format("release-{}", n)}});
    make(scenario(held), config);
    // The counter moves on only when a job was really accepted. A busy answer means that the job
    // before has not finished yet, so the same number is tried again after a short pause.
    for (int started = 1; started <= 9;) {
        auto answer = call("read", {{"queryType", "document"}});
        ASSERT_TRUE(answer);
        if (text_of(*answer).find("\"busy\":true") != std::string::npos) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        EXPECT_TRUE(text_of(*answer).starts_with("ZELVO_MCP_JOB ")) << text_of(*answer);
        EXPECT_NE(text_of(*answer).find(job_id(started)), std::string::npos);
        // Written only after job number `started` is known to run. The runner finds the file in
        // its bridge folder and finishes, which makes room for the next job.
        write_text(bridge / fmt::format("release-{}", started), "");
        ++started;
    }
    // Let the ninth finish, then collect.
    std::optional<Result<ToolResult>> ninth;
    // While the ninth job runs, execute_status answers with the same ZELVO_MCP_JOB text, so
    // polling goes on until something else comes back. An error ends the polling too and is caught
    // by the assertion below.
    EXPECT_TRUE(wait_until([&] {
        ninth = call("execute_status", {{"jobId", job_id(9)}});
        return !*ninth || !text_of(**ninth).starts_with("ZELVO_MCP_JOB ");
    }, 60s));
    ASSERT_TRUE(*ninth);
    auto& ninth_result = **ninth;
    EXPECT_EQ(json_of(ninth_result)["op"], "read");
    // An id that has been pushed out gets an error result with status "unknown", not a failed
    // call.
    auto first = call("execute_status", {{"jobId", job_id(1)}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->is_error, true);
    EXPECT_EQ(json_of(*first)["status"], "unknown");
    auto second = call("execute_status", {{"jobId", job_id(2)}});
    ASSERT_TRUE(second);
    EXPECT_EQ(json_of(*second)["op"], "read");
}

TEST_F(KicadTest, a_job_past_its_limit_ends_the_runner_with_an_unknown_outcome) {
    // The limit covers starting a runner, so the job that must fit in it (a
    // fresh runner's first) gets seconds; the one that must not never ends.
    auto config = quick_config();
    // Five seconds have to cover the start of Python as well, because the last call of this test
    // runs under the same limit.
    config.job_limit = 5s;
    make(scenario({{{"await", "never"}}}), config);
    auto result = call("execute", {{"code", "while True: pass"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, -32005);
    EXPECT_EQ(result.error().data, UNKNOWN_DATA);
    EXPECT_TRUE(result.error().message.starts_with("KiCad was still working after "));
    // Five seconds is less than a whole minute, so the number in the message is of no interest
    // here and only the text on both sides of it is checked.
    EXPECT_TRUE(result.error().message.ends_with("minutes, so it was stopped and restarted." + UNKNOWN_SUFFIX));
    // The job that ran too long was not tried again on another runner.
    ASSERT_EQ(pids().size(), 1u);
    EXPECT_TRUE(wait_until([&] { return gone(pids().at(0)); }));
    // A fresh runner serves the next call.
    ASSERT_TRUE(call("execute", {{"code", "1"}}));
    EXPECT_EQ(pids().size(), 2u);
}

TEST_F(KicadTest, the_job_limit_message_gives_whole_minutes) {
    // Builds the message from the default job_limit, which pins that limit at 15 minutes and the
    // warning that unknown_outcome() appends. The cast to minutes drops a remainder, so 15 minutes
    // and 59 seconds would still read 15.
    auto error = run([]() -> Task<Result<ToolResult>> {
        // With no runner at all the attempt fails at once; only the message is looked at here.
        co_return std::unexpected(unknown_outcome(
            fmt::format("KiCad was still working after {} minutes, so it was stopped and restarted.",
                        std::chrono::duration_cast<std::chrono::minutes>(KicadConfig{}.job_limit).count())));
    }());
    EXPECT_EQ(error.error().message,
              "KiCad was still working after 15 minutes, so it was stopped and restarted." + UNKNOWN_SUFFIX);
}

// The replies are played in the order of the calls, one file or folder per call, and all on one
// runner. Moving a call therefore means moving its reply as well.
TEST_F(KicadTest, screenshots_pass_png_through_and_render_svg_then_clean_up) {
    const fs::path shots = dir / "tmp";
    // The length is given so that exactly the eight signature bytes are taken. What follows is no
    // real PNG, which shows that such a file is handed over byte for byte without being decoded.
    const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "not checked";
    write_text(shots / "shot-1/board.png", png_bytes);
    write_text(shots / "shot-2/sheet.svg",
               R"(<svg xmlns="http://www.w3.org/2000/svg" width="297" height="210"><rect width="10" height="10"/></svg>)");
    write_text(shots / "shot-3/both.png", png_bytes);
    write_text(shots / "shot-3/both.svg", "<svg/>");
    write_text(shots / "shot-5/broken.svg", "<svg");
    // The folder exists but stays empty, so the image named for it passes the check on its place
    // and then fails to open.
    fs::create_directories(shots / "shot-4");
    write_text(dir / "outside/keep.png", png_bytes);
    auto reply = [](json result) { return reply_with(result.dump()); };
    make(scenario({reply({{"png", (shots / "shot-1/board.png").string()}, {"page", 1}}),
                   reply({{"svg", (shots / "shot-2/sheet.svg").string()}}),
                   reply({{"png", (shots / "shot-3/both.png").string()}, {"svg", (shots / "shot-3/both.svg").string()}}),
                   reply({{"png", (shots / "shot-4/missing.png").string()}}),
                   reply({{"svg", (shots / "shot-5/broken.svg").string()}}),
                   reply(json::array({"png"})),
                   reply({{"png", (dir / "outside/keep.png").string()}})}));

    auto first = call("screenshot", {{"path", "/p/a.kicad_pcb"}});
    ASSERT_TRUE(first) << first.error().message;
    // The image is the first item of the content; what is left of the runner's result, without the
    // image path, follows as text in the second.
    EXPECT_EQ(first->content.at(0), (json{{"data", util::base64(png_bytes)}, {"mimeType", "image/png"}, {"type", "image"}}));
    EXPECT_EQ(text_of(*first, 1), R"({"page":1})");
    EXPECT_FALSE(first->is_error.has_value());
    // Taking the image also removes the folder it stood in, since nothing else was in it.
    EXPECT_FALSE(fs::exists(shots / "shot-1"));

    auto second = call("screenshot", {{"path", "/p/a.kicad_sch"}});
    ASSERT_TRUE(second) << second.error().message;
    // The result held nothing but the path, so an empty object remains.
    EXPECT_EQ(text_of(*second, 1), "{}");
    EXPECT_FALSE(fs::exists(shots / "shot-2"));

    auto third = call("screenshot", {{"path", "/p/a.kicad_pcb"}});
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(third->content.at(0)["data"], util::base64(png_bytes));  // "png" wins over "svg"
    EXPECT_TRUE(fs::exists(shots / "shot-3/both.svg"));              // the folder keeps what it still holds

    auto missing = call("screenshot", {{"path", "/p/a.kicad_pcb"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ConnectorError::make(-32603, "Could not read KiCad's image: No such file or directory"));
    EXPECT_TRUE(fs::is_directory(shots / "shot-4"));  // nothing was read, so nothing is removed

    auto broken = call("screenshot", {{"path", "/p/a.kicad_sch"}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, -32603);
    EXPECT_TRUE(broken.error().message.starts_with("KiCad's SVG could not be read: ")) << broken.error().message;

    auto none = call("screenshot", {{"path", "/p/a.kicad_pcb"}});
    ASSERT_FALSE(none);
    // The reply was an array that contains the word "png". A path is only looked for in an object,
    // so this counts as no image.
    EXPECT_EQ(none.error(), ConnectorError::make(-32603, "KiCad returned no image."));

    auto outside = call("screenshot", {{"path", "/p/a.kicad_pcb"}});
    ASSERT_FALSE(outside);
    // The path came from the runner, but that alone does not allow reading or deleting a file: it
    // must lie below the temporary folder.
    EXPECT_EQ(outside.error(), ConnectorError::make(-32603, OUTSIDE_TEXT));
    EXPECT_EQ(read_text(dir / "outside/keep.png"), png_bytes);
    EXPECT_TRUE(fs::is_directory(shots));
    // Errors of the screenshot step keep the runner.
    EXPECT_EQ(pids().size(), 1u);
}

// Places are judged after links and ".." have been resolved. shot/../../outside/keep.png climbs
// out of the folder and is refused, while shot/../other/b.png ends at other/b.png and is accepted.
// A missing file outside gives the same error as an existing one, so the answer does not tell
// whether it is there.
TEST_F(KicadTest, screenshots_read_and_delete_only_images_inside_the_temporary_folder) {
    const fs::path tmp = dir / "tmp";
    const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "image";
    struct Case {
        const char* name;
        fs::path image;      // the path the runner names
        bool read;           // read (and deleted), or refused with nothing deleted
        // Paths that must still exist afterwards, links included.
        std::vector<fs::path> kept;
        // Paths that must be gone. Empty for the refused cases.
        std::vector<fs::path> removed = {};
    };
    const std::vector<Case> cases = {
        {"inside", tmp / "shot/a.png", true, {tmp}, {tmp / "shot"}},
        {"outside", dir / "outside/keep.png", false, {dir / "outside/keep.png"}},
        {"missing outside", dir / "outside/none.png", false, {dir / "outside/keep.png"}},
        {"a link pointing out", tmp / "linked/link.png", false, {tmp / "linked/link.png", dir / "outside/keep.png"}},
        {"a folder link pointing out", tmp / "out/keep.png", false, {tmp / "out", dir / "outside/keep.png"}},
        {"'..' leading out", tmp / "shot/../../outside/keep.png", false, {dir / "outside/keep.png", tmp / "shot"}},
        {"'..' staying inside", tmp / "shot/../other/b.png", true, {tmp / "shot"}, {tmp / "other"}},
        {"the temporary folder itself", tmp, false, {tmp}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is rebuilt for each case because an accepted one deletes part of it.
        // remove_all() deletes the links themselves and does not follow them.
        fs::remove_all(tmp);
        fs::remove_all(dir / "outside");
        write_text(dir / "outside/keep.png", png_bytes);
        write_text(tmp / "shot/a.png", png_bytes);
        write_text(tmp / "other/b.png", png_bytes);
        fs::create_directories(tmp / "linked");
        fs::create_symlink(dir / "outside/keep.png", tmp / "linked/link.png");
        fs::create_directory_symlink(dir / "outside", tmp / "out");

        // Calls the screenshot step directly with a made-up runner result, so no Python process
        // takes part and only the handling of the path is tested.
        auto shown = run(screenshot(json{{"png", c.image.string()}}));
        if (c.read) {
            ASSERT_TRUE(shown) << shown.error().message;
            EXPECT_EQ(shown->content.at(0)["data"], util::base64(png_bytes));
        } else {
            ASSERT_FALSE(shown);
            EXPECT_EQ(shown.error(), ConnectorError::make(-32603, OUTSIDE_TEXT));
        }
        // symlink_status() looks at the link itself. Following it would report on the target and
        // miss a link that had been deleted.
        for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
        for (const auto& path : c.removed) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        // Holds for the accepted cases too: neither reading nor cleaning up may touch the file
        // outside.
        EXPECT_EQ(read_text(dir / "outside/keep.png"), png_bytes);
    }
}

TEST_F(KicadTest, the_svg_of_a_dense_board_over_10_mib_becomes_a_png) {
    // Tracks as a board's drawing holds them: thousands of paths, one segment a line, four decimals.
    std::string segments;
    // A hundred steps of 2.97 add up to 297, the full width of the drawing, going up and down by
    // one unit in turn.
    for (int step = 1; step <= 100; ++step) segments += step % 2 == 1 ? "\nl2.9700 1.0000" : "\nl2.9700 -1.0000";
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="297" height="210">)" "\n";
    // Adds whole paths until the text has passed 10 MiB, 10485760 bytes, so the size does not
    // depend on how long a single path is.
    for (int track = 0; svg.size() <= (std::size_t{10} << 20); ++track) {
        // The remainder keeps the starting height within the 210 units of the page however many
        // tracks are needed.
        svg += fmt::format(R"(<path fill="none" stroke="#c83434" stroke-width="0.25" d="M0 {}{}"/>)" "\n",
                           track % 210, segments);
    }
    svg += "</svg>\n";
    const fs::path image = dir / "tmp/shot/board.svg";
    write_text(image, svg);

    auto shown = run(screenshot(json{{"svg", image.string()}}));
    ASSERT_TRUE(shown) << shown.error().message;
    const auto png = util::base64_decode(shown->content.at(0)["data"].get<std::string>());
    ASSERT_TRUE(png);
    // The longer side becomes 2000 pixels; the shorter is 210 * 2000 / 297 = 1414.1, rounded up to
    // 1415.
    EXPECT_EQ(png_size(*png), std::make_pair(2000u, 1415u));
    EXPECT_FALSE(fs::exists(dir / "tmp/shot"));
}

TEST(KicadImageTaking, reads_and_removes_only_images_inside_the_temporary_folder_and_their_empty_folders) {
    TempDir dir;
    // A plain test without the fixture, so it points TMPDIR at its own folder itself.
    ScopedEnv temporary("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "tmp/link");
    struct Case {
        fs::path image;
        fs::path folder;
        bool taken;  // read and removed, or refused and left alone
        bool folder_kept;
    };
    const std::vector<Case> cases = {
        {dir / "tmp/shot/a.png", dir / "tmp/shot", true, false},
        {dir / "tmp/shot/../a.png", dir / "tmp", true, true},  // the temporary folder itself
        {dir / "tmp/a.png", dir / "tmp", true, true},
        {dir / "home/Documents/a.png", dir / "home/Documents", false, true},
        {dir / "tmp/link/a.png", dir / "elsewhere", false, true},  // inside only by a link
        {"a.png", "", false, true},                                 // beside the test, not in the temporary folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.string());
        // The last case is a bare relative name. It is not written, so the test leaves no file in
        // the working folder.
        if (!c.folder.empty()) write_text(c.image, "image");
        auto taken = take_image(c.image);
        if (c.taken) {
            EXPECT_EQ(taken, "image");
        } else {
            EXPECT_EQ(taken, std::unexpected(OUTSIDE_TEXT));
        }
        if (!c.folder.empty()) {
            // A refused image must still be there, and a taken one must be gone.
            EXPECT_EQ(fs::exists(c.image), !c.taken);
            EXPECT_EQ(fs::exists(c.folder), c.folder_kept);
        }
    }
    // Something else in the folder keeps it.
    write_text(dir / "tmp/busy/a.png", "image");
    write_text(dir / "tmp/busy/other.txt", "other");
    // The image is returned and deleted as usual; only the removal of the folder is given up,
    // without turning into an error.
    EXPECT_EQ(take_image(dir / "tmp/busy/a.png"), "image");
    EXPECT_FALSE(fs::exists(dir / "tmp/busy/a.png"));
    EXPECT_TRUE(fs::exists(dir / "tmp/busy/other.txt"));
}

// A listening Unix socket at `path`, as an agent in the temporary folder keeps one.
struct ListeningSocket {
    // A failure leaves bound false instead of throwing, and the test asserts on it. The descriptor
    // is opened with close-on-exec, so a child process does not inherit it.
    explicit ListeningSocket(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto text = path.string();
        // sun_path has a small fixed size and must also hold the terminating zero, so a path of
        // exactly that size is already too long.
        if (fd < 0 || text.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        // bind() creates the socket file at the path, and listen() makes it accept connections.
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    }
    // Closing frees the descriptor but leaves the socket file in place; the test clears it away
    // with the folder.
    ~ListeningSocket() {
        if (fd >= 0) ::close(fd);
    }
    // Not copyable, since two objects with the same descriptor would close it twice.
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    int fd;
    bool bound = false;
};

TEST(KicadImageTaking, only_a_regular_file_that_was_read_is_removed) {
    TempDir dir;
    ScopedEnv temporary("TMPDIR", (dir / "tmp").string());
    const fs::path shot = dir / "tmp/shot";
    const fs::path image = shot / "a.png";
    // Declared outside the loop so that the socket still listens while take_image() looks at its
    // file. The lambdas below fill it by reference.
    std::optional<ListeningSocket> agent;
    struct Case {
        const char* name;
        std::function<void()> make;            // puts something at `image`
        std::function<void()> before_removal;  // runs between the read and the removal
        std::expected<std::string, std::string> taken;
        // True for the oversized file as well, although its content is not returned: it is refused
        // for its size but still cleared away.
        bool removed;  // the image and its folder are gone, or both are left as they were
        std::string left = {};  // the text of the file left in place, when one is
    };
    // Opening a FIFO that nobody writes to would normally block, so the test would hang there if
    // the image were opened in the ordinary way. The socket, the folder and the FIFO each come
    // back with the system's reason and stay where they are.
    const std::vector<Case> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0) << std::strerror(errno); }, {},
         std::unexpected(std::string("Could not read KiCad's image: Invalid argument")), false},
        {"a socket", [&] { ASSERT_TRUE(agent.emplace(image).bound) << std::strerror(errno); }, {},
         std::unexpected(std::string("Could not read KiCad's image: No such device or address")), false},
        {"an empty folder", [&] { fs::create_directory(image); }, {},
         std::unexpected(std::string("Could not read KiCad's image: Is a directory")), false},
        {"a file replaced between read and removal", [&] { write_text(image, "image"); },
         [&] {
             // The rename puts a different file under the same name after the image was read. The
             // removal has to notice that it is no longer the file that was read, or it would
             // delete someone else's data.
             write_text(shot / "other", "someone else's");
             fs::rename(shot / "other", image);
         },
         std::string("image"), false, "someone else's"},
        {"a regular file", [&] { write_text(image, "image"); }, {}, std::string("image"), true},
        // Sparse: the size alone refuses it, so nothing is written or read.
        {"a regular file too large to read",
         [&] {
             write_text(image, "");
             // One byte above the limit, the smallest size that must be refused.
             fs::resize_file(image, MAX_IMAGE_BYTES + 1);
         },
         {}, std::unexpected(std::string("Could not read KiCad's image: File too large")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent.reset();
        fs::remove_all(dir / "tmp");
        // Makes the folder but not the image; c.make() decides what stands at that path.
        fs::create_directories(shot);
        c.make();
        // Remembered without following links, to be compared after a refusal.
        const auto before = fs::symlink_status(image).type();

        EXPECT_EQ(take_image(image, c.before_removal), c.taken);
        if (c.removed) {
            // If the folder is gone, the image in it is gone too.
            EXPECT_FALSE(fs::exists(fs::symlink_status(shot)));
        } else {
            EXPECT_EQ(fs::symlink_status(image).type(), before);
        }
        // In the replaced case both files are regular, so the type cannot tell them apart and the
        // text has to.
        if (!c.left.empty()) {
            EXPECT_EQ(read_text(image), c.left);
        }
    }
}

// The sides are scaled by one factor and rounded up to whole pixels: 50 * 2000 / 101 = 990.1 gives
// 991, and 10000 by 1 still gets a height of 1. Exact arithmetic would give 2000 for the longer
// sides 13 and 101; the expected 2001 pins the rounding as it is. Without width and height the
// viewBox supplies the size, and large drawings are scaled down.
TEST(KicadRasterize, scales_the_longer_side_to_2000_pixels_on_white) {
    struct Case {
        const char* size;
        std::uint32_t width;
        std::uint32_t height;
    };
    const std::vector<Case> cases = {
        {R"(width="297" height="210")", 2000, 1415}, {R"(width="100" height="100")", 2000, 2000},
        {R"(width="13" height="13")", 2001, 2001},   {R"(width="101" height="50")", 2001, 991},
        {R"(width="10000" height="1")", 2000, 1},    {R"(viewBox="0 0 40 20")", 2000, 1000},
        {R"(width="5000" height="8000")", 1250, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto png = rasterize(fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" {}/>)", c.size));
        ASSERT_TRUE(png) << png.error();
        EXPECT_EQ(png_size(*png), std::make_pair(c.width, c.height));
    }
}

// The drawing is 20 by 10 units and becomes 2000 by 1000 pixels, so one unit is 100 pixels. The
// samples at (500,500), (1500,500) and (1950,950) are the units (5,5) in the square, (15,5) at the
// circle's centre and (19.5,9.5) in the empty corner.
TEST(KicadRasterize, transparent_areas_come_out_white_and_drawn_ones_keep_their_colour) {
    auto png = rasterize(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="10" height="10" fill="#ff0000"/><circle cx="15" cy="5" r="3" fill="#0000ff" fill-opacity="0.5"/></svg>)");
    ASSERT_TRUE(png) << png.error();
    // Kept in the build folder for a reviewer to look at.
    std::ofstream("kicad_rasterize_sample.png", std::ios::binary) << *png;
    struct Reader {
        std::string_view bytes;
    } reader{*png};
    // cairo calls this repeatedly for the next bytes and expects exactly that many, so a short
    // rest is reported as a read error. The view is shortened each time to remember the position.
    auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto* source = static_cast<Reader*>(closure);
        if (source->bytes.size() < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, source->bytes.data(), length);
        source->bytes.remove_prefix(length);
        return CAIRO_STATUS_SUCCESS;
    };
    // cairo returns a surface object even on failure, so the status has to be asked for before the
    // pixels are touched.
    cairo_surface_t* image = cairo_image_surface_create_from_png_stream(read, &reader);
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    const auto pixel = [&](int x, int y) {
        // Rows are found by the stride, which may be larger than four bytes times the width.
        // Copying into an integer avoids assumptions about alignment.
        const unsigned char* row = cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
        std::uint32_t value;
        std::memcpy(&value, row + x * 4, 4);
        return value;  // premultiplied ARGB in native order
    };
    EXPECT_EQ(pixel(1950, 950), 0xFFFFFFFFu);  // nothing drawn: opaque white
    // Half of the white remains in red and green, 255 * 0.5 = 127.5, stored as 7F; blue is full in
    // both layers and stays FF.
    EXPECT_EQ(pixel(1500, 500), 0xFF7F7FFFu);  // half-transparent blue over white
    EXPECT_EQ(pixel(500, 500), 0xFFFF0000u);   // the red square
    cairo_surface_destroy(image);
}

TEST(KicadRasterize, unreadable_svg_gives_the_parser_reason) {
    // An empty text, a cut-off tag, part of a PNG signature and plain words: each must be refused
    // with an error, not drawn as an empty picture.
    for (std::string_view input : {std::string_view(""), std::string_view("<svg"), std::string_view("\x89PNG\r\n", 6),
                                   std::string_view("just text")}) {
        auto png = rasterize(input);
        ASSERT_FALSE(png) << input;
        EXPECT_TRUE(png.error().starts_with("KiCad's SVG could not be read: ")) << png.error();
        // Longer than the fixed beginning, so a reason really follows it.
        EXPECT_GT(png.error().size(), std::string_view("KiCad's SVG could not be read: ").size());
    }
}

// A process counts when the file name of its executable is one of KiCad's programs, whatever its
// case, and when it belongs to the same user. Look-alikes such as kicad-cli or mykicad do not
// count, nor does a folder named kicad in the path.
TEST_F(KicadTest, check_host_looks_for_kicad_among_the_users_processes) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving fake processes other owners takes root";
    struct Process {
        std::string executable;
        bool mine = true;
    };
    struct Case {
        const char* name;
        std::vector<Process> processes;
        std::optional<ConnectorError> error;
    };
    const auto closed = ConnectorError::make(-32001, "Open KiCad to connect.");
    const std::vector<Case> cases = {
        {"bundle kicad", {{"/sbin/launchd"}, {"/Applications/KiCad/KiCad.app/Contents/MacOS/kicad"}}, std::nullopt},
        {"pcbnew", {{"/bin/bash"}, {"/usr/bin/pcbnew"}}, std::nullopt},
        {"upper-case eeschema", {{"/opt/EESCHEMA"}}, std::nullopt},
        {"only look-alikes",
         {{"/usr/bin/kicad-cli"}, {"/opt/kicad.py"}, {"/usr/bin/python3"}, {"/opt/kicad/runner.py"}, {"/usr/bin/mykicad"}},
         closed},
        {"another user's kicad", {{"/usr/bin/kicad", false}}, closed},
        {"no processes", {}, closed},
    };
    auto config = quick_config();
    // Points the check at a made-up process folder, so the processes of the machine running the
    // test play no part.
    config.proc_root = dir / "proc";
    config.process_reuse_within = 0s;  // every case reads its own process list
    make(scenario({}), config);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "proc");
        fs::create_directories(dir / "proc");
        int pid = 100;
        for (const auto& process : c.processes) {
            const auto folder = dir / "proc" / std::to_string(pid++);
            fs::create_directories(folder);
            // The target need not exist: what counts is the path written in the link, as with the
            // exe link in the real /proc.
            fs::create_symlink(process.executable, folder / "exe");
            // As in /proc, a process's folder belongs to its (effective) user.
            const uid_t owner = process.mine ? ::geteuid() : ::geteuid() + 1;
            // A group of -1 leaves the group unchanged. Changing the owner is what needs root.
            ASSERT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        auto result = run(connector->check_host());
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result) << result.error().message;
        }
    }
    // With the process list missing altogether, the check cannot know whether KiCad runs. It must
    // say so with its own code, -32005, and not claim that KiCad is closed.
    fs::remove_all(dir / "proc");
    auto unreadable = run(connector->check_host());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), ConnectorError::make(-32005, "KiCad process check unavailable"));
    EXPECT_TRUE(pids().empty());  // the check never starts the runner
}

// After a line that is too long the reply is lost, so the call fails and the runner is ended. The
// error is the plain -32603 about the size, without the unknown-outcome data.
TEST_F(KicadTest, an_over_long_output_line_fails_the_call_at_once_and_ends_the_runner) {
    auto config = quick_config();
    // Lowered to 1 MiB, so a line of 1048577 characters, one more than the limit, is enough.
    config.runner.stdout_line_limit = std::size_t{1} << 20;
    // The runner writes the long line and then nothing more: only a call that
    // fails at once gets an error here; one waiting on for a reply would return
    // a still-running job after the wait.
    make(scenario({replies({std::string((std::size_t{1} << 20) + 1, 'y')}), reply_with("1")}), config);
    auto failed = call("execute", {{"code", "print(1)"}});
    ASSERT_FALSE(failed) << text_of(*failed);
    EXPECT_EQ(failed.error(),
              ConnectorError::make(-32603, "KiCad's reply was larger than the 1 MiB limit, so it could not be read."));
    ASSERT_EQ(pids().size(), 1u);
    EXPECT_TRUE(wait_until([&] { return gone(pids()[0]); })) << "the runner is ended";

    auto next = call("read", {{"queryType", "document"}});
    ASSERT_TRUE(next) << next.error().message;
    // The second action was still waiting in the scenario and is played by the fresh runner.
    EXPECT_EQ(*next, jobs::text(1, false));
    EXPECT_EQ(pids().size(), 2u);
}

// Stopping is not final: the connector drops its runner and starts another when the next call
// needs one.
TEST_F(KicadTest, stop_ends_an_idle_runner_and_the_next_call_starts_a_new_one) {
    make(scenario({}));
    ASSERT_TRUE(call("read", {{"queryType", "document"}}));
    ASSERT_EQ(pids().size(), 1u);
    connector->stop();
    // Checked once and without polling, unlike elsewhere, because stop() may return only when the
    // process has been reaped.
    EXPECT_TRUE(gone(pids().at(0)));  // the stop waited for the exit
    ASSERT_TRUE(call("read", {{"queryType", "document"}}));
    EXPECT_EQ(pids().size(), 2u);
}

// Rebuilding the registry must keep the KiCad connector, because a new object would not know the
// running jobs and uncollected results of the old one.
TEST(KicadRegistry, the_one_kicad_connector_survives_rebuilds) {
    // Unset, so a value from the surrounding environment cannot decide which bridge is used.
    ScopedEnv bridge("DREVON_KICAD_BRIDGE_DIR", std::nullopt);
    auto registry = ConnectorRegistry::with_data_dir("/resources", {});
    auto kicad = registry->get("kicad");
    // The cast shows that the entry is the built-in connector and not another kind under the same
    // name; a missing entry would fail here as well.
    ASSERT_NE(std::dynamic_pointer_cast<KicadConnector>(kicad), nullptr);
    registry->rebuild({});
    // Compares pointers, so an equal but newly made connector would not pass.
    EXPECT_EQ(registry->get("kicad"), kicad);
    registry->shutdown();
}
