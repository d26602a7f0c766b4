/*
 * Works out the connector's per-user folders from a snapshot of three environment variables, and
 * creates folders as a separate step that the caller takes later. Resolving depends on the
 * snapshot's values alone and touches no file. The data folder is resolved before the log folder,
 * and the first error ends the work.
 */
#include "platform/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace drevon_connector_core::platform {

using util::ErrorChain;
namespace fs = std::filesystem;

namespace {

// A variable set to an empty text comes back as an empty string, not as none, so callers can tell
// the two apart.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The XDG base folder: the variable when it holds an absolute path, else HOME
// joined with the fallback.
std::expected<fs::path, ErrorChain> base_folder(const std::optional<std::string>& xdg_value, const char* xdg_name,
                                                const std::optional<std::string>& home, const char* fallback) {
    // With "/srv/d" the answer is "/srv/d"; with "" or "srv/d" it goes on to HOME, so a bad XDG
    // value is not an error by itself.
    if (xdg_value && !xdg_value->empty() && fs::path(*xdg_value).is_absolute()) return fs::path(*xdg_value);
    if (!home) return std::unexpected(ErrorChain("HOME is not set").context(fmt::format("resolving {}", xdg_name)));
    if (home->empty() || !fs::path(*home).is_absolute()) {
        return std::unexpected(ErrorChain(fmt::format("HOME is not an absolute path: \"{}\"", *home))
                                   .context(fmt::format("resolving {}", xdg_name)));
    }
    return fs::path(*home) / fallback;
}

}  // namespace

FolderEnvironment FolderEnvironment::from_process() {
    return {variable("HOME"), variable("XDG_DATA_HOME"), variable("XDG_STATE_HOME")};
}

std::optional<fs::path> home_folder(const FolderEnvironment& environment) {
    if (!environment.home) return std::nullopt;
    return fs::path(*environment.home);
}

std::expected<UserFolders, ErrorChain> user_folders(std::string_view bundle_id, const FolderEnvironment& environment) {
    auto data = base_folder(environment.xdg_data_home, "XDG_DATA_HOME", environment.home, ".local/share");
    if (!data) return std::unexpected(data.error());
    auto state = base_folder(environment.xdg_state_home, "XDG_STATE_HOME", environment.home, ".local/state");
    if (!state) return std::unexpected(state.error());
    // operator/ drops its left side when the right side is absolute, so `bundle_id` has to be a
    // relative name.
    return UserFolders{*data / bundle_id, *state / bundle_id};
}

std::expected<void, ErrorChain> create_private_folder(const fs::path& folder) {
    auto context = fmt::format("creating {}", folder.string());
    std::error_code error;
    // The error_code form reports a failure without throwing. New folders get a mode filtered by
    // the umask, so the chmod below is what settles it.
    fs::create_directories(folder, error);
    if (error) return std::unexpected(ErrorChain(error.message()).context(context));
    // create_directories accepts an existing folder only; a file in the way
    // fails above. The mode is set on the folder itself, not its parents.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(ErrorChain(std::strerror(errno)).context(context));
    return {};
}

}  // namespace drevon_connector_core::platform
