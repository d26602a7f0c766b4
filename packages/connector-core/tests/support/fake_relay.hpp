#pragma once
// A WebSocket server on 127.0.0.1 (ephemeral port; ws://, or wss:// when given a
// server TLS context, see test_ca.hpp) that plays the
// service's relay in tests and can misbehave: refuse or ignore the upgrade, stay
// silent, withhold pongs, stop reading, send pings only, close with any code,
// send any frame or raw bytes, drop the TCP connection. It records what it got:
// every upgrade request and every frame, control frames included.
//
// The framing is done here rather than by Beast's server stream, which answers
// pings by itself and so could not withhold pongs. The relay runs on its own
// thread; the actions below are safe from any thread and are carried out in the
// order they are called.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "runtime/task.hpp"

namespace boost::asio::ssl {
class context;
}

namespace drevon_connector_core::testing {

// One frame as a client sent it (payload unmasked).
struct RelayFrame {
    static constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9,
                                  pong = 0xA;
    std::uint8_t opcode = 0;
    bool fin = true;
    std::string payload;

    // For close frames: the code (none when the payload is empty) and the reason.
    std::optional<std::uint16_t> close_code() const;
    std::string close_reason() const;
};

struct RelayUpgrade {
    std::size_t connection = 0;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

class FakeRelay {
public:
    static constexpr std::size_t latest = std::numeric_limits<std::size_t>::max();
    using TextHandler = std::function<void(FakeRelay& relay, std::size_t connection, const std::string& text)>;

    explicit FakeRelay(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:<port>" (or wss://) followed by `path`.
    std::string url(std::string_view path = {}, std::string_view host = "127.0.0.1") const;

    // How later upgrade requests are answered (default: accepted).
    void accept_upgrades();
    void refuse_upgrades(unsigned status, std::string body = {});
    // Reads the request and never answers; the TCP connection stays open.
    void ignore_upgrades();
    // Whether client pings are answered (default true); unanswered pings are still recorded.
    void answer_pings(bool answer);
    // Whether a client's close frame is answered with one (default true).
    void answer_close(bool answer);
    // Stops reading from every client (nothing is recorded or answered) until resumed.
    void pause_reading(bool paused);
    // Called on the relay's thread for each text frame; it may call the send functions.
    void on_text(TextHandler handler);

    // Frames to a connection: `connection` counts accepted TCP connections from 0;
    // `latest` is the newest one when the call is made.
    void send_text(std::string text, std::size_t connection = latest);
    void send_binary(std::string data, std::size_t connection = latest);
    void send_ping(std::string payload = {}, std::size_t connection = latest);
    void send_pong(std::string payload = {}, std::size_t connection = latest);
    // A close frame, with no payload when `code` is none.
    void send_close(std::optional<std::uint16_t> code, std::string reason = {}, std::size_t connection = latest);
    void send_frame(std::uint8_t opcode, bool fin, std::string payload, std::size_t connection = latest);
    void send_raw(std::string bytes, std::size_t connection = latest);
    // Closes the TCP connection without a close frame, once earlier sends are out.
    void drop(std::size_t connection = latest);

    // TCP connections accepted so far.
    std::size_t connection_count() const;
    std::vector<RelayUpgrade> upgrades() const;
    std::vector<RelayFrame> frames(std::size_t connection = latest) const;
    // Payloads of the text frames of a connection.
    std::vector<std::string> texts(std::size_t connection = latest) const;
    // True once the client's side of that TCP connection has ended.
    bool disconnected(std::size_t connection = latest) const;

    // Polls `condition` until it holds or `limit` passes, without blocking the
    // caller's event loop. False when it never held.
    runtime::Task<bool> wait_until(std::function<bool()> condition,
                                   runtime::Duration limit = std::chrono::seconds(60)) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// Stands in for the MCP dispatch behind the relay. A call whose params hold
// {"gate": "<name>"} waits until the test releases that gate with an outcome;
// any other call gets what the answer function gives (by default a text
// result naming the method). Calls are recorded; safe from any thread.
class FakeDispatch {
public:
    struct Call {
        std::string slug;
        std::string method;
        nlohmann::json params;
    };
    using Outcome = connectors::Result<nlohmann::json>;
    using Answer = std::function<Outcome(const Call&)>;
    using Callback =
        std::function<runtime::Task<Outcome>(std::string slug, std::string method, nlohmann::json params)>;

    FakeDispatch();

    // What the relay is given as its dispatch.
    Callback callback() const;
    void set_answer(Answer answer);
    // Ends the calls waiting at (or later arriving at) `gate` with `outcome`.
    void release(const std::string& gate, Outcome outcome);
    // Releases every gate opened so far with a plain success.
    void release_all();
    std::vector<Call> calls() const;
    // Calls that have reached `gate` so far (released or not).
    std::size_t waiting(const std::string& gate) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace drevon_connector_core::testing
