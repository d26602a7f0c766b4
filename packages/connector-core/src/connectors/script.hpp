#pragma once
// Connectors for applications reached through a script plug-in of our own:
// SketchUp (Ruby extension) and Blender (Python add-on). One connector type
// serves both; what differs lies in a static `ScriptPlugin` descriptor. The
// connector carries the plug-in's files, writes them into the application's
// plug-in folders, tells whether they are present and current, probes whether
// the plug-in listens, and runs the application's three tools over the plug-in
// link.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector.hpp"
#include "connectors/installations.hpp"
#include "connectors/plugin_link.hpp"
#include "platform/processes.hpp"
#include "runtime/async_mutex.hpp"
#include "util/embedded_file.hpp"

namespace drevon_connector_core::connectors {

// One plug-in file: its path below a plug-in folder and its bytes.
struct ScriptFile {
    std::string_view relative_path;
    const util::EmbeddedFile* content;
};

struct ScriptPlugin {
    std::string_view slug;
    std::string_view name;                              // display name, in every message
    const std::vector<ToolDescriptor>& (*tools)();      // built once, on first use
    std::span<const std::string_view> retry_safe;       // the first is named in the interrupted message
    std::string_view token_file;
    std::string_view not_running;                       // added to the could-not-connect message
    std::string_view kind;                              // "extension", "add-on"
    std::span<const ScriptFile> files;
    // The root the plug-in folders are found under, from the environment
    // (none without HOME), and the folders below a root.
    std::optional<std::filesystem::path> (*default_root)();
    std::vector<std::filesystem::path> (*folders)(const std::optional<std::filesystem::path>& root);
    std::uint16_t port;
};

namespace sketchup {
extern const ScriptPlugin PLUGIN;
// $HOME/Library/Application Support; none without HOME.
std::optional<std::filesystem::path> default_root();
// <root>/SketchUp <year>/SketchUp/Plugins for every year from 2019 whose
// "SketchUp" subfolder exists; the Plugins folder itself need not.
std::vector<std::filesystem::path> plugin_dirs(const std::optional<std::filesystem::path>& root);
}  // namespace sketchup

namespace blender {
extern const ScriptPlugin PLUGIN;
// Where Blender keeps its per-version user folders: on macOS
// $HOME/Library/Application Support/Blender; elsewhere
// ${XDG_CONFIG_HOME:-$HOME/.config}/blender, which is where Blender reads them.
std::optional<std::filesystem::path> default_root();
// <root>/<major>.<minor> for every version from 3.2 that is a folder.
std::vector<std::filesystem::path> version_dirs(const std::optional<std::filesystem::path>& root);
}  // namespace blender

// The token folder the scripts write to: $HOME/Library/Application Support/Zelvo
// on every platform; none without HOME.
std::optional<std::filesystem::path> default_token_folder();

struct ScriptConfig {
    // The plug-in's port; 0 takes the descriptor's.
    std::uint16_t port = 0;
    // Folder of the token file; none sends no hello.
    std::optional<std::filesystem::path> token_folder = default_token_folder();
    // Root of the application's plug-in folders; the descriptor's
    // `default_root` when unset.
    std::optional<std::filesystem::path> plugin_root = std::nullopt;
    plugin_link::LinkConfig link = {};
    // The host probe's connect limit.
    runtime::Duration probe_timeout = std::chrono::seconds(2);
    // Installed applications; the shared discovery when empty.
    installations::DiscoverFn discover = {};
    platform::ProcessScanConfig process_scan = {};
};

class ScriptConnector final : public Connector {
public:
    explicit ScriptConnector(const ScriptPlugin& plugin, ScriptConfig config = {});

    const std::string& slug() const override { return slug_; }
    Task<Result<std::vector<ToolDescriptor>>> list_tools() override;
    Task<Result<ToolResult>> call_tool(std::string name, nlohmann::json arguments) override;
    Task<Result<void>> check_host() override;
    bool has_host_probe() const override { return true; }
    Task<InstallState> installation(const InstallContext& context) override;
    Task<Result<std::optional<std::string>>> install(const InstallContext& context) override;

    // Whether the application runs now; false when that cannot be told.
    Task<bool> app_running();
    // The plug-in folders, in listing order (blocking).
    std::vector<std::filesystem::path> folders() const;
    std::uint16_t port() const { return port_; }

private:
    const ScriptPlugin& plugin_;
    std::string slug_;
    ScriptConfig config_;
    std::uint16_t port_;
    std::optional<std::filesystem::path> plugin_root_;
    runtime::AsyncMutex link_mutex_;
    PluginLink link_;  // only touched with `link_mutex_` held
};

}  // namespace drevon_connector_core::connectors
