#pragma once
// What the relay needs from the rest of the engine, without depending on the
// host: its timings, the MCP dispatch, the connector look-up for status
// refreshes, the launch check for the heartbeat's connector list, and the
// shared application state with its snapshot channel.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "net/tls.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "state.hpp"

namespace drevon_connector_core::relay {

inline constexpr std::string_view LOG_TARGET = "drevon_connector_core::relay";

struct RelayConfig {
    // Whole set-up of the WebSocket: name resolution, TCP, TLS and the upgrade.
    runtime::Duration connect_timeout = std::chrono::seconds(10);
    // Sending the hello.
    runtime::Duration hello_timeout = std::chrono::seconds(10);
    // From the hello sent until the welcome has arrived.
    runtime::Duration welcome_timeout = std::chrono::seconds(10);
    // Heartbeat (followed by a ping) period of a connected session.
    runtime::Duration heartbeat_interval = std::chrono::seconds(30);
    // A session with nothing from the service for longer than this ends at its next heartbeat tick.
    runtime::Duration silence_limit = std::chrono::seconds(75);
    // Each send of a connected session (heartbeat, ping, answer).
    runtime::Duration send_timeout = std::chrono::seconds(10);
    // The close frame at shutdown, and the wait for the service's reply to it.
    runtime::Duration close_timeout = std::chrono::seconds(10);
    // One back-off step; the waits between failed rounds are 1, 2, 4, 8, 16 and
    // then 30 steps, and 1 again after a round that was welcomed.
    runtime::Duration backoff_unit = std::chrono::seconds(1);
    std::uint64_t max_backoff = 30;
    // Outgoing messages longer than this (bytes of JSON text) are shrunk or replaced.
    std::size_t max_message_bytes = 972'800;
    // Trust for wss:// (the system's roots; tests add their own authority).
    net::TlsOptions tls;
    // Told the back-off (in steps) before each wait; for tests and diagnostics.
    std::function<void(std::uint64_t steps)> on_backoff;
};

// Runs one MCP request (`tools/list`, `tools/call`, ...) for a connector slug.
using McpDispatch =
    std::function<runtime::Task<connectors::Result<nlohmann::json>>(std::string slug, std::string method,
                                                                     nlohmann::json params)>;
// The registered connector of a slug, or null (unknown slugs, "applications").
using ConnectorLookup = std::function<connectors::ConnectorPtr(std::string_view slug)>;
// Whether the application of a slug can be opened here; pure and quick (it runs
// under the state's lock).
using CanLaunch = std::function<bool(std::string_view slug)>;

// Shared by the relay task, its sessions and their request tasks.
struct RelayServices {
    runtime::Executor executor;  // where request tasks run
    std::shared_ptr<state::AppState> state;
    runtime::WatchSender<state::StateSnapshot> state_tx;
    McpDispatch dispatch;
    ConnectorLookup find_connector;
    CanLaunch can_launch;
    RelayConfig config;
};

// Replaces the value of the snapshot channel with a fresh snapshot; every
// receiver is woken, also when nothing changed.
void publish_state(runtime::WatchSender<state::StateSnapshot>& state_tx, const state::AppState& state);

}  // namespace drevon_connector_core::relay
