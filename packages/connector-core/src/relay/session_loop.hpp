#pragma once
// The connected phase of a relay session. One loop owns every write to the
// connection and serves, one at a time and each to its end, five sources:
// the relay-stop flag, published snapshots (an early heartbeat when the
// connector list changed), the heartbeat tick (heartbeat, then ping, and the
// silence rule), answers queued by request tasks, and what the service sends.
// Requests run in tasks of their own, so the loop never waits for a connector.
#include <memory>
#include <string>

#include "net/ws_client.hpp"
#include "relay/services.hpp"
#include "runtime/watch.hpp"

namespace drevon_connector_core::relay {

struct SessionEnd {
    enum class Kind {
        Shutdown,   // the relay-stop flag was set (or its channel closed); a close frame was sent
        Retry,      // any other loss of the session; `message` says which
        Permanent,  // close code 4001: another instance took over the device
        Unpaired,   // close code 4003: the device was unpaired at the service
    };
    Kind kind = Kind::Retry;
    std::string message;

    static SessionEnd shutdown() { return {Kind::Shutdown, {}}; }
    static SessionEnd retry(std::string message) { return {Kind::Retry, std::move(message)}; }
    static SessionEnd permanent(std::string message) { return {Kind::Permanent, std::move(message)}; }
    static SessionEnd unpaired() { return {Kind::Unpaired, {}}; }
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

inline constexpr std::string_view TAKEOVER_MESSAGE = "Another connector instance took over this device's connection.";
inline constexpr std::string_view TOO_LARGE_MESSAGE = "MCP result too large to relay (over 1 MiB)";

// Runs a welcomed session until it has to end. Answers still queued, and those
// of requests that finish later, are dropped with the session's queue.
runtime::Task<SessionEnd> run_session(std::shared_ptr<net::WsConnection> connection,
                                      std::shared_ptr<runtime::WatchReceiver<bool>> relay_stop,
                                      std::shared_ptr<RelayServices> services);

}  // namespace drevon_connector_core::relay
