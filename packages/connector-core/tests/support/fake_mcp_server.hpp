#pragma once
// Loopback HTTP fakes on an ephemeral port, each running on a thread of its own:
// - `FakeHttpServer`: answers every request with what its handler says: any
//   status and headers, a body sent in pieces (chunked or not, with delays in
//   between, split anywhere, even inside a UTF-8 character), a slow head, a
//   reply held open; over plain TCP or TLS. It records what it received.
// - `FakeMcpServer`: an MCP endpoint on top of it (initialize with session ids,
//   the initialized notification, tools/list, tools/call), replying as JSON or as
//   an event stream; a script can replace any reply.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace boost::asio::ssl {
class context;
}

namespace drevon_connector_core::testing {

using FakeDuration = std::chrono::milliseconds;

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::size_t connection = 0;  // which accepted connection carried it (from 1)

    std::optional<std::string> header(std::string_view name) const;
    // Header names in the order received, lower-cased.
    std::vector<std::string> header_names() const;
};

struct ReplyPiece {
    std::string bytes;
    FakeDuration delay_before{0};
};

struct FakeReply {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<ReplyPiece> body;
    bool chunked = false;          // one chunk per piece; else Content-Length (unless close_delimited)
    bool close_delimited = false;  // no length: the body ends when the connection closes
    FakeDuration head_delay{0};    // before the status line is written
    bool hold_open = false;        // after the pieces, neither end the body nor close until the server stops
    bool close_after = false;      // close the connection after this reply, without a "Connection: close"

    static FakeReply text(std::uint16_t status, std::string body, std::string content_type = "text/plain");
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    // Serves over TLS when `tls` is given (see support/test_ca.hpp).
    explicit FakeHttpServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" ("https://" with TLS); `host` replaces 127.0.0.1.
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    void set_handler(Handler handler);
    std::vector<RecordedRequest> requests() const;
    std::size_t connections_accepted() const { return accepted_.load(); }
    // Connections open right now.
    std::size_t connections_open() const { return open_.load(); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> open_{0};
};

class FakeMcpServer {
public:
    enum class ReplyMode { json, event_stream };

    // A script sees each request (and its parsed message, null when it is not
    // JSON) before the default behaviour; a reply it gives is sent instead.
    using Script = std::function<std::optional<FakeReply>(const RecordedRequest&, const nlohmann::json& message)>;

    FakeMcpServer();

    // "http://127.0.0.1:<port>/mcp".
    std::string url() const;
    FakeHttpServer& http() { return server_; }

    void set_mode(ReplyMode mode) { mode_.store(mode); }
    void set_script(Script script);
    // Send no "mcp-session-id" on initialize replies.
    void set_issue_sessions(bool issue) { issue_sessions_.store(issue); }
    // Forget every session: later requests carrying one get 404, as a real
    // server answers an expired session.
    void expire_sessions();

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // The parsed body of every request, in order (null when it was not JSON).
    std::vector<nlohmann::json> messages() const;
    // The "method" of every request, in order.
    std::vector<std::string> methods() const;
    std::size_t count(std::string_view method) const;

    // A JSON-RPC response {"jsonrpc":"2.0","id":id,"result":result} as a JSON reply.
    static FakeReply json_reply(const nlohmann::json& message, std::optional<std::string> session_id = std::nullopt);
    // The same message as a one-event stream ("data: ...\n\n").
    static FakeReply event_reply(const nlohmann::json& message, std::optional<std::string> session_id = std::nullopt);
    // An event stream of these raw pieces (each written separately, with a short pause).
    static FakeReply event_stream(std::vector<std::string> pieces, bool hold_open = false);
    static nlohmann::json result_message(const nlohmann::json& id, nlohmann::json result);

    // The tools the default tools/list returns.
    static nlohmann::json default_tools();
    // What the server answers when no script intervenes (scripts may call it and
    // change the reply, to delay it for example).
    FakeReply default_reply(const RecordedRequest& request, const nlohmann::json& message);

private:
    FakeReply answer(const RecordedRequest& request);

    FakeHttpServer server_;
    std::atomic<ReplyMode> mode_{ReplyMode::json};
    std::atomic<bool> issue_sessions_{true};
    mutable std::mutex mutex_;
    Script script_;
    std::set<std::string> sessions_;
    int next_session_ = 1;
};

}  // namespace drevon_connector_core::testing
