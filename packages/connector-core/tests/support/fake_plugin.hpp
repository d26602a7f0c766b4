#pragma once
// A plug-in on the far end of the plug-in link, on an ephemeral loopback port,
// running on a thread of its own. It reads length-prefixed frames; with a token
// set, the first frame of each connection must be the hello carrying it. Every
// request goes to a script that says what to send back: a reply, raw bytes, a
// pause, or a hang-up. Every frame received is recorded.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace drevon_connector_core::testing {

struct PluginAction {
    std::chrono::milliseconds delay{0};  // before anything is written
    std::string bytes;                   // written as they are (frames included)
    bool close = false;                  // hang up after writing `bytes`

    // A framed {"status":"success","result":result}.
    static PluginAction success(const nlohmann::json& result);
    // A framed reply with this JSON text.
    static PluginAction frame(const std::string& body);
    static PluginAction raw(std::string bytes);
    // Reads the request and hangs up without a word.
    static PluginAction hang_up();
};

struct PluginFrame {
    std::size_t connection = 0;  // which accepted connection carried it, from 1
    std::string body;
    nlohmann::json message;  // null when the body is not JSON
};

class FakePlugin {
public:
    // Sees each request (not the hello) with its connection number.
    using Script = std::function<PluginAction(const nlohmann::json& request, std::size_t connection)>;

    // Answers every request with an empty success until a script is set.
    explicit FakePlugin(std::optional<std::string> token = std::nullopt);
    ~FakePlugin();
    FakePlugin(const FakePlugin&) = delete;
    FakePlugin& operator=(const FakePlugin&) = delete;

    std::uint16_t port() const { return port_; }
    // A port where nothing listens (it was free a moment ago).
    static std::uint16_t closed_port();
    void set_script(Script script);
    void set_token(std::optional<std::string> token);
    // Hangs up on every open connection, as a plug-in that restarts; keeps listening.
    void drop_connections();

    // Every frame received, hellos included, in order.
    std::vector<PluginFrame> frames() const;
    // The requests only (hellos left out).
    std::vector<nlohmann::json> requests() const;
    std::size_t hellos() const;
    std::size_t connections_accepted() const { return accepted_.load(); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> accepted_{0};
};

}  // namespace drevon_connector_core::testing
