#pragma once
// The per-user folders of the connector. Configuration and data share one
// folder, ${XDG_DATA_HOME:-$HOME/.local/share}/<bundle id>; the log lives in
// ${XDG_STATE_HOME:-$HOME/.local/state}/<bundle id>. XDG variables that are
// empty or not absolute are ignored, as the XDG base-folder rules ask.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error_chain.hpp"

namespace drevon_connector_core::platform {

// The variables the folders are made of; `from_process` reads the real ones,
// tests give their own.
struct FolderEnvironment {
    std::optional<std::string> home;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> xdg_state_home;

    static FolderEnvironment from_process();
};

struct UserFolders {
    std::filesystem::path data;  // configuration and data
    std::filesystem::path logs;
};

// HOME as set (none when unset). Callers apply their own rules to an empty or
// relative value.
std::optional<std::filesystem::path> home_folder(const FolderEnvironment& environment = FolderEnvironment::from_process());

// The two folders for `bundle_id`, resolved only (nothing is created). Fails
// when a folder needs HOME and HOME is unset, empty or not absolute.
std::expected<UserFolders, util::ErrorChain> user_folders(
    std::string_view bundle_id, const FolderEnvironment& environment = FolderEnvironment::from_process());

// Creates `folder` with its parents and gives the folder itself mode 0700
// (also when it already existed).
std::expected<void, util::ErrorChain> create_private_folder(const std::filesystem::path& folder);

}  // namespace drevon_connector_core::platform
