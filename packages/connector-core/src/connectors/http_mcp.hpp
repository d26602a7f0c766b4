#pragma once
// MCP servers reached over HTTP (the Streamable HTTP transport, revision
// "2025-06-18", client side): the built-in "unreal" connector and one connector
// per custom server the user added by URL.
//
// Each call posts one JSON-RPC message and reads the answer from a JSON body or
// an event stream. Around that: a lazy initialize handshake (one per connector,
// even when calls start together), one re-initialisation when the server reports
// an unknown session (400/401/404), request ids from 1, a time-out per HTTP
// request and a budget for the whole call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "net/http_client.hpp"
#include "runtime/async_mutex.hpp"

namespace drevon_connector_core::connectors::http_mcp {

using runtime::Duration;

inline constexpr std::string_view LOG_TARGET = "drevon_connector_core::connectors::http_mcp";
inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";
inline constexpr std::string_view UNREAL_URL_VARIABLE = "DREVON_UNREAL_MCP_URL";
inline constexpr std::string_view UNREAL_DEFAULT_URL = "http://127.0.0.1:8000/mcp";

// Where an exchange failed; the names are printed as they stand.
enum class HttpStage { Request, JsonBody, SseBody };
std::string_view stage_name(HttpStage stage);

// One successful exchange. `body` is present exactly for statuses 200 to 299.
struct McpHttpReply {
    std::uint16_t status = 0;
    std::optional<std::string> session_id;
    std::optional<nlohmann::json> body;
};

struct HttpMcpConfig {
    Duration connect_timeout = std::chrono::seconds(5);
    // Request time-out of initialize and of the initialized notification.
    Duration handshake_timeout = std::chrono::seconds(5);
    Duration list_timeout = std::chrono::seconds(5);
    Duration list_budget = std::chrono::seconds(7);
    Duration call_timeout = std::chrono::seconds(45);
    Duration call_budget = std::chrono::seconds(50);
};

// Content-Type, Accept and mcp-protocol-version, in that order.
std::vector<std::pair<std::string, std::string>> default_headers();

// One event of a reply stream: the JSON-RPC response it carries when its id is
// `expected_id`; another response-shaped message replaces `fallback` instead.
std::optional<nlohmann::json> process_sse_event(std::string_view event, std::int64_t expected_id,
                                                std::optional<nlohmann::json>& fallback);

// The endpoint as log lines show it: without user-info, query and fragment, where
// servers take keys ("?api_key=…"). Messages for the user keep the rest of the URL.
std::string logged_url(std::string_view url);

// The error for a failure of the HTTP client (after one warning line).
ConnectorError http_request_error(const net::HttpError& error, std::string_view url, std::string_view method,
                                  Duration request_timeout, HttpStage stage);
// -32002 "MCP server at {url} returned {status}".
ConnectorError http_error(std::string_view url, std::uint16_t status);

struct McpSessionCache {
    std::optional<std::string> session_id;
    bool initialized = false;
};

class HttpMcpConnector final : public Connector {
public:
    // A custom connector; the registry passes only URLs that passed its check.
    HttpMcpConnector(std::string slug, std::string url, HttpMcpConfig config = {});

    // The built-in connector: its URL is `DREVON_UNREAL_MCP_URL` when set and
    // valid UTF-8 (even empty), else "http://127.0.0.1:8000/mcp". The variable is
    // read at each call.
    static std::shared_ptr<HttpMcpConnector> unreal(HttpMcpConfig config = {});

    const std::string& slug() const override { return slug_; }
    const std::string& url() const { return url_; }

    Task<Result<std::vector<ToolDescriptor>>> list_tools() override;
    Task<Result<ToolResult>> call_tool(std::string name, nlohmann::json arguments) override;

    // One JSON-RPC request within `budget` (session lock, handshake and the one
    // re-initialisation included): its `result`, or an empty object without one.
    Task<Result<nlohmann::json>> rpc(std::string method, nlohmann::json params, Duration request_timeout,
                                     Duration budget);
    // One exchange: posts `message` and reads the reply.
    Task<Result<McpHttpReply>> send_rpc(const nlohmann::json& message, Duration request_timeout,
                                        std::optional<std::string> session_id, std::int64_t expected_id);

private:
    Task<Result<nlohmann::json>> rpc_inner(std::string method, nlohmann::json params, Duration request_timeout);
    // The handshake, run with `session_` held.
    Task<Result<void>> initialize_locked();
    Task<void> post_initialized(std::optional<std::string> session_id);
    Task<Result<nlohmann::json>> read_reply_body(net::HttpResponse& response, std::int64_t expected_id,
                                                 const std::string& method, Duration request_timeout);
    Task<Result<nlohmann::json>> read_json_body(net::HttpResponse& response, const std::string& method,
                                                Duration request_timeout);
    Task<Result<nlohmann::json>> read_event_stream(net::HttpResponse& response, std::int64_t expected_id,
                                                   const std::string& method, Duration request_timeout);
    // A POST of `body` to the endpoint with the default headers (and the session).
    net::HttpRequest post_request(std::string body, Duration request_timeout,
                                  const std::optional<std::string>& session_id) const;
    std::int64_t take_id() { return next_id_.fetch_add(1); }

    std::string slug_;
    std::string url_;
    std::string shown_url_;  // `url_` without user-info, for messages and log lines
    HttpMcpConfig config_;
    net::HttpClient client_;
    runtime::AsyncMutex session_;
    McpSessionCache cache_;  // only touched with `session_` held
    std::atomic<std::int64_t> next_id_{1};
};

}  // namespace drevon_connector_core::connectors::http_mcp

namespace drevon_connector_core::connectors {
using http_mcp::HttpMcpConnector;
}
