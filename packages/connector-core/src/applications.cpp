/*
 * Answers a request to open a CAD application with a short JSON report on its process and bridge.
 * Applications::call reads the arguments, returns early when the bridge already responds, and
 * otherwise goes through find_or_launch and then wait_for_bridge. The first holds the mutex while
 * it settles discovery, the process scan and a possible launch; the second polls without holding
 * it. Both use the Attempt records, whose time and ready flag decide whether a launch is due and
 * when a silent bridge is reported as needing attention.
 */
#include "applications.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/launch.hpp"
#include "runtime/timeout.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core {

namespace fs = std::filesystem;
using connectors::ConnectorError;
using connectors::Result;
using json = nlohmann::json;
using util::ErrorChain;

namespace applications {

namespace {

// An id missing here gets an "unsupported" report from call, not an error. The branches for
// "fusion" in process_ids and wait_for_bridge compare against the same spelling, so renaming it
// here alone would switch them off.
constexpr std::array<std::string_view, 6> SUPPORTED = {"unreal", "blender", "sketchup", "rhino", "kicad", "fusion"};

// Fusion's process carries one of these names whatever its executable's path says.
constexpr std::array<std::string_view, 2> FUSION_PROCESS_NAMES = {"Autodesk Fusion", "Fusion360"};

}  // namespace

bool supported(std::string_view application) {
    return std::find(SUPPORTED.begin(), SUPPORTED.end(), application) != SUPPORTED.end();
}

// The path is checked even for "fusion", whose own file name is then replaced by the fixed names.
// For "/Applications/Blender.app/Contents/MacOS/Blender" the scan looks for "Blender"; a path
// ending in a slash has no file name and is refused.
runtime::Task<std::expected<std::vector<int>, ErrorChain>> process_ids(std::string application, fs::path executable,
                                                                       platform::ProcessScanConfig scan) {
    auto name = executable.filename().string();
    if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
        co_return std::unexpected(ErrorChain("Invalid application path"));
    }
    std::vector<std::string> names;
    if (application == "fusion") {
        names.assign(FUSION_PROCESS_NAMES.begin(), FUSION_PROCESS_NAMES.end());
    } else {
        names.push_back(std::move(name));
    }
    // Process names in /proc/<pid>/comm stop at 15 characters, so the scan
    // compares the executables' full file names instead.
    auto scanning = platform::find_processes_named(std::move(names), std::move(scan));
    auto ids = co_await std::move(scanning);
    co_return ids;
}

// A failed scan stays an error and is not folded into false: find_or_launch launches on "not
// running", so the two outcomes must remain distinguishable.
runtime::Task<std::expected<bool, ErrorChain>> process_running(std::string application, fs::path executable,
                                                               platform::ProcessScanConfig scan) {
    auto checking = process_ids(std::move(application), std::move(executable), std::move(scan));
    auto ids = co_await std::move(checking);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    co_return !ids->empty();
}

// Climbs from the executable towards the root and stops at the first ".app" directory, so with
// nested bundles the innermost one is opened. From
// "/Applications/Blender.app/Contents/MacOS/Blender" it passes MacOS and Contents and opens
// "/Applications/Blender.app".
runtime::Task<std::expected<void, ErrorChain>> launch(fs::path executable, runtime::Duration limit) {
    std::optional<fs::path> bundle;
    for (fs::path current = executable;;) {
        if (current.extension() == ".app") {
            bundle = current;
            break;
        }
        auto parent = current.parent_path();
        // Both tests are needed to end the climb: the parent of a one-part relative path is empty,
        // while the parent of "/" is "/" itself and would loop forever.
        if (parent.empty() || parent == current) break;
        current = std::move(parent);
    }
    if (!bundle) co_return std::unexpected(ErrorChain("Application bundle not found"));
    auto opening = platform::open_application(std::move(*bundle), limit);
    auto opened = co_await std::move(opening);
    co_return opened;
}

namespace {

constexpr std::string_view READY_DETAIL = "The application bridge is responding. Discover its tools and continue.";
constexpr std::string_view UNSUPPORTED_DETAIL = "This application is not supported on this operating system.";
constexpr std::string_view NOT_INSTALLED_DETAIL =
    "No application executable was detected. Install the application or check its installation location.";
constexpr std::string_view CHECK_FAILED_DETAIL = "Could not check the application process. No launch was attempted.";
constexpr std::string_view LAUNCH_FAILED_DETAIL = "The operating system could not open the application.";
constexpr std::string_view LAUNCHING_DETAIL =
    "Startup was requested; no application process or ready bridge has been observed yet. Call openApplication "
    "again with waitSeconds: 10.";
constexpr std::string_view WAITING_DETAIL =
    "Application process is running; its Zelvo bridge is not ready. Call openApplication again with waitSeconds: 10.";
// The two minutes are fixed text, while the threshold is config.relaunch_after; a change to that
// default has to be made here as well.
constexpr std::string_view NEEDS_ATTENTION_DETAIL =
    "The bridge has not connected within two minutes. Check the application window and its Zelvo plug-in. The "
    "cause has not been identified; no restart was attempted.";

// The upper bound is also spelled out in the two INVALID_PARAMS messages in call, and the details
// above advise a wait of 10, so these have to change together.
constexpr std::uint64_t MAX_WAIT_SECONDS = 10;

// The defaults stand for arguments left out: no waiting, which still gives one readiness round,
// and no executor vouched for.
struct Request {
    std::string application;
    std::uint64_t wait_seconds = 0;
    bool executor_ready = false;
};

std::optional<std::uint64_t> read_wait_seconds(const json& value) {
    // Unsigned values are taken first because is_number_integer holds for them too, and reading
    // one above the int64 range as signed could turn it negative. Such a value passes here and is
    // refused by the range check in call.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;  // negative, fractional, or not a number at all
}

// The tool's arguments: an object with "application" and the optional
// "waitSeconds" and "executorReady" (no other key), or the same values as an
// array whose last one or two may be left off.
std::optional<Request> read_request(const json& arguments) {
    Request request;
    auto read_application = [&](const json& value) {
        if (!value.is_string()) return false;
        request.application = value.get<std::string>();
        return true;
    };
    auto read_wait = [&](const json& value) {
        auto seconds = read_wait_seconds(value);
        if (!seconds) return false;
        request.wait_seconds = *seconds;
        return true;
    };
    auto read_ready = [&](const json& value) {
        if (!value.is_boolean()) return false;
        request.executor_ready = value.get<bool>();
        return true;
    };
    if (arguments.is_object()) {
        bool has_application = false;
        for (const auto& [key, value] : arguments.items()) {
            // Stays false for an unknown key, which is how extra keys make the whole request
            // unreadable.
            bool ok = false;
            if (key == "application") {
                ok = read_application(value);
                has_application = true;
            } else if (key == "waitSeconds") {
                ok = read_wait(value);
            } else if (key == "executorReady") {
                ok = read_ready(value);
            }
            if (!ok) return std::nullopt;
        }
        if (!has_application) return std::nullopt;
        return request;
    }
    if (arguments.is_array()) {
        if (arguments.empty() || arguments.size() > 3) return std::nullopt;
        if (!read_application(arguments[0])) return std::nullopt;
        if (arguments.size() > 1 && !read_wait(arguments[1])) return std::nullopt;
        if (arguments.size() > 2 && !read_ready(arguments[2])) return std::nullopt;
        return request;
    }
    return std::nullopt;
}

// {"content":[{"type":"text","text":report}]}, the report's keys in this order.
json answer(const std::string& application, std::string_view status, std::string_view detail, bool process_running) {
    nlohmann::ordered_json report;
    report["application"] = application;
    report["detail"] = detail;
    report["processRunning"] = process_running;
    report["status"] = status;
    json item = json::object();
    item["type"] = "text";
    // The report is a JSON string inside the result, so a reader parses it a second time. Invalid
    // UTF-8 is replaced because the default handler would throw, and the "unsupported" report
    // echoes the caller's own application string.
    item["text"] = report.dump(-1, ' ', false, json::error_handler_t::replace);
    json content = json::array();
    content.push_back(std::move(item));
    json result = json::object();
    result["content"] = std::move(content);
    return result;
}

// Records and the ages computed from them must both come from this clock; subtracting a time of
// another clock would make the relaunch_after comparisons meaningless.
runtime::Clock::time_point stamp(const LauncherConfig& config) {
    return config.clock ? config.clock() : runtime::Clock::now();
}

// Whether the application's bridge takes calls: its host probe when the
// connector has one, else (only while its process runs) a tool list. Failures
// and time-outs count as not ready.
runtime::Task<bool> bridge_ready(ConnectorLookup lookup, std::string application, bool running,
                                 runtime::Duration limit) {
    connectors::ConnectorPtr connector;
    if (lookup) connector = lookup(application);
    if (!connector) co_return false;
    if (connector->has_host_probe()) {
        auto probing = connector->check_host();
        auto probed = co_await runtime::timeout(limit, std::move(probing));
        // Two layers are checked: the outer value is missing when the limit ran out, the inner one
        // when the probe itself failed.
        co_return probed.has_value() && probed->has_value();
    }
    if (!running) co_return false;
    auto listing = connector->list_tools();
    auto listed = co_await runtime::timeout(limit, std::move(listing));
    co_return listed.has_value() && listed->has_value();
}

using Attempts = std::map<std::string, Attempt>;

runtime::Task<void> record_ready(runtime::AsyncMutex& mutex, Attempts& attempts, std::string application,
                                 runtime::Clock::time_point now) {
    auto guard = co_await mutex.lock();
    // Replaces whatever was recorded before. The ready flag ends the relaunch pause: if the
    // process is later found gone, find_or_launch starts the application again without waiting for
    // relaunch_after.
    attempts[application] = Attempt{now, true};
}

// What the locked part of a call found: a final answer, or the executable, whether
// its process ran, and the time of the record the wait is measured from.
struct Decision {
    // When set, call returns it as it is and skips the wait; start is filled in only when this is
    // empty.
    std::optional<json> answer;
    fs::path executable;
    bool running = false;
    runtime::Clock::time_point start;
};

// Discovery, the process check and a launch run under the lock, so two calls
// never both decide to launch.
runtime::Task<Decision> find_or_launch(runtime::AsyncMutex& mutex, Attempts& attempts, std::string application,
                                       const LauncherConfig& config) {
    Decision decision;
    // Held across each co_await below and released on every return. Until then, record_ready in
    // other calls waits too, so a slow discovery or launch delays their answers.
    auto guard = co_await mutex.lock();
    connectors::installations::InstalledApplications installed;
    if (config.discover) {
        auto discovering = config.discover();
        installed = co_await std::move(discovering);
    } else {
        auto discovering = connectors::installations::discover();
        installed = co_await std::move(discovering);
    }
    auto entry = installed.find(application);
    if (entry == installed.end()) {
        decision.answer = answer(application, "not_installed", NOT_INSTALLED_DETAIL, false);
        co_return decision;
    }
    decision.executable = entry->second;

    auto checking = process_running(application, decision.executable, config.process_scan);
    auto running = co_await std::move(checking);
    // Without a known process state a launch could open a second instance, so the call ends here.
    // The cause goes to the log and the caller gets a fixed sentence.
    if (!running) {
        log::warn(LOG_TARGET, "Application process check failed for {}: {}", application, running.error().alternate());
        decision.answer = answer(application, "failed", CHECK_FAILED_DETAIL, false);
        co_return decision;
    }
    decision.running = *running;

    auto record = attempts.find(application);
    bool start_it = false;
    // A running process is never launched again, however old its record. Without a process, a
    // missing or ready record means launch now; otherwise the earlier launch or sighting gets its
    // time to come up. With the default of two minutes, a call 90 seconds after the record only
    // waits, and one at 120 seconds launches again.
    if (decision.running) {
        // Seen running: the first sighting is recorded, a known record stays.
        if (record == attempts.end()) attempts[application] = Attempt{stamp(config), false};
    } else if (record == attempts.end() || record->second.ready) {
        start_it = true;
    } else {
        start_it = stamp(config) - record->second.time >= config.relaunch_after;
    }
    if (start_it) {
        auto launching = launch(decision.executable, config.launch_limit);
        auto launched = co_await std::move(launching);
        if (!launched) {
            log::warn(LOG_TARGET, "Application launch failed for {}: {}", application, launched.error().alternate());
            decision.answer = answer(application, "failed", LAUNCH_FAILED_DETAIL, false);
            co_return decision;
        }
        // Written only after a successful launch, so a failed one does not start a new pause and
        // leaves any older record untouched.
        attempts[application] = Attempt{stamp(config), false};
    }
    // The entry exists on each path that gets here: a running process was recorded above, a launch
    // has just written one, and skipping the launch requires an earlier record.
    decision.start = attempts.at(application).time;
    co_return decision;
}

// Readiness rounds until the bridge answers or the wait is over, then the final
// answer. The lock is taken only to record a ready bridge, so waits of different
// calls run side by side. The wait is real time, whatever clock stamps the records.
runtime::Task<json> wait_for_bridge(runtime::AsyncMutex& mutex, Attempts& attempts, Request request,
                                    ConnectorLookup lookup, Decision decision, const LauncherConfig& config) {
    const auto& application = request.application;
    // The cast loses nothing because call has already limited the wait to MAX_WAIT_SECONDS.
    auto deadline = runtime::Clock::now() + config.wait_unit * static_cast<std::int64_t>(request.wait_seconds);
    for (;;) {
        auto checking = process_running(application, decision.executable, config.process_scan);
        auto checked = co_await std::move(checking);
        // A failed scan counts as not running for this round only, and the next round scans again.
        bool running = checked.value_or(false);
        // Fusion has no connector to probe: the caller vouches for its executor.
        bool ready = application == "fusion" && request.executor_ready && running;
        if (!ready) {
            auto probing = bridge_ready(lookup, application, running, config.probe_limit);
            ready = co_await std::move(probing);
        }
        if (ready) {
            auto recording = record_ready(mutex, attempts, application, stamp(config));
            co_await std::move(recording);
            co_return answer(application, "ready", READY_DETAIL, true);
        }
        // Tested after the probes and before the pause, so a wait of 0 still gets one full round.
        // With a wait of 1, a 500 ms pause and quick probes, rounds start at about 0, 0.5 and 1
        // second. A slow probe can carry the call past the deadline.
        if (runtime::Clock::now() >= deadline) break;
        co_await runtime::sleep_for(config.poll_interval);
    }

    auto final_checking = process_running(application, decision.executable, config.process_scan);
    auto final_check = co_await std::move(final_checking);
    // If this last scan fails, the state seen under the lock is reported instead; after a launch
    // by this same call that state is still "not running".
    bool running = final_check.value_or(decision.running);
    // Age is measured from the record, not from the start of this call, so repeated short calls
    // add up to the threshold. It is tested first and therefore wins over both "waiting" and
    // "launching".
    if (stamp(config) - decision.start >= config.relaunch_after) {
        co_return answer(application, "needs_attention", NEEDS_ATTENTION_DETAIL, running);
    }
    if (running) co_return answer(application, "waiting_for_connection", WAITING_DETAIL, true);
    co_return answer(application, "launching", LAUNCHING_DETAIL, false);
}

}  // namespace

}  // namespace applications

// Only a wrong method, unreadable arguments or a wait out of range become errors; from the
// supported check onwards each outcome is a report. The order matters: cheap checks come first,
// then the unlocked probe, and only then the locked step that may launch.
runtime::Task<Result<json>> Applications::call(applications::ConnectorLookup lookup, std::string method,
                                               json params, applications::LauncherConfig config) {
    using namespace applications;
    namespace codes = connectors::codes;

    bool open_tool = false;
    if (method == "tools/call" && params.is_object()) {
        auto name = params.find("name");
        open_tool = name != params.end() && name->is_string() && name->get_ref<const std::string&>() == TOOL_NAME;
    }
    if (!open_tool) co_return std::unexpected(ConnectorError::make(codes::METHOD_NOT_FOUND, "Unknown application operation"));

    // Missing arguments stay null, which read_request refuses because it is neither an object nor
    // an array.
    json arguments = nullptr;
    if (auto found = params.find("arguments"); found != params.end()) arguments = *found;
    auto request = read_request(arguments);
    if (!request) {
        co_return std::unexpected(ConnectorError::make(
            codes::INVALID_PARAMS, "Expected an application slug and waitSeconds (0\u201310)"));
    }
    if (request->wait_seconds > MAX_WAIT_SECONDS) {
        co_return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "waitSeconds must be between 0 and 10"));
    }
    const std::string application = request->application;
    if (!supported(application)) co_return answer(application, "unsupported", UNSUPPORTED_DETAIL, false);

    // A bridge that already answers needs no process check and no launch.
    auto first_probe = bridge_ready(lookup, application, false, config.probe_limit);
    // The probe is told that no process runs, since none has been looked for. A connector without
    // a host probe is therefore not asked for its tools here, and executorReady is not considered
    // until wait_for_bridge has scanned.
    if (co_await std::move(first_probe)) {
        auto recording = record_ready(mutex_, attempts_, application, stamp(config));
        co_await std::move(recording);
        co_return answer(application, "ready", READY_DETAIL, true);
    }

    auto deciding = find_or_launch(mutex_, attempts_, application, config);
    auto decision = co_await std::move(deciding);
    if (decision.answer) co_return std::move(*decision.answer);

    // The mutex, the records and config are passed by reference. config is this coroutine's own
    // parameter and stays alive until the wait has finished.
    auto waiting = wait_for_bridge(mutex_, attempts_, std::move(*request), std::move(lookup), std::move(decision), config);
    auto answered = co_await std::move(waiting);
    co_return answered;
}

}  // namespace drevon_connector_core
