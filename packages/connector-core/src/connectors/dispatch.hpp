#pragma once
// The one way an MCP request from the service reaches a connector: by slug,
// `tools/list` or `tools/call`, with large tool results fitted for the relay.
// The slug "applications" belongs to the application launcher.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "applications.hpp"
#include "connectors/connector.hpp"
#include "connectors/registry.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::connectors {

inline constexpr std::string_view APPLICATIONS_SLUG = "applications";

// The MCP result ({"tools": [...]} or {"content": [...], "isError"?}, or the
// launcher's answer) or the error for the response. No time limit or retry of
// its own, no log line, no state change.
runtime::Task<Result<nlohmann::json>> dispatch_mcp(std::shared_ptr<ConnectorRegistry> registry, std::string slug,
                                                   std::string method, nlohmann::json params,
                                                   applications::LauncherConfig launcher = {});

}  // namespace drevon_connector_core::connectors
