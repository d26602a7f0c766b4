#pragma once
// Installing the Rhino plug-in: the carried package goes to Rhino's package
// tool, then the plug-in is registered to load at Rhino's start, at once when
// Rhino is closed or by a background task once it quits.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "rhino_setup/config.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::rhino_setup {

inline constexpr std::string_view RHINO_MISSING = "Rhino 8 isn't installed on this computer. Install Rhino 8, then try again.";
inline constexpr std::string_view NO_PLUGIN_IN_BUILD = "This build of the app doesn't include the Rhino plug-in.";

// How the plug-in was registered to load at start: written (or found) at once;
// left to a background task until Rhino quits; not possible (the plug-in file
// or Rhino's settings could not be found or written).
enum class StartupRegistration { registered, after_quit, unavailable };
std::string_view startup_registration_name(StartupRegistration startup);  // "registered", ...

struct RhinoInstallOutcome {
    std::optional<std::string> version;  // of the carried package
    StartupRegistration startup = StartupRegistration::unavailable;
    friend bool operator==(const RhinoInstallOutcome&, const RhinoInstallOutcome&) = default;
};

// {"version" (left out when unknown), "startup"}.
nlohmann::ordered_json to_json(const RhinoInstallOutcome& outcome);

// Only one installation at a time in this process; other processes are kept
// out by the install lock file.
runtime::AsyncMutex& install_lock();

// Installs the carried package and registers it. `on_changed` is called only
// by a background registration, once it has written. A caller that stops
// waiting kills a running package tool and frees both locks. Errors are the
// user-facing texts.
runtime::Task<std::expected<RhinoInstallOutcome, std::string>> install_rhino_plugin(std::filesystem::path resource_dir,
                                                                                   SetupChanged on_changed,
                                                                                   RhinoSetupConfig config = {});

// Starts a detached task on `executor` that waits for Rhino to quit (polling,
// up to the give-up time), then registers `plugin_file` and calls `on_changed`
// once when that succeeded.
void ensure_startup_record(runtime::Executor executor, std::filesystem::path plugin_file, SetupChanged on_changed,
                           RhinoSetupConfig config = {});

// The Rhino connector's install: nothing when the installed plug-in is
// current, else the installation; the answer is a note for the user (or none),
// errors are -32000 with the user-facing text.
runtime::Task<connectors::Result<std::optional<std::string>>> connector_install(connectors::InstallContext context,
                                                                               RhinoSetupConfig config = {});

}  // namespace drevon_connector_core::rhino_setup
