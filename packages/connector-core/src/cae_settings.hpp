#pragma once
// Setup actions of a CAE integration, picked in the window: each becomes one tool
// call on the integration's connector, whose structured JSON answer goes back to
// the window unchanged.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_error.hpp"
#include "connectors/connector.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::cae {

// The one integration whose setup the window can drive.
inline constexpr std::string_view FLUENT = "ansys-fluent";
inline constexpr std::string_view COMMAND_LOG_TARGET = "drevon_connector_lib";
// What the window shows for every failure in or around the tool call.
inline constexpr std::string_view GENERIC_REPLY = "Couldn't update the CAE integration. Please try again.";

struct CaeConfig {
    // How long the integration's tool may take to answer.
    runtime::Duration tool_call_limit = std::chrono::seconds(20);
};

// The tool and its arguments (keys in ascending order) for one action.
struct CaeToolCall {
    std::string tool;
    nlohmann::json arguments;
};

// Checks the application and the action and builds the call. Plain messages:
// "Unknown CAE application.", "Unknown CAE setup action.", "Choose an installed
// release." (select_version without an executable or a version).
std::expected<CaeToolCall, CommandError> tool_call_for(std::string_view application, std::string_view action,
                                                       const std::optional<std::string>& executable,
                                                       const std::optional<std::string>& version);

// The structured answer inside a tool's outcome: the first content item whose
// "text" is a string holding valid JSON. Chain errors otherwise.
std::expected<nlohmann::json, CommandError> structured_result(const connectors::Result<connectors::ToolResult>& outcome);

// Runs the call on the connector within the time limit.
runtime::Task<std::expected<nlohmann::json, CommandError>> run_tool_call(connectors::ConnectorPtr connector,
                                                                         CaeToolCall call, CaeConfig config = {});

// The command's side of a failure: logs "[cae] setup command failed: ..." once
// (target drevon_connector_lib) and answers the text the window shows: a plain
// message as it is, the generic sentence for a chain.
std::string failure_reply(const CommandError& error);

}  // namespace drevon_connector_core::cae
