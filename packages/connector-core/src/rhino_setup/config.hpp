#pragma once
// Where the Rhino setup looks and how long it waits: every root and time limit
// in one place, so tests run against temporary folders, fake tools and short waits.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/processes.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::rhino_setup {

inline constexpr std::string_view LOG_TARGET = "drevon_connector_core::rhino_setup";

struct RhinoSetupConfig {
    // The folder that holds "Rhino 8.app"; Rhino's package tool lies inside it.
    std::filesystem::path applications_root = "/Applications";
    // The user's home folder, under which Rhino keeps its settings: HOME when
    // the config is made, none when HOME is unset.
    std::optional<std::filesystem::path> home = platform::home_folder();
    // Where the process list is read.
    std::filesystem::path proc_root = "/proc";
    // `yak install` unpacks and copies the package: generous.
    runtime::Duration yak_install_limit = std::chrono::minutes(10);
    // `yak list` only reads Rhino's package folder.
    runtime::Duration yak_list_limit = std::chrono::seconds(60);
    // The check whether Rhino runs; past it Rhino counts as running.
    runtime::Duration process_check_limit = std::chrono::seconds(10);
    // A reading of the process list this recent, made for another check, answers it too.
    runtime::Duration process_reuse_within = platform::ProcessScanConfig{}.reuse_within;
    // While waiting for Rhino to quit: the pause between checks, which is also
    // the pause between seeing it gone and writing its settings.
    runtime::Duration quit_poll = std::chrono::seconds(2);
    // The wait for Rhino to quit ends unwritten after this long.
    runtime::Duration quit_give_up = std::chrono::hours(12);
};

// Called once a deferred startup registration has been written (the window's
// "rhino-setup-changed" event, or a fresh state snapshot for the engine). Any thread.
using SetupChanged = std::function<void()>;

}  // namespace drevon_connector_core::rhino_setup
