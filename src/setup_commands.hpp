#pragma once
// The window's Fusion add-in commands and the automatic setup tick. The status
// and the tick are the engine's; the window's install, which asks the user
// before outdated copies are replaced, answers that this build carries no
// add-in until that question is built, and is kept here to be replaced one for one.
#include <filesystem>
#include <optional>
#include <string>

#include "bridge_reply.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_lib::setup_commands {

using drevon_connector_core::runtime::Task;

Task<bridge::Reply> get_fusion_setup(std::optional<std::filesystem::path> resource_dir);
Task<bridge::Reply> install_fusion_plugin(std::optional<std::filesystem::path> resource_dir);
// One tick of the Fusion add-in automatic setup.
Task<void> fusion_automatic_setup_tick(std::filesystem::path resource_dir);

}  // namespace drevon_connector_lib::setup_commands
