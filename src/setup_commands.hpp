#pragma once
// The window's Fusion add-in commands and the automatic setup tick. The work is
// the engine's Fusion setup; the shell lends it the resource folder and asks
// the user before outdated add-in copies elsewhere are replaced.
#include <filesystem>
#include <optional>
#include <string>

#include "bridge_reply.hpp"
#include "dialogs.hpp"
#include "fusion_setup/fusion_setup.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_lib::setup_commands {

using drevon_connector_core::runtime::Task;

inline constexpr const char* NO_FUSION_PLUGIN_IN_BUILD = "This build doesn't include the Fusion plug-in.";

// What the Fusion commands reach of the shell.
struct FusionServices {
    // The bundle's resource folder; none in a build without resources.
    std::optional<std::filesystem::path> resource_dir;
    // Asks the user (the native dialog on the main thread).
    dialogs::Ask ask;
    // The engine's seams; the defaults are the real discovery and process list.
    drevon_connector_core::fusion_setup::FusionSetupConfig fusion = {};
};

Task<bridge::Reply> get_fusion_setup(FusionServices services);
// Installs or updates the add-in. Outdated copies are replaced only when the
// user agrees; a refusal answers the status as it was.
Task<bridge::Reply> install_fusion_plugin(FusionServices services);
// The confirmation's message, naming each outdated copy and, when known, the
// folder that keeps replaced copies.
std::string confirm_message(const drevon_connector_core::fusion_setup::FusionSetup& setup,
                            const std::optional<std::filesystem::path>& replaced_dir);
// True only when the user chose "Update".
Task<bool> confirm_update(const FusionServices& services, const drevon_connector_core::fusion_setup::FusionSetup& setup);
// One tick of the Fusion add-in automatic setup: runs the install when the
// payload has a version.
Task<void> fusion_automatic_setup_tick(std::filesystem::path resource_dir,
                                       drevon_connector_core::fusion_setup::FusionSetupConfig config = {});

}  // namespace drevon_connector_lib::setup_commands
