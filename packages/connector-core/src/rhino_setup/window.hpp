#pragma once
// The bodies of the window's commands `get_rhino_setup` and
// `install_rhino_plugin`. The desktop program lends the two services they
// need; everything else is the engine's Rhino setup.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "rhino_setup/config.hpp"
#include "rhino_setup/install.hpp"
#include "rhino_setup/state.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::rhino_setup {

struct ShellServices {
    // The application's resource folder from the shell's path resolver; none
    // when the resolver cannot give it.
    std::function<std::optional<std::filesystem::path>()> resource_dir;
    // Emits "rhino-setup-changed" (no payload) to the application's windows and
    // ignores a failure to emit. Callable from any thread, any number of times.
    SetupChanged notify;
};

// The resource folder, or "This build of the app doesn't include the Rhino plug-in.".
std::expected<std::filesystem::path, std::string> resource_dir(const ShellServices& shell);

// `get_rhino_setup` for the window: without a resource folder it reads the
// state for an empty one (no bundled version).
runtime::Task<RhinoSetup> window_get_rhino_setup(ShellServices shell, RhinoSetupConfig config = {});

// `install_rhino_plugin` for the window: always reinstalls; a missing resource
// folder fails before any lock is waited for. The notifier is called once a
// deferred registration has been written.
runtime::Task<std::expected<RhinoInstallOutcome, std::string>> window_install_rhino_plugin(
    ShellServices shell, RhinoSetupConfig config = {});

}  // namespace drevon_connector_core::rhino_setup
