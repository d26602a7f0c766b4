#pragma once
// What the Rhino connector sends its plug-in: each call's arguments rebuilt
// from the tool's schema (defaults filled in, unknown keys dropped, booleans
// checked, some false or empty values left out), and the reshaping of
// `create_objects` into the object the plug-in expects.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"

namespace drevon_connector_core::connectors::rhino {

// Whether the plug-in leaves this (tool, property) out when its value is false
// or empty.
bool omitted_when_empty(std::string_view tool, std::string_view property);
// The 33 tools with such properties.
std::size_t omission_tool_count();
// Whether a tool only reads, so an interrupted exchange may be sent again.
bool read_only(std::string_view tool);

// The arguments as the plug-in receives them, or the error text for the first
// boolean property (in key order) whose value is not true or false.
std::expected<nlohmann::json, std::string> rebuild_arguments(std::string_view tool, const nlohmann::json& input_schema,
                                                             const nlohmann::json& arguments);
// `create_objects`: the elements of `objects` keyed by their "name", or
// "object_{i}"; -32602 when `objects` is missing.
Result<nlohmann::json> reshape_create_objects(const nlohmann::json& rebuilt);

}  // namespace drevon_connector_core::connectors::rhino
