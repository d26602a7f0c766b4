#pragma once
// The Rhino connector: 68 tools, 64 of them run by the Rhino plug-in on the
// plug-in link (no token hello) and four answered here from the RhinoScript
// reference. Arguments are rebuilt from each tool's schema before they are
// sent; a dry run is sent only when the plug-in declared it can preview that
// command; read-only tools are sent again once after a broken round trip.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connectors/connector.hpp"
#include "connectors/plugin_link.hpp"
#include "rhino_setup/config.hpp"
#include "runtime/async_mutex.hpp"

namespace drevon_connector_core::connectors::rhino {

// The tool table, read from the embedded rhino/tools.json on first use.
const std::vector<ToolDescriptor>& tools();

// What the connector needs of the Rhino plug-in setup; tests hand in their own.
struct SetupFacts {
    bool rhino_installed = false;
    bool plugin_installed = false;
    std::optional<std::string> plugin_version;
    std::optional<std::string> bundled_version;
};

struct SetupFunctions {
    std::function<runtime::Task<SetupFacts>(std::filesystem::path resource_dir)> get_rhino_setup;
    std::function<bool(const std::optional<std::string>& installed, const std::optional<std::string>& bundled)>
        is_current;
    std::function<runtime::Task<bool>()> rhino_running;
    std::function<runtime::Task<Result<std::optional<std::string>>>(InstallContext context)> install;
};
// The Rhino setup's own functions, with its roots and time limits.
SetupFunctions rhino_setup_functions(rhino_setup::RhinoSetupConfig config = {});

struct RhinoConfig {
    std::uint16_t port = 1999;
    plugin_link::LinkConfig link = {};
    // The host probe's connect limit.
    runtime::Duration probe_timeout = std::chrono::seconds(2);
    SetupFunctions setup = rhino_setup_functions();
};

// The commands the plug-in declared able to preview, as read on one connection.
struct DryRunCache {
    std::uint64_t stamp = 0;  // the link's connection count when it was read
    std::set<std::string> commands;
};

class RhinoConnector final : public Connector {
public:
    explicit RhinoConnector(RhinoConfig config = {});

    const std::string& slug() const override { return slug_; }
    Task<Result<std::vector<ToolDescriptor>>> list_tools() override;
    Task<Result<ToolResult>> call_tool(std::string name, nlohmann::json arguments) override;
    Task<Result<void>> check_host() override;
    bool has_host_probe() const override { return true; }
    Task<InstallState> installation(const InstallContext& context) override;
    Task<Result<std::optional<std::string>>> install(const InstallContext& context) override;

private:
    // With the link held: whether the plug-in can preview `tool`.
    Task<bool> dry_run_supported(const std::string& tool);

    std::string slug_ = "rhino";
    RhinoConfig config_;
    runtime::AsyncMutex link_mutex_;
    PluginLink link_;                          // only touched with `link_mutex_` held
    std::optional<DryRunCache> dry_run_cache_;  // likewise
};

}  // namespace drevon_connector_core::connectors::rhino

namespace drevon_connector_core::connectors {
using rhino::RhinoConnector;
}
