#pragma once
// The relay task: round after round it reads the stored credentials, opens the
// WebSocket to "<relayUrl>/device" with the device token, says hello, waits
// for the welcome and runs the connected session, then ends or waits out a
// back-off and starts again. It keeps the connection status in the
// application state up to date and publishes a snapshot after each change.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "relay/services.hpp"
#include "relay/session_loop.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/spawn.hpp"
#include "runtime/watch.hpp"

namespace drevon_connector_core::relay {

// Everything the task needs; it owns all of it for its whole life.
struct RelayContext {
    std::string app_version;              // the hello's "appVersion"
    std::string app_kind;                 // the hello's "appKind"
    std::filesystem::path config_dir;     // the folder of credentials.json
    runtime::WatchReceiver<bool> relay_stop;  // subscribed after the flag was reset to false
    std::shared_ptr<state::AppState> state;
    runtime::WatchSender<state::StateSnapshot> state_tx;
    McpDispatch dispatch;
    ConnectorLookup find_connector;
    CanLaunch can_launch;
    std::shared_ptr<runtime::AsyncMutex> pairing_lock;  // taken only after close code 4003
    RelayConfig config;
};

inline constexpr std::string_view INVALID_CREDENTIALS_MESSAGE = "Invalid relay credentials — unpair and pair again.";
inline constexpr std::string_view TOKEN_REJECTED_MESSAGE = "Device token rejected — unpair and pair again.";

// Starts the relay task on `executor` and returns its handle at once.
runtime::JoinHandle<> spawn(runtime::Executor executor, RelayContext context);

// The WebSocket address of a "relayUrl": the first "https://" becomes "wss://",
// then the first "http://" becomes "ws://", trailing "/" are removed and
// "/device" is appended.
std::string session_url(std::string_view relay_url);

// Only loopback hosts may be reached over plain ws://: the device token is a bearer secret.
using net::is_loopback_host;

// The back-off (in steps) after `current`: doubled, at most `cap`.
std::uint64_t next_backoff(std::uint64_t current, std::uint64_t cap);

// Waits for `duration`, or until the relay-stop flag changes or its sender is
// gone, whichever comes first.
runtime::Task<void> sleep_with_shutdown(runtime::WatchReceiver<bool>& relay_stop, runtime::Duration duration);

}  // namespace drevon_connector_core::relay
