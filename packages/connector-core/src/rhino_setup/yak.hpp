#pragma once
// Rhino 8's package tool `yak`: where it is, the plug-in package the connector
// carries for it, running it, and reading its `list` output.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rhino_setup/config.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::rhino_setup {

// The package tool under the applications root, when it is an existing regular file.
std::optional<std::filesystem::path> yak_path(const RhinoSetupConfig& config);

// The carried package: the byte-wise greatest "*.yak" in the resource folder's "rhino".
std::optional<std::filesystem::path> bundled_package(const std::filesystem::path& resource_dir);

// "1.4.2" from "rhinomcp-1.4.2-any.yak" or "rhinomcp-1.4.2.yak"; none without the prefix.
std::optional<std::string> version_from_filename(const std::filesystem::path& package);

// Runs the package tool (stdin from the null device) and answers its standard
// output, invalid UTF-8 replaced. Past `limit`, or when the caller stops
// waiting, the tool is killed. Errors are user-facing; the detail is logged.
runtime::Task<std::expected<std::string, std::string>> run_yak(std::filesystem::path program,
                                                               std::vector<std::string> arguments,
                                                               std::optional<std::filesystem::path> working_folder,
                                                               runtime::Duration limit);

// What the tool's list says of the plug-in package.
struct Listing {
    bool listed = false;
    std::optional<std::string> version;  // never empty, never a path step
    friend bool operator==(const Listing&, const Listing&) = default;
};
Listing parse_installed(std::string_view list_output);

// The text after "Package directory:" on the first line that starts with it.
std::optional<std::string> parse_package_dir(std::string_view list_output);

// The package's folder and bare file name, for running the tool inside that
// folder; none when the name is missing, not UTF-8 or holds white space.
std::optional<std::pair<std::filesystem::path, std::string>> install_invocation(const std::filesystem::path& package);

// PACKAGE_DIR/rhinomcp/VERSION/net8.0/rhinomcp.rhp for the given version, else
// for the byte-wise greatest version folder that holds one.
std::optional<std::filesystem::path> installed_rhp_path(const std::filesystem::path& package_dir,
                                                        const std::optional<std::string>& version);

// Whether the installed plug-in is at least as new as the carried one (true
// when either version is unknown). Dotted numbers; unreadable parts count as 0.
bool is_current(const std::optional<std::string>& installed, const std::optional<std::string>& bundled);

}  // namespace drevon_connector_core::rhino_setup
