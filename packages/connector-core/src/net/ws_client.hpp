#pragma once
// A WebSocket client (ws:// and wss://) for one long-lived session.
//
// Once open, one reader owns every read of the connection and turns what arrives
// (messages, pings, pongs, the close frame, the end) into events on a queue;
// `next` takes them from there, so a caller may abandon a wait at any time
// without harming the stream. Pongs to the peer's pings are sent by that reader
// as soon as it reads the ping. Writes go out one at a time. There are no
// built-in idle time-outs: the caller decides when silence is too long.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/tls.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::net {

using runtime::Task;

struct WsConfig {
    // One budget for the whole set-up: name resolution, TCP, TLS and the upgrade.
    runtime::Duration connect_timeout = std::chrono::seconds(10);
    // The largest incoming message; a larger one ends the connection with an error event.
    std::size_t max_message_size = 64 * 1024 * 1024;
    // Trust for wss:// (the system's roots, plus an extra authority in tests).
    TlsOptions tls;
};

struct WsHeader {
    std::string name;
    std::string value;
};

// A checked upgrade request: the address split into what a connection needs,
// plus the extra headers. The scheme is checked only when connecting.
struct WsRequest {
    std::string scheme;       // as written in the URL, lower-cased
    std::string host;         // name or address, IPv6 without brackets
    std::uint16_t port = 0;   // explicit, or the scheme's default (0 for an unknown scheme)
    std::string host_header;  // "host" or "host:port" as the URL gives it
    std::string target;       // path and query ("/" at least)
    std::vector<WsHeader> headers;
};

// Reads `url` as a URI with a host and checks the extra headers: names must be
// HTTP tokens and every byte of a value a tab or at least 32, never 127.
std::expected<WsRequest, std::string> make_ws_request(std::string_view url, std::vector<WsHeader> headers = {});

struct WsConnectError {
    enum class Kind {
        timed_out,         // the set-up budget ran out
        upgrade_refused,   // the server answered the upgrade with another status than 101
        failed,            // anything else (unsupported scheme, resolution, TCP, TLS, protocol)
    };
    Kind kind = Kind::failed;
    unsigned http_status = 0;  // the refused upgrade's status
    std::string message;       // display text
};

// What the reader saw, in arrival order.
struct WsText {
    std::string text;
    friend bool operator==(const WsText&, const WsText&) = default;
};
struct WsBinary {
    std::string data;
    friend bool operator==(const WsBinary&, const WsBinary&) = default;
};
struct WsPing {
    std::string payload;
    friend bool operator==(const WsPing&, const WsPing&) = default;
};
struct WsPong {
    std::string payload;
    friend bool operator==(const WsPong&, const WsPong&) = default;
};
// The peer's close frame; `code` is none when the frame carried no code.
struct WsClose {
    std::optional<std::uint16_t> code;
    std::string reason;
    friend bool operator==(const WsClose&, const WsClose&) = default;
};
// A receive error (protocol violation, message too large, reset, ...).
struct WsError {
    std::string message;
    friend bool operator==(const WsError&, const WsError&) = default;
};
// The stream ended: after a close frame or an error event, or when the peer
// closed TCP without a close frame.
struct WsEnd {
    friend bool operator==(const WsEnd&, const WsEnd&) = default;
};
using WsEvent = std::variant<WsText, WsBinary, WsPing, WsPong, WsClose, WsError, WsEnd>;

class WsConnection {
public:
    class Impl;

    // No connection: `next` ends at once and sends fail.
    WsConnection() = default;
    WsConnection(WsConnection&&) noexcept;
    WsConnection& operator=(WsConnection&&) noexcept;
    // Drops the TCP connection without a close handshake.
    ~WsConnection();

    // The next event; WsEnd forever once the stream has ended. Cancelling the
    // wait loses nothing.
    Task<WsEvent> next();

    // One text frame. Writes are serialised. A write abandoned half-way (its
    // caller cancelled) leaves a broken frame, so the connection is dropped then.
    Task<std::expected<void, std::string>> send_text(std::string text);
    // A ping frame (payload at most 125 bytes).
    Task<std::expected<void, std::string>> send_ping(std::string payload = {});
    // Sends a close frame (with no payload when `code` is none; the reason at most
    // 123 bytes) and waits for the peer's close frame. No time limit of its own.
    Task<std::expected<void, std::string>> close(std::optional<std::uint16_t> code = std::nullopt,
                                                 std::string reason = {});

    explicit WsConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

// Opens the connection: resolve, TCP, TLS for wss:// (system roots, SNI,
// host-name check) and the upgrade with the request's headers, all within
// `config.connect_timeout`. No TCP no-delay, no compression; messages go out as
// single frames.
Task<std::expected<WsConnection, WsConnectError>> ws_connect(WsRequest request, WsConfig config = {});

}  // namespace drevon_connector_core::net
