#pragma once
// The application launcher behind the built-in tool `open_application`: it opens
// a CAD application on this computer and tells the model that asked, in plain
// sentences, whether the application's bridge (plug-in, add-on or MCP server)
// takes tool calls yet. It never starts an application twice in quick
// succession: per application it remembers the last launch, the first sighting
// of its process, or the last time its bridge answered.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "connectors/installations.hpp"
#include "platform/processes.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "util/error_chain.hpp"

namespace drevon_connector_core {

namespace applications {

inline constexpr std::string_view LOG_TARGET = "drevon_connector_core::applications";
inline constexpr std::string_view TOOL_NAME = "open_application";

// Every time limit and interval of the launcher, and where it learns what is installed.
struct LauncherConfig {
    // The installed applications (id -> executable); the shared discovery when empty.
    connectors::installations::DiscoverFn discover = {};
    // The monotonic clock the records are stamped with; `steady_clock::now` when empty.
    std::function<runtime::Clock::time_point()> clock = {};
    // A launch not followed by a ready bridge may be repeated after this long; a
    // record this old with the bridge still silent needs the user's attention.
    runtime::Duration relaunch_after = std::chrono::minutes(2);
    // One unit of the request's "waitSeconds".
    runtime::Duration wait_unit = std::chrono::seconds(1);
    // Pause between two readiness rounds.
    runtime::Duration poll_interval = std::chrono::milliseconds(500);
    // Each readiness probe (host probe or tool list).
    runtime::Duration probe_limit = std::chrono::seconds(2);
    // Opening the application bundle.
    runtime::Duration launch_limit = std::chrono::seconds(5);
    // The process check (its `limit`: 3 s).
    platform::ProcessScanConfig process_scan = {};
};

// The connector registered under a slug, or null.
using ConnectorLookup = std::function<connectors::ConnectorPtr(std::string_view slug)>;

// Whether `open_application` can start this application id here (exact,
// case-sensitive). Pure; safe under any lock.
bool supported(std::string_view application);

// Ids of the running processes of an application: those whose executable's file
// name is exactly the file name of `executable` ("Autodesk Fusion" or
// "Fusion360" for "fusion"). Full names from /proc, never the 15-character
// process names.
runtime::Task<std::expected<std::vector<int>, util::ErrorChain>> process_ids(
    std::string application, std::filesystem::path executable, platform::ProcessScanConfig scan = {});
// Whether `process_ids` finds any.
runtime::Task<std::expected<bool, util::ErrorChain>> process_running(std::string application,
                                                                     std::filesystem::path executable,
                                                                     platform::ProcessScanConfig scan = {});

// Opens the ".app" bundle that holds `executable` (the nearest ancestor, the
// path itself included). Success means the bundle's program was started; the
// application may still be loading.
runtime::Task<std::expected<void, util::ErrorChain>> launch(
    std::filesystem::path executable, runtime::Duration limit = std::chrono::seconds(5));

}  // namespace applications

// The launcher's last noteworthy event for one application.
struct Attempt {
    runtime::Clock::time_point time;  // when it was recorded (monotonic)
    bool ready = false;               // the bridge answered; false: launched, or its process first seen
};

// The launcher's state, one per engine (the connector registry holds it). Calls
// may run concurrently: discovery, the process check and a launch of one call
// never overlap with another call's; readiness waits do.
class Applications {
public:
    Applications() = default;
    Applications(const Applications&) = delete;
    Applications& operator=(const Applications&) = delete;

    // Serves one MCP request for the slug "applications": only `tools/call` of
    // `open_application`. Every outcome of a readable request is an answer
    // {"content":[{"type":"text","text":report}]}; errors are for requests that
    // cannot be read. The object must outlive the call.
    runtime::Task<connectors::Result<nlohmann::json>> call(applications::ConnectorLookup lookup, std::string method,
                                                           nlohmann::json params,
                                                           applications::LauncherConfig config = {});

private:
    runtime::AsyncMutex mutex_;
    std::map<std::string, Attempt> attempts_;  // guarded by `mutex_`
};

}  // namespace drevon_connector_core
