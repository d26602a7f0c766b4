#pragma once
// Helpers shared by the MCP transports.
#include <optional>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"

namespace drevon_connector_core::connectors::stdio_mcp {

// The error a JSON-RPC reply carries, or none. A reply that is an object with an
// `error` member is an error even when that member is null or not an object:
// its `code` when that is an integer fitting 64 bits (narrowed to its low 32
// bits), else -32000; its `message` when that is text, else "unknown MCP
// error"; its `data` (null included) when present.
std::optional<ConnectorError> check_rpc_error(const nlohmann::json& reply);

}  // namespace drevon_connector_core::connectors::stdio_mcp
