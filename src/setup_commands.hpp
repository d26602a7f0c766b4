#pragma once
// The window's commands whose operations live in parts of the program still to
// come: the Fusion add-in and Rhino plug-in setup and the update check. Until
// those parts are in the build, each answers what the window is told when the
// build carries nothing for it; they are kept here so the real operations
// replace these functions one for one.
#include <filesystem>
#include <optional>
#include <string>

#include "bridge_reply.hpp"
#include "runtime/task.hpp"
#include "updates.hpp"

namespace drevon_connector_lib::setup_commands {

using drevon_connector_core::runtime::Task;

Task<bridge::Reply> get_fusion_setup(std::optional<std::filesystem::path> resource_dir);
Task<bridge::Reply> install_fusion_plugin(std::optional<std::filesystem::path> resource_dir);
Task<bridge::Reply> get_rhino_setup(std::optional<std::filesystem::path> resource_dir);
Task<bridge::Reply> install_rhino_plugin(std::optional<std::filesystem::path> resource_dir);
// One tick of the Fusion add-in automatic setup.
Task<void> fusion_automatic_setup_tick(std::filesystem::path resource_dir);
// The update check without the prompt; answers the update state.
Task<bridge::Reply> check_connector_update(updates::UpdateStore& store);

}  // namespace drevon_connector_lib::setup_commands
