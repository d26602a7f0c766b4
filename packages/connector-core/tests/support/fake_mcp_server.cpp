/*
 * Serves HTTP/1.1 on loopback with one coroutine per connection, all on a single background
 * thread, and puts an MCP endpoint on top of it. A request is read whole, recorded, passed to the
 * current handler, and the returned reply is written with the pauses and body framing it asks for.
 * The MCP layer is such a handler: it parses the body, offers it to the script, and otherwise
 * answers by method while keeping a set of live session ids. Tests call in from other threads, so
 * handlers, scripts, recordings and sessions are guarded by mutexes and the counters and modes are
 * atomic.
 */
#include "support/fake_mcp_server.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "net/http_client.hpp"
#include "util/ascii.hpp"
#include "support/loopback.hpp"

namespace drevon_connector_core::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as tuple values instead of exceptions, so a peer that goes away ends a
// coroutine through a plain co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Both names are lower-cased before comparing, and the first match in received order wins. An
// absent header gives nullopt, which differs from a header with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto wanted = util::ascii_lower(name);
    for (const auto& [field, value] : headers)
        if (util::ascii_lower(field) == wanted) return value;
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& field : headers) names.push_back(util::ascii_lower(field.first));
    return names;
}

// The body is one piece without delay, and no framing flag is set, so the reply goes out with a
// Content-Length.
FakeReply FakeReply::text(std::uint16_t status, std::string body, std::string content_type) {
    FakeReply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.body.push_back({std::move(body), FakeDuration{0}});
    return reply;
}

// After construction, `mutex` guards `handler` and `requests`, which the server thread and the
// tests share. `io` is declared first so that it outlives the acceptor built on it. `owner` gives
// the coroutines access to the public counters.
struct FakeHttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::shared_ptr<asio::ssl::context> tls;
    std::thread thread;
    mutable std::mutex mutex;
    Handler handler;
    std::vector<RecordedRequest> requests;
    FakeHttpServer* owner = nullptr;

    FakeReply handle(const RecordedRequest& request) {
        Handler current;
        {
            // The handler is copied under the lock and called after its release, so a handler may
            // itself call requests() or set_handler() without deadlocking. A request already being
            // answered keeps the handler it started with.
            std::lock_guard lock(mutex);
            requests.push_back(request);
            current = handler;
        }
        return current ? current(request) : FakeReply::text(404, "no handler");
    }

    // Suspends only the calling coroutine, so other connections are served meanwhile. False means
    // the wait failed, and the caller then gives up its connection.
    asio::awaitable<bool> pause(FakeDuration delay) {
        if (delay.count() <= 0) co_return true;
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        auto [error] = co_await timer.async_wait(use_tuple);
        co_return !error;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
        // Lives across requests because one read may already take in bytes of the next request; a
        // new buffer each time would lose them. The parser, in contrast, handles a single message
        // and is made anew.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Raises the limit to 64 MiB. A longer body makes the read fail, so the connection
            // ends with no reply and nothing recorded.
            parser.body_limit(64 * 1024 * 1024);
            auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
            (void)read;
            // Also the normal way out, when the client closes a kept-alive connection.
            if (read_error) co_return;
            auto message = parser.release();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message)
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            request.body = std::move(message.body());
            request.connection = connection;
            // Recording happens here, before any delay, so a test can see the request while its
            // reply is still pending. The handler runs on the server's only thread: blocking in it
            // stalls every connection.
            FakeReply reply = handle(request);

            if (!co_await pause(reply.head_delay)) co_return;
            std::string head = fmt::format("HTTP/1.1 {}\r\n", net::status_line_text(reply.status));
            std::size_t total = 0;
            // The length must be known before the first piece is sent: pieces of 3 and 4 bytes
            // announce 7.
            for (const auto& piece : reply.body) total += piece.bytes.size();
            for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
            // A held-open reply without chunks gets no length either, so the client cannot take
            // the body for finished.
            if (reply.chunked)
                head += "Transfer-Encoding: chunked\r\n";
            else if (!reply.close_delimited && !reply.hold_open)
                head += fmt::format("Content-Length: {}\r\n", total);
            // `close_after` closes without saying so, as a server dropping an idle
            // keep-alive connection does.
            bool announce_close = reply.close_delimited || !message.keep_alive();
            // A client that asked not to keep the connection alive is also closed on, and is told
            // so in the head.
            bool close = announce_close || reply.close_after;
            if (announce_close && !reply.hold_open) head += "Connection: close\r\n";
            head += "\r\n";
            auto [head_error, head_written] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
            (void)head_written;
            if (head_error) co_return;
            for (const auto& piece : reply.body) {
                if (!co_await pause(piece.delay_before)) co_return;
                // "hello" becomes "5\r\nhello\r\n", with the size in hexadecimal. An empty piece
                // is not framed, since a chunk of size 0 would end the body; its delay still
                // applies.
                std::string bytes = reply.chunked && !piece.bytes.empty()
                                        ? fmt::format("{:x}\r\n{}\r\n", piece.bytes.size(), piece.bytes)
                                        : piece.bytes;
                auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
                (void)written;
                if (error) co_return;
            }
            if (reply.hold_open) {
                // Until the server stops (or the client goes away).
                beast::flat_buffer sink;
                // Completes when the client closes, fails or sends another byte. Returning here
                // skips the final chunk, so a chunked body stays unfinished.
                auto [error, got] = co_await stream.async_read_some(sink.prepare(1), use_tuple);
                (void)error;
                (void)got;
                co_return;
            }
            if (reply.chunked) {
                // The zero-size chunk ends the body; without it the client would go on waiting for
                // more.
                auto [error, written] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_tuple);
                (void)written;
                if (error) co_return;
            }
            if (close) co_return;
        }
    }

    asio::awaitable<void> connection(tcp::socket socket, std::size_t number) {
        // Counts in its constructor and destructor, so each way out, a failed handshake included,
        // lowers the count of open connections.
        struct Open {
            std::atomic<std::size_t>& count;
            explicit Open(std::atomic<std::size_t>& c) : count(c) { ++count; }
            ~Open() { --count; }
        } open(owner->open_);
        // Sends small writes at once instead of letting TCP hold them back to merge them, which
        // keeps the timing of the pieces.
        socket.set_option(tcp::no_delay(true));
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
            if (error) co_return;
            co_await serve(stream, number);
            boost::system::error_code ignored;
            stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        } else {
            co_await serve(socket, number);
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            if (error) co_return;
            // Counted before the handshake, so a connection whose TLS handshake fails still takes
            // a number.
            std::size_t number = ++owner->accepted_;
            // Spawned rather than awaited, so a slow or held-open connection does not keep the
            // next one from being accepted.
            asio::co_spawn(io, connection(std::move(socket), number), asio::detached);
        }
    }
};

// Everything the coroutines read is set before the thread starts, so no lock is needed here.
// `tls_` is taken from the parameter before the body moves it away. The pending accept gives run()
// work, which keeps the thread alive.
FakeHttpServer::FakeHttpServer(Handler handler, std::shared_ptr<asio::ssl::context> tls)
    : impl_(std::make_unique<Impl>()), tls_(tls != nullptr) {
    impl_->owner = this;
    impl_->handler = std::move(handler);
    impl_->tls = std::move(tls);
    port_ = listen_on_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Makes run() return without waiting for delays or held-open replies, so the join is not held
    // up by them. The thread must have ended before the members it uses are destroyed.
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeHttpServer::url(std::string_view path, std::string_view host) const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    // Returns a copy, since the server thread may append to the list at any moment.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// ---------------------------------------------------------------------------

namespace {
// Writes compact JSON on one line, which event_reply needs because a line break would split its
// data field. Invalid UTF-8 is replaced instead of throwing.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

FakeMcpServer::FakeMcpServer() : server_([this](const RecordedRequest& request) { return answer(request); }) {}

std::string FakeMcpServer::url() const { return server_.url("/mcp"); }

void FakeMcpServer::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void FakeMcpServer::expire_sessions() {
    std::lock_guard lock(mutex_);
    // `next_session_` is not reset, so a later initialize gets a new id and the forgotten ones
    // stay unknown.
    sessions_.clear();
}

std::vector<nlohmann::json> FakeMcpServer::messages() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : server_.requests())
        out.push_back(nlohmann::json::parse(request.body, nullptr, false));
    return out;
}

// A message without a string "method" gives an empty string, so positions still match those of the
// recorded requests.
std::vector<std::string> FakeMcpServer::methods() const {
    std::vector<std::string> out;
    for (const auto& message : messages())
        out.push_back(message.is_object() && message.contains("method") && message["method"].is_string()
                          ? message["method"].get<std::string>()
                          : std::string());
    return out;
}

std::size_t FakeMcpServer::count(std::string_view method) const {
    auto all = methods();
    return static_cast<std::size_t>(std::ranges::count(all, std::string(method)));
}

nlohmann::json FakeMcpServer::result_message(const nlohmann::json& id, nlohmann::json result) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

FakeReply FakeMcpServer::json_reply(const nlohmann::json& message, std::optional<std::string> session_id) {
    FakeReply reply = FakeReply::text(200, dump(message), "application/json");
    if (session_id) reply.headers.emplace_back("mcp-session-id", *session_id);
    return reply;
}

FakeReply FakeMcpServer::event_reply(const nlohmann::json& message, std::optional<std::string> session_id) {
    FakeReply reply = event_stream({"event: message\ndata: " + dump(message) + "\n\n"});
    if (session_id) reply.headers.emplace_back("mcp-session-id", *session_id);
    return reply;
}

// The first piece goes out at once and each later one after 5 ms, so three pieces wait 0, 5 and 5
// ms. Each is a chunk of its own, which lets a test split an event anywhere.
FakeReply FakeMcpServer::event_stream(std::vector<std::string> pieces, bool hold_open) {
    FakeReply reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.chunked = true;
    reply.hold_open = hold_open;
    bool first = true;
    for (auto& piece : pieces) {
        reply.body.push_back({std::move(piece), first ? FakeDuration{0} : FakeDuration{5}});
        first = false;
    }
    return reply;
}

nlohmann::json FakeMcpServer::default_tools() {
    return nlohmann::json::array({
        {{"name", "echo"},
         {"description", "Echoes its text"},
         {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}},
        {{"name", "ping"}, {"inputSchema", {{"type", "object"}}}},
    });
}

FakeReply FakeMcpServer::answer(const RecordedRequest& request) {
    auto message = nlohmann::json::parse(request.body, nullptr, false);
    // A failed parse is turned into null, the value scripts are told to expect.
    if (message.is_discarded()) message = nullptr;
    Script script;
    {
        // The script is copied and then called without the lock, because it may call
        // default_reply, which takes the same mutex. A script that returns nullopt leaves the
        // request to the default.
        std::lock_guard lock(mutex_);
        script = script_;
    }
    if (script)
        if (auto reply = script(request, message)) return std::move(*reply);
    return default_reply(request, message);
}

// The order of the checks matters. Initialize comes before the session check, as it is what
// creates a session; notifications come after it, so one that carries an expired session gets 404
// rather than 202.
FakeReply FakeMcpServer::default_reply(const RecordedRequest& request, const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("method")) return FakeReply::text(400, "not JSON-RPC");

    const std::string method = message.value("method", "");
    const bool stream = mode_.load() == ReplyMode::event_stream;
    auto reply_with = [&](const nlohmann::json& out, std::optional<std::string> session) {
        return stream ? event_reply(out, std::move(session)) : json_reply(out, std::move(session));
    };

    if (method == "initialize") {
        std::optional<std::string> session;
        if (issue_sessions_.load()) {
            // The lock covers both the counter and the set. The first id is "session-1", and it is
            // accepted from here on until expire_sessions() is called.
            std::lock_guard lock(mutex_);
            session = fmt::format("session-{}", next_session_++);
            sessions_.insert(*session);
        }
        return reply_with(result_message(message["id"], {{"protocolVersion", "2025-06-18"},
                                                         {"capabilities", {{"tools", nlohmann::json::object()}}},
                                                         {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}),
                          session);
    }
    // Only a session that is sent gets checked; a request without the header passes.
    if (auto session = request.header("mcp-session-id")) {
        std::lock_guard lock(mutex_);
        if (!sessions_.contains(*session)) return FakeReply::text(404, "unknown session");
    }
    // Without an id it is a notification, which takes no JSON-RPC response: the reply is 202 with
    // an empty body.
    if (!message.contains("id")) {
        FakeReply accepted;
        accepted.status = 202;
        return accepted;
    }
    if (method == "tools/list") return reply_with(result_message(message["id"], {{"tools", default_tools()}}), {});
    if (method == "tools/call") {
        auto params = message.value("params", nlohmann::json::object());
        // Calling "echo" with {"text":"hi"} gives `called echo with {"text":"hi"}`; absent
        // arguments show as null. The name is not checked against default_tools(), so any tool can
        // be called.
        std::string text = "called " + params.value("name", "") + " with " +
                           dump(params.value("arguments", nlohmann::json()));
        return reply_with(
            result_message(message["id"], {{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}),
            {});
    }
    // Unknown methods fail inside JSON-RPC only: the HTTP status is still 200, in either reply
    // mode.
    return reply_with(nlohmann::json{{"jsonrpc", "2.0"},
                                     {"id", message["id"]},
                                     {"error", {{"code", -32601}, {"message", "Method not found"}}}},
                      {});
}

}  // namespace drevon_connector_core::testing
