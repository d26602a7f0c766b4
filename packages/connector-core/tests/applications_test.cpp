/*
 * Checks the launcher that starts desktop applications and reports how far their bridges have
 * come. Most tests go through Harness, which gives the launcher a settable clock, a canned
 * discovery and short waits, then reads the report out of the tool result's text. Bridges are
 * FakeBridge objects whose answers a test flips, and processes are either real ones or links in a
 * FakeProc tree. Launch records live in the launcher, so successive calls on one harness build on
 * each other, and the order of calls and clock moves within a test matters.
 */
#include "applications.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/process.hpp"
#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"
#include "support/fake_app_bundle.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace core = drevon_connector_core;
namespace applications = drevon_connector_core::applications;
namespace connectors = drevon_connector_core::connectors;
namespace platform = drevon_connector_core::platform;
namespace runtime = drevon_connector_core::runtime;
using connectors::ConnectorError;
using connectors::installations::InstalledApplications;
using core::testing::FakeAppBundle;
using core::testing::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Statuses as they appear in the report; the rarer ones are written out where they are checked.
constexpr std::string_view LAUNCHING = "launching";
constexpr std::string_view WAITING = "waiting_for_connection";
constexpr std::string_view READY = "ready";

// A bridge whose answers the test sets: a host probe, or a tool list.
class FakeBridge final : public connectors::Connector {
public:
    FakeBridge(std::string slug, bool host_probe) : slug_(std::move(slug)), host_probe_(host_probe) {}

    // Atomic, so a test may flip or read these even while a coroutine of the bridge is running on
    // another thread.
    std::atomic<bool> answers{false};
    std::atomic<int> probes{0};
    std::atomic<int> lists{0};
    // Waited out before an answer is given. A value above the harness's probe_limit of 100 ms
    // makes the bridge too slow to count.
    runtime::Duration delay{0};

    const std::string& slug() const override { return slug_; }
    bool has_host_probe() const override { return host_probe_; }
    connectors::Task<connectors::Result<void>> check_host() override {
        // Counted before the delay, so a probe that is given up on is still recorded.
        ++probes;
        if (delay > 0s) co_await runtime::sleep_for(delay);
        // Read after the delay, so the answer reflects the flag at the end of the wait and not at
        // its start.
        if (!answers) co_return std::unexpected(ConnectorError::make(-32001, "Open it to connect."));
        co_return connectors::Result<void>{};
    }
    connectors::Task<connectors::Result<std::vector<connectors::ToolDescriptor>>> list_tools() override {
        ++lists;
        if (delay > 0s) co_await runtime::sleep_for(delay);
        if (!answers) co_return std::unexpected(ConnectorError::make(-32001, "not reachable"));
        // An empty list is still a success: readiness depends on the call being answered, not on
        // there being tools.
        co_return std::vector<connectors::ToolDescriptor>{};
    }
    connectors::Task<connectors::Result<connectors::ToolResult>> call_tool(std::string, json) override {
        // Readiness is judged without calling a tool, so this only fills the interface, with the
        // JSON-RPC code for an unknown method.
        co_return std::unexpected(ConnectorError::make(-32601, "no tools"));
    }

private:
    std::string slug_;
    bool host_probe_;
};

// The map is taken by value, so the coroutine frame owns its copy and the task does not refer back
// to the harness. As a free function it also avoids a coroutine that depends on the captures of a
// lambda.
runtime::Task<InstalledApplications> answer_installed(InstalledApplications installed) { co_return installed; }

// A /proc look-alike holding processes with the given executables.
struct FakeProc {
    TempDir root;
    // The link may dangle, since creating it only stores the path, so executables under /opt need
    // not exist. Adding the same pid twice throws, because the link is already there.
    void add(int pid, const fs::path& executable) {
        fs::create_directories(root / std::to_string(pid));
        fs::create_symlink(executable, root / std::to_string(pid) / "exe");
    }
};

// One launcher with its discovery, bridges and clock under the test's control.
struct Harness {
    // Keeps the launch records from one request to the next. A new Harness therefore starts with
    // no memory of earlier launches.
    core::Applications launcher;
    // What discovery reports, from application id to executable. Left empty, it means nothing is
    // installed.
    InstalledApplications installed;
    // An id without an entry here reaches the launcher as a null connector.
    std::map<std::string, std::shared_ptr<FakeBridge>> bridges;
    // The records' clock stands still at `clock_base + clock_offset`; a test ages
    // the records by moving the offset.
    runtime::Clock::time_point clock_base = runtime::Clock::now();
    runtime::Duration clock_offset{0};
    // Lets a test show that an answer was given without looking for installed applications at all.
    std::atomic<int> discoveries{0};
    // Every check reads the process list anew: the tests change it between checks.
    platform::ProcessScanConfig scan{"/proc", 3s, 0s};
    // Length of one unit of waitSeconds, so a request for 10 waits for at most about 200 ms here
    // instead of ten seconds.
    runtime::Duration wait_unit = 20ms;

    // The lambdas capture this, so the harness must outlive each call that uses the config. They
    // see later changes to the harness, while wait_unit and scan are copied and must be set before
    // the config is made.
    applications::LauncherConfig config() {
        applications::LauncherConfig config;
        config.discover = [this] {
            ++discoveries;
            return answer_installed(installed);
        };
        config.clock = [this] { return clock_base + clock_offset; };
        config.wait_unit = wait_unit;
        config.poll_interval = 5ms;
        // Well below the 1 s delay that the readiness table gives to slow bridges, and long enough
        // for one that answers at once.
        config.probe_limit = 100ms;
        config.process_scan = scan;
        return config;
    }
    applications::ConnectorLookup lookup() {
        return [this](std::string_view slug) -> connectors::ConnectorPtr {
            auto found = bridges.find(std::string(slug));
            // A null pointer stands for an id that has no connector, a case the launcher must cope
            // with.
            if (found == bridges.end()) return nullptr;
            return found->second;
        };
    }
    connectors::Result<json> request(const std::string& method, json params) {
        // Returns when the launcher has its answer, which can be before the started program has
        // left its mark. That is why tests follow up with wait_for_launches.
        return runtime::block_on(launcher.call(lookup(), method, std::move(params), config()));
    }
    // The report of an `open_application` call that must be answered.
    json open(json arguments) {
        auto answer = request("tools/call", {{"name", "open_application"}, {"arguments", std::move(arguments)}});
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
        // The failure is already recorded above. A null value goes back, so a status check in the
        // caller fails as well instead of reading an answer that is not there.
        if (!answer) return json();
        return report_of(*answer);
    }
    // The report is JSON text inside a JSON string, so it needs a second parse. The size checks
    // make sure the result holds nothing besides one text item.
    static json report_of(const json& answer) {
        EXPECT_EQ(answer.size(), 1u) << answer.dump();
        EXPECT_EQ(answer.at("content").size(), 1u) << answer.dump();
        const auto& item = answer.at("content").at(0);
        EXPECT_EQ(item.at("type"), "text");
        return json::parse(item.at("text").get<std::string>());
    }
};

// The default of 0 asks for the present state without any waiting time.
json args(std::string application, std::uint64_t wait_seconds = 0) {
    return {{"application", std::move(application)}, {"waitSeconds", wait_seconds}};
}

}  // namespace

// Ids are compared exactly: "Blender" and "blender " are refused although "blender" is supported.
TEST(Launcher, supported_applications) {
    for (auto id : {"unreal", "blender", "sketchup", "rhino", "kicad", "fusion"}) {
        EXPECT_TRUE(applications::supported(id)) << id;
    }
    for (auto id : {"nx", "solidworks", "altium", "revit", "files", "applications", "Blender", "", "blender "}) {
        EXPECT_FALSE(applications::supported(id)) << id;
    }
}

// The table also fixes the order of the checks: first the method and tool name, then the shape of
// the arguments, then the range of waitSeconds, and last whether the application is supported. So
// "nx" with 11 is told about the range and not that it is unsupported.
TEST(Launcher, request_reading) {
    Harness harness;
    // The literal is split because a hex escape takes every hex digit that follows. Without the
    // break, "\x93" would swallow the 1 and 0 of "10".
    const std::string expected_en_dash = "Expected an application slug and waitSeconds (0\xE2\x80\x93" "10)";
    struct Refused {
        std::string method;
        json params;
        ConnectorError error;
    };
    auto unknown = ConnectorError::make(-32601, "Unknown application operation");
    auto unreadable = ConnectorError::make(-32602, expected_en_dash);
    auto too_long = ConnectorError::make(-32602, "waitSeconds must be between 0 and 10");
    auto call = [](json arguments) { return json{{"name", "open_application"}, {"arguments", std::move(arguments)}}; };
    // Braces around name and value pairs build a JSON object, and braces around plain values an
    // array, so both argument forms are covered. The positional order is application, waitSeconds,
    // executorReady, which is why a boolean in second place or a fourth element is unreadable.
    std::vector<Refused> refused = {
        {"tools/list", json::object(), unknown},
        {"Tools/Call", call(args("blender")), unknown},
        {"tools/call", {{"name", "open_app"}, {"arguments", args("blender")}}, unknown},
        {"tools/call", {{"arguments", args("blender")}}, unknown},
        {"tools/call", nullptr, unknown},
        {"tools/call", {{"name", "open_application"}}, unreadable},
        {"tools/call", call(nullptr), unreadable},
        {"tools/call", call("blender"), unreadable},
        {"tools/call", call({{"waitSeconds", 1}}), unreadable},
        {"tools/call", call({{"application", "blender"}, {"waitSeconds", -1}}), unreadable},
        {"tools/call", call({{"application", "blender"}, {"waitSeconds", 2.5}}), unreadable},
        {"tools/call", call({{"application", "blender"}, {"waitSeconds", "5"}}), unreadable},
        {"tools/call", call({{"application", "blender"}, {"waitSeconds", nullptr}}), unreadable},
        {"tools/call", call({{"application", "blender"}, {"executorReady", "yes"}}), unreadable},
        {"tools/call", call({{"application", "blender"}, {"force", true}}), unreadable},
        {"tools/call", call({{"application", 7}}), unreadable},
        {"tools/call", call(json::array()), unreadable},
        {"tools/call", call({"blender", 1, true, 4}), unreadable},
        {"tools/call", call({"blender", true}), unreadable},
        {"tools/call", call({{"application", "blender"}, {"waitSeconds", 11}}), too_long},
        {"tools/call", call({"nx", 11}), too_long},
    };
    for (const auto& c : refused) {
        auto answer = harness.request(c.method, c.params);
        ASSERT_FALSE(answer) << c.method << " " << c.params.dump();
        EXPECT_EQ(answer.error(), c.error) << c.method << " " << c.params.dump();
    }

    // Readable forms reach the answer (here: an application not supported here).
    std::vector<json> readable = {
        json{"nx"},
        json{"nx", 10},
        json{"nx", 3, true},
        {{"application", "nx"}, {"waitSeconds", 10}, {"executorReady", false}},
        {{"executorReady", true}, {"application", "nx"}},
    };
    for (const auto& arguments : readable) {
        // "unsupported" is an answer and not an error, so reaching it proves that the arguments
        // were read. The 10 used here is the largest wait accepted.
        EXPECT_EQ(harness.open(arguments).value("status", ""), "unsupported") << arguments.dump();
    }
    // Neither a refused request nor an unsupported application gets as far as discovery.
    EXPECT_EQ(harness.discoveries, 0);
}

TEST(Launcher, unsupported_and_not_installed_answers) {
    Harness harness;
    // Any process check would fail here and answer "failed".
    harness.scan.proc_root = "/nonexistent/proc";

    auto answer = harness.request("tools/call", {{"name", "open_application"}, {"arguments", args("nx")}});
    ASSERT_TRUE(answer);
    // The default object type of nlohmann::json sorts its keys, which makes the exact text stable
    // at both levels.
    EXPECT_EQ(answer->dump(),
              R"({"content":[{"text":"{\"application\":\"nx\",\"detail\":\"This application is not supported on this )"
              R"(operating system.\",\"processRunning\":false,\"status\":\"unsupported\"}","type":"text"}]})");
    for (auto id : {"Blender", "files", "applications", "solidworks"}) {
        auto report = harness.open(args(id));
        // The id comes back as it was given, so "Blender" keeps its capital.
        EXPECT_EQ(report, (json{{"application", id},
                                {"detail", "This application is not supported on this operating system."},
                                {"processRunning", false},
                                {"status", "unsupported"}}));
    }
    EXPECT_EQ(harness.discoveries, 0);

    auto report = harness.open(args("blender"));
    EXPECT_EQ(report.dump(),
              R"({"application":"blender","detail":"No application executable was detected. Install the )"
              R"(application or check its installation location.","processRunning":false,"status":"not_installed"})");
    EXPECT_EQ(harness.discoveries, 1);
}

// The started program does not stay, so the checks find no process and only the launch record can
// hold back another start. The clock moves through 0, 30, 119, 120, 125 and 126 s, with launches
// expected at 0, 120 and 126.
TEST(Launcher, launches_again_only_when_the_record_is_two_minutes_old_or_the_bridge_was_ready) {
    FakeAppBundle app(FakeAppBundle::Mode::exits);
    Harness harness;
    harness.installed = {{"blender", app.executable()}};
    auto bridge = std::make_shared<FakeBridge>("blender", true);
    harness.bridges["blender"] = bridge;

    auto report = harness.open(args("blender"));
    EXPECT_EQ(report.dump(),
              R"({"application":"blender","detail":"Startup was requested; no application process or ready bridge )"
              R"(has been observed yet. Call openApplication again with waitSeconds: 10.","processRunning":false,)"
              R"("status":"launching"})");
    ASSERT_TRUE(app.wait_for_launches(1));

    // Within two minutes of the launch nothing is started again.
    for (auto age : {30s, 119s}) {
        harness.clock_offset = age;
        report = harness.open(args("blender", 1));
        EXPECT_EQ(report["status"], LAUNCHING) << age.count();
    }
    // Gives an unwanted launch time to show itself before the count is taken.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(app.launches().size(), 1u);

    // The limit is inclusive: at exactly 120 s the record is old enough. This launch renews it, so
    // at 125 s the record is only 5 s old.
    harness.clock_offset = 120s;
    EXPECT_EQ(harness.open(args("blender"))["status"], LAUNCHING);
    ASSERT_TRUE(app.wait_for_launches(2));

    // A bridge seen ready, then gone (the user quit): the next call launches at once.
    bridge->answers = true;
    harness.clock_offset = 125s;
    report = harness.open(args("blender"));
    // No process exists, yet processRunning is true, because an answering bridge is taken as proof
    // that the application runs.
    EXPECT_EQ(report.dump(),
              R"({"application":"blender","detail":"The application bridge is responding. Discover its tools and )"
              R"(continue.","processRunning":true,"status":"ready"})");
    bridge->answers = false;
    // The record is just 6 s old and would hold the launch back by age alone. Having seen the
    // bridge ready in between is what lifts that.
    harness.clock_offset = 126s;
    EXPECT_EQ(harness.open(args("blender"))["status"], LAUNCHING);
    ASSERT_TRUE(app.wait_for_launches(3));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app.launches().size(), 3u);
}

TEST(Launcher, calls_arriving_together_launch_once) {
    FakeAppBundle app(FakeAppBundle::Mode::exits);
    Harness harness;
    harness.installed = {{"kicad", app.executable()}};
    auto config = harness.config();
    boost::asio::io_context io;
    // Sized up front, because each completion handler keeps a reference to its slot and the vector
    // must not reallocate.
    std::vector<std::optional<connectors::Result<json>>> answers(4);
    for (auto& slot : answers) {
        auto calling = harness.launcher.call(harness.lookup(), "tools/call",
                                             {{"name", "open_application"}, {"arguments", args("kicad")}}, config);
        // Nothing runs until io.run(), so all four calls are waiting before the first one starts.
        // They then take turns on a single thread wherever one suspends.
        boost::asio::co_spawn(io, std::move(calling), [&slot](std::exception_ptr, connectors::Result<json> answer) {
            slot = std::move(answer);
        });
    }
    io.run();
    for (const auto& answer : answers) {
        // The outer check fails if a call never finished, the inner one if it finished with an
        // error.
        ASSERT_TRUE(answer && *answer);
        EXPECT_EQ(Harness::report_of(**answer)["status"], LAUNCHING);
    }
    ASSERT_TRUE(app.wait_for_launches(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(app.launches().size(), 1u);
}

TEST(Launcher, a_launched_application_is_found_by_its_full_executable_name) {
    // The bundle's name is longer than the 15 characters Linux keeps as a process name.
    FakeAppBundle app(FakeAppBundle::Mode::stays);
    // Guards the premise of the test: with a name of 15 characters or fewer, a match on the
    // shortened process name would pass as well.
    ASSERT_GT(app.name().size(), 15u);
    Harness harness;
    harness.installed = {{"unreal", app.executable()}};
    // A real process has to start and be noticed, so the units are longer: a wait of 10 allows up
    // to about 5 s.
    harness.wait_unit = 500ms;
    // A bridge without a host probe is asked for its tools only once the process runs.
    auto bridge = std::make_shared<FakeBridge>("unreal", false);
    // The bridge would answer from the start, so what the call waits for is the process.
    bridge->answers = true;
    harness.bridges["unreal"] = bridge;

    auto report = harness.open(args("unreal", 10));
    EXPECT_EQ(report["status"], READY);
    EXPECT_EQ(report["processRunning"], true);
    EXPECT_GE(bridge->lists, 1);
    ASSERT_TRUE(app.wait_for_launches(1));

    // Running now: no second launch, whatever the record says.
    harness.clock_offset = 600s;
    EXPECT_EQ(harness.open(args("unreal"))["status"], READY);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app.launches().size(), 1u);
}

TEST(Launcher, an_application_running_without_its_bridge_needs_attention_after_two_minutes) {
    FakeAppBundle app(FakeAppBundle::Mode::exits);
    Harness harness;
    harness.installed = {{"sketchup", app.executable()}};
    // The application's process, started by the user rather than the launcher.
    boost::asio::io_context io;
    // Starting the resident program directly keeps it out of app.launches(). The harness still
    // scans the real /proc, so this child has to be found there by its executable.
    auto user_started = platform::ChildProcess::spawn(io.get_executor(), {app.resident().string(), {"60"}, {}, {}}, {});
    ASSERT_TRUE(user_started) << user_started.error().alternate();

    // Nothing is launched, but this first sighting starts the two-minute count that the next
    // checks measure against.
    auto report = harness.open(args("sketchup"));
    EXPECT_EQ(report.dump(),
              R"({"application":"sketchup","detail":"Application process is running; its Zelvo bridge is not ready. )"
              R"(Call openApplication again with waitSeconds: 10.","processRunning":true,"status":"waiting_for_connection"})");
    harness.clock_offset = 119s;
    EXPECT_EQ(harness.open(args("sketchup"))["status"], WAITING);
    harness.clock_offset = 120s;
    report = harness.open(args("sketchup", 1));
    EXPECT_EQ(report.dump(),
              R"({"application":"sketchup","detail":"The bridge has not connected within two minutes. Check the )"
              R"(application window and its Zelvo plug-in. The cause has not been identified; no restart was )"
              R"(attempted.","processRunning":true,"status":"needs_attention"})");
    EXPECT_TRUE(app.launches().empty());

    // Once the process is gone, the old record no longer holds the launch back.
    ASSERT_TRUE(user_started->kill());
    // A killed child stays listed in /proc until it is waited for, so this must come before the
    // next check.
    auto ended = user_started->wait_for(60s);
    ASSERT_TRUE(ended && *ended);
    harness.clock_offset = 121s;
    EXPECT_EQ(harness.open(args("sketchup"))["status"], LAUNCHING);
    EXPECT_TRUE(app.wait_for_launches(1));
}

// Each row gets its own harness, so no launch record carries over from one to the next.
TEST(Launcher, readiness_probes) {
    struct Case {
        std::string name;
        std::optional<bool> host_probe;  // none: no connector under the id
        bool answers;
        runtime::Duration delay;
        bool running;
        std::string_view status;
        // Whether list_tools was called at all. The slow bridge counts as asked, since the call is
        // counted before its delay.
        bool tools_listed;
    };
    std::vector<Case> cases = {
        {"host probe answers", true, true, 0ms, false, READY, false},
        {"host probe fails", true, false, 0ms, true, WAITING, false},
        {"host probe too slow", true, true, 1s, true, WAITING, false},
        {"tool list while running", false, true, 0ms, true, READY, true},
        {"tool list too slow", false, true, 1s, true, WAITING, true},
        {"no tool list without a process", false, true, 0ms, false, LAUNCHING, false},
        {"no connector", std::nullopt, true, 0ms, true, WAITING, false},
    };
    for (const auto& c : cases) {
        FakeAppBundle app(FakeAppBundle::Mode::exits);
        FakeProc proc;
        // The folder differs from that of the discovered executable, so the process can only be
        // matched by its file name.
        if (c.running) proc.add(4321, "/opt/elsewhere/" + app.name());
        Harness harness;
        harness.scan.proc_root = proc.root.path();
        harness.installed = {{"rhino", app.executable()}};
        std::shared_ptr<FakeBridge> bridge;
        if (c.host_probe) {
            bridge = std::make_shared<FakeBridge>("rhino", *c.host_probe);
            bridge->answers = c.answers;
            bridge->delay = c.delay;
            harness.bridges["rhino"] = bridge;
        }
        auto report = harness.open(args("rhino"));
        EXPECT_EQ(report["status"], c.status) << c.name;
        // Only the launching row reports no process. The first row has none either, but its bridge
        // answers, and that counts as running.
        EXPECT_EQ(report["processRunning"], c.status != LAUNCHING) << c.name;
        if (bridge) {
            EXPECT_EQ(bridge->lists > 0, c.tools_listed) << c.name;
        }
        // A bridge ready at once spares the discovery.
        if (c.status == READY && c.host_probe == true) {
            EXPECT_EQ(harness.discoveries, 0) << c.name;
        }
        if (c.status == LAUNCHING) {
            EXPECT_TRUE(app.wait_for_launches(1)) << c.name;
        }
    }
}

// No bridge is registered, so ready can only come from a running process together with
// executorReady. The third row has the process without the flag and stays waiting.
TEST(Launcher, fusion_is_ready_when_its_process_runs_and_the_caller_vouches_for_it) {
    struct Case {
        std::string process;
        bool executor_ready;
        std::string_view status;
    };
    std::vector<Case> cases = {
        {"Autodesk Fusion", true, READY},
        {"Fusion360", true, READY},
        {"Autodesk Fusion", false, WAITING},
    };
    for (const auto& c : cases) {
        FakeProc proc;
        // Only the last part of the path is the process name, and it may contain a space.
        proc.add(77, "/opt/Autodesk/webdeploy/production/abc/" + c.process);
        Harness harness;
        harness.scan.proc_root = proc.root.path();
        // The process names are Fusion's whatever the discovered executable is called.
        harness.installed = {{"fusion", "/opt/Autodesk/Autodesk Fusion.app/Contents/MacOS/Fusion Launcher"}};
        auto report = harness.open({{"application", "fusion"}, {"waitSeconds", 0}, {"executorReady", c.executor_ready}});
        EXPECT_EQ(report["status"], c.status) << c.process << " " << c.executor_ready;
        EXPECT_EQ(report["processRunning"], true) << c.process;
    }
}

TEST(Launcher, failed_checks_and_launches_are_answers_with_a_warning) {
    const std::string check_failed = "Could not check the application process. No launch was attempted.";
    const std::string launch_failed = "The operating system could not open the application.";
    // A folder that can be listed but holds no processes, so the process check passes and the
    // launch itself is reached.
    TempDir empty_proc;
    struct Case {
        fs::path proc_root;
        fs::path executable;
        std::string detail;
        std::string warning;
    };
    // The rows fail one step later each time: listing the processes, getting a name to look for
    // out of "/", finding a bundle around the executable, and starting it. In the last row the
    // program started is named after the bundle, Missing, and not after the discovered kicad.
    std::vector<Case> cases = {
        {"/nonexistent/proc", "/opt/kicad/kicad", check_failed,
         "Application process check failed for kicad: listing /nonexistent/proc: No such file or directory"},
        {empty_proc.path(), "/", check_failed, "Application process check failed for kicad: Invalid application path"},
        {empty_proc.path(), "/opt/kicad/bin/kicad", launch_failed,
         "Application launch failed for kicad: Application bundle not found"},
        {empty_proc.path(), "/opt/Missing.app/Contents/MacOS/kicad", launch_failed,
         "Application launch failed for kicad: opening /opt/Missing.app: starting "
         "/opt/Missing.app/Contents/MacOS/Missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        // Made anew for each row before the call, so the messages compared below belong to this
        // row alone.
        core::log::CaptureSink log;
        Harness harness;
        harness.scan.proc_root = c.proc_root;
        harness.installed = {{"kicad", c.executable}};
        auto report = harness.open(args("kicad", 2));
        // A failure comes back as an ordinary report and not as an error. Its detail is general,
        // while paths and system messages appear only in the log.
        EXPECT_EQ(report, (json{{"application", "kicad"},
                                {"detail", c.detail},
                                {"processRunning", false},
                                {"status", "failed"}}))
            << c.executable;
        // Comparing whole lists means exactly one warning, with nothing logged besides it.
        EXPECT_EQ(log.messages(applications::LOG_TARGET), std::vector<std::string>{c.warning}) << c.executable;
    }
}
