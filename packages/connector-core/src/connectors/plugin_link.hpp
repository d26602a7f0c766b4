#pragma once
// The TCP client that carries commands to a plug-in running inside a CAD
// application on this computer (SketchUp, Blender, Rhino). Frames are a 4-byte
// big-endian length followed by UTF-8 JSON. One connection is kept open between
// calls; on each new connection the link proves itself with the token that the
// plug-in wrote to a private file (when it has a token file). A round trip that
// broke off is repeated only when the caller says the command may run twice.
//
// The link has no lock of its own: its owner runs one `send` at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"

namespace drevon_connector_core::connectors::plugin_link {

using runtime::Duration;
using runtime::Task;

inline constexpr std::string_view LOG_TARGET = "drevon_connector_core::connectors::plugin_link";
inline constexpr std::string_view HOST = "127.0.0.1";
// Largest frame body in either direction.
inline constexpr std::uint32_t MAX_FRAME = 67'108'864;

struct LinkConfig {
    // Opening a connection.
    Duration connect_timeout = std::chrono::seconds(2);
    // The token hello, write and read together.
    Duration hello_timeout = std::chrono::seconds(2);
    // One request round trip.
    Duration request_timeout = std::chrono::seconds(45);
    // Before the attempt that follows an interrupted one.
    Duration retry_pause = std::chrono::milliseconds(200);
};

struct LinkError {
    enum class Kind {
        NotConnected,  // no connection, unreadable token or failed hello: the request was not sent
        Interrupted,   // the round trip broke off: the plug-in may or may not have run the command
        Message,       // every other failure, as a finished sentence in `message`
    };
    Kind kind = Kind::Message;
    std::string message;

    static LinkError not_connected() { return {Kind::NotConnected, {}}; }
    static LinkError interrupted() { return {Kind::Interrupted, {}}; }
    static LinkError sentence(std::string text) { return {Kind::Message, std::move(text)}; }
    friend bool operator==(const LinkError&, const LinkError&) = default;
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

class PluginLink {
public:
    // No connection until the first `send`. Without `token_path` no hello is sent.
    PluginLink(std::string app_name, std::uint16_t port, std::optional<std::filesystem::path> token_path,
               LinkConfig config = {});
    ~PluginLink();
    PluginLink(PluginLink&&) noexcept;
    PluginLink& operator=(PluginLink&&) noexcept;

    // Runs one command: the reply's "result" (an empty object when it has none).
    // `retries` further attempts follow an attempt that ended `Interrupted`.
    Task<LinkResult<nlohmann::json>> send(std::string command, nlohmann::json params, std::uint8_t retries);

    const std::string& app_name() const { return app_name_; }
    std::uint16_t port() const { return port_; }
    const std::optional<std::filesystem::path>& token_path() const { return token_path_; }
    // Connections opened so far; each successful connect adds one, before the hello.
    std::uint64_t connections() const { return connections_; }
    bool connected() const;

private:
    struct Stream;
    Task<LinkResult<nlohmann::json>> exchange(const std::string& body);
    // One round trip on the open connection under the connection's deadline.
    Task<LinkResult<std::string>> timed_round_trip(const std::string& body, Duration limit);
    Task<LinkResult<void>> open();
    void close();

    std::string app_name_;
    std::uint16_t port_;
    std::optional<std::filesystem::path> token_path_;
    LinkConfig config_;
    std::shared_ptr<Stream> stream_;
    std::uint64_t connections_ = 0;
};

// Whether something accepts a TCP connection on 127.0.0.1:`port` within
// `limit`. The connection is closed at once; nothing is written.
Task<bool> accepts(std::uint16_t port, Duration limit = std::chrono::seconds(2));

// A whole reply frame's body read as the plug-in's answer: its "result" (an
// empty object without one), or the sentence for a body that is not JSON or
// reports an error.
LinkResult<nlohmann::json> read_reply(std::string_view body, std::string_view app_name);

// The sentences of the link, shared with tests.
std::string refused_token_message(std::string_view app_name);
std::string timeout_message(std::string_view app_name);
std::string unframed_message(std::string_view app_name);
std::string frame_length_message(std::uint64_t length, std::string_view app_name);

}  // namespace drevon_connector_core::connectors::plugin_link

namespace drevon_connector_core::connectors {
using plugin_link::LinkError;
using plugin_link::PluginLink;
}
