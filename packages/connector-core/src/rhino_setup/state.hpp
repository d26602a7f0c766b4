#pragma once
// The Rhino setup state: is Rhino 8 there, is the plug-in installed and
// current, does Rhino load it at start, is Rhino running. Reading it is not
// passive: an installed but unregistered plug-in is registered on the way
// while Rhino is closed.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rhino_setup/config.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::rhino_setup {

struct RhinoSetup {
    bool rhino_installed = false;  // Rhino 8's package tool exists
    bool plugin_installed = false;  // the package tool lists the plug-in
    std::optional<std::string> plugin_version;
    std::optional<std::string> bundled_version;  // of the package in the resource folder
    bool rhino_running = false;
    bool startup_registered = false;  // Rhino's settings load the plug-in at start
    friend bool operator==(const RhinoSetup&, const RhinoSetup&) = default;
};

// The window's form: the six keys in field order, the versions left out when unknown.
nlohmann::ordered_json to_json(const RhinoSetup& setup);

// Whether a process named "Rhinoceros" runs, read from the process list. Only a
// plain "none matched" answers false: when it cannot tell (an unreadable list, a
// time-out) Rhino counts as running, so nobody writes its settings under it.
runtime::Task<bool> rhino_running(RhinoSetupConfig config = {});

// The state for the given resource folder; never fails. Reads the process list and,
// with Rhino 8 present, runs `yak list`; the settings work runs on the blocking pool.
runtime::Task<RhinoSetup> get_rhino_setup(std::filesystem::path resource_dir, RhinoSetupConfig config = {});

}  // namespace drevon_connector_core::rhino_setup
