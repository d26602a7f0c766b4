#pragma once
// The relay's messages. Every message is one WebSocket text frame holding one
// JSON object whose "type" names its kind. The device writes "hello",
// "heartbeat" and "mcp-response"; the service sends "welcome" and "mcp-request".
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"

namespace drevon_connector_core::relay {

// {"type":"hello","appVersion":…,"appKind":…,"platform":…}
struct Hello {
    std::string app_version;
    std::string app_kind;
    std::string platform;
    friend bool operator==(const Hello&, const Hello&) = default;
};

// {"type":"heartbeat","connectors":[…]} with the cloud-side connector list, in its order.
struct Heartbeat {
    std::vector<nlohmann::json> connectors;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// {"type":"mcp-response","id":…,"result":…} on success, or with
// "error":{"code":…,"message":…[,"data":…]} in place of "result" on failure.
struct McpResponse {
    std::string id;
    connectors::Result<nlohmann::json> outcome;
    friend bool operator==(const McpResponse&, const McpResponse&) = default;
};

using ClientMessage = std::variant<Hello, Heartbeat, McpResponse>;

// Compact JSON with the keys in the order above; passed-through values keep
// their own key order (ascending for the engine's JSON objects). Control
// characters are escaped, everything else is written as UTF-8 (invalid bytes
// become U+FFFD). Cannot fail.
std::string write_message(const ClientMessage& message);

struct Welcome {
    std::string device_id;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct McpRequest {
    std::string id;
    std::string connector;  // slug
    std::string method;     // "tools/list", "tools/call", ...
    nlohmann::json params;  // null when absent
    friend bool operator==(const McpRequest&, const McpRequest&) = default;
};

using ServerMessage = std::variant<Welcome, McpRequest>;

// Reads one frame: a JSON object with "type" and the variant's fields by name
// (unknown keys skipped), or an array of the type followed by the fields in
// order ("deviceId"; or "id", "connector", "method", "params"). The error text
// is for the log.
std::expected<ServerMessage, std::string> read_server_message(std::string_view text);

}  // namespace drevon_connector_core::relay
