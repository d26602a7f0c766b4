#pragma once
// Frames of a welcomed session: an "mcp-request" runs in a task of its own
// through the MCP dispatch, keeps the connector's busy count around a tool
// call, refreshes the connector's status from the outcome and only then queues
// its "mcp-response" for the session loop. Unreadable frames are logged and
// dropped; a late "welcome" is ignored.
#include <memory>
#include <expected>
#include <string>
#include <string_view>

#include "relay/services.hpp"
#include "relay/wire.hpp"
#include "runtime/queue.hpp"

namespace drevon_connector_core::relay {

// The sending end of a session's queue of outgoing messages. Once the session
// has ended the queue is closed and answers sent to it are dropped.
using OutgoingSender = runtime::QueueSender<ClientMessage>;

// Reads one text frame and, for a request, starts its task on
// `services->executor`. Never waits: a large frame is read on the blocking pool
// by a task of its own.
void handle_server_message(std::string text, const OutgoingSender& outgoing,
                           const std::shared_ptr<RelayServices>& services);

// Reads one text frame; a large one on the blocking pool.
runtime::Task<std::expected<ServerMessage, std::string>> read_frame(std::string text);

// The request task itself (what `handle_server_message` starts).
runtime::Task<void> serve_request(McpRequest request, OutgoingSender outgoing,
                                  std::shared_ptr<RelayServices> services);

}  // namespace drevon_connector_core::relay
