#pragma once
// The one interface behind which every way of reaching a local application sits,
// and the MCP records that cross it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"

namespace drevon_connector_core::connectors {

using runtime::Task;

// JSON-RPC style error codes used by this system.
namespace codes {
inline constexpr std::int32_t PARSE_ERROR = -32700;        // reply missing or unreadable
inline constexpr std::int32_t METHOD_NOT_FOUND = -32601;   // unknown connector, method or tool
inline constexpr std::int32_t INVALID_PARAMS = -32602;
inline constexpr std::int32_t INTERNAL_ERROR = -32603;
inline constexpr std::int32_t GENERIC_FAILURE = -32000;
inline constexpr std::int32_t NOT_RUNNING = -32001;        // application/server/helper not reachable
inline constexpr std::int32_t HTTP_ERROR_STATUS = -32002;
inline constexpr std::int32_t RESULT_TOO_LARGE = -32003;
inline constexpr std::int32_t OUTCOME_UNKNOWN = -32005;    // never retried automatically
}  // namespace codes

struct ConnectorError {
    std::int32_t code = codes::INTERNAL_ERROR;
    std::string message;
    std::optional<nlohmann::json> data;  // absent unless a producer sets it

    // An error with that code and message and no data.
    static ConnectorError make(std::int32_t code, std::string message) {
        return ConnectorError{code, std::move(message), std::nullopt};
    }
    friend bool operator==(const ConnectorError&, const ConnectorError&) = default;
};

template <class T>
using Result = std::expected<T, ConnectorError>;

struct ToolDescriptor {
    std::string name;
    std::optional<std::string> description;
    nlohmann::json input_schema;  // any JSON value, kept as it is
    friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

struct ToolResult {
    std::vector<nlohmann::json> content;
    std::optional<bool> is_error;  // none differs from false and stays none when written out
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// Readers accept the object form and the positional array form; the error text
// is the reader's own (callers wrap it).
std::expected<ToolDescriptor, std::string> read_tool_descriptor(const nlohmann::json& value);
std::expected<ToolResult, std::string> read_tool_result(const nlohmann::json& value);
// {"name", "description" (omitted when none), "inputSchema"} and {"content", "isError" (omitted when none)}.
nlohmann::json to_json(const ToolDescriptor& descriptor);
nlohmann::json to_json(const ToolResult& result);
// A result with one text item: {"content":[{"type":"text","text":...}]}.
ToolResult text_result(std::string text, std::optional<bool> is_error = std::nullopt);

enum class InstallState : std::uint8_t { not_needed = 0, installed = 1, missing = 2 };
std::string_view install_state_name(InstallState state);  // "not_needed", "installed", "missing"

struct InstallContext {
    std::filesystem::path resource_dir;
    // Takes a fresh snapshot and publishes it; an install may call it to show progress.
    std::shared_ptr<const std::function<void()>> refresh;
};

// Every connector is shared and called from many tasks at once; implementations
// serialise internally where they need one call at a time.
class Connector {
public:
    virtual ~Connector() = default;

    virtual const std::string& slug() const = 0;
    virtual Task<Result<std::vector<ToolDescriptor>>> list_tools() = 0;
    virtual Task<Result<ToolResult>> call_tool(std::string name, nlohmann::json arguments) = 0;
    // Defaults: reachable, no host probe, no plug-in needed, install succeeds, stop does nothing.
    virtual Task<Result<void>> check_host();
    virtual bool has_host_probe() const { return false; }
    virtual Task<InstallState> installation(const InstallContext& context);
    virtual Task<Result<std::optional<std::string>>> install(const InstallContext& context);
    virtual void stop() {}
};

using ConnectorPtr = std::shared_ptr<Connector>;

}  // namespace drevon_connector_core::connectors
