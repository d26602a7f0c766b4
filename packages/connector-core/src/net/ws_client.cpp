/*
 * Opens WebSocket client connections and carries their traffic over plain TCP or TLS. A request
 * from make_ws_request goes to ws_connect, which runs resolve, connect, optional TLS and upgrade
 * on a per-connection strand, then starts a reader that queues events for next. Sends take a mutex
 * in the caller's coroutine and run on the strand, their results returning through a SharedResult.
 * The shared Impl can outlive the handle until its coroutines end; dropping it closes the socket,
 * which is how abandoned set-ups, abandoned writes and destroyed handles end.
 */
#include "net/ws_client.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "net/header_text.hpp"
#include "net/url.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/queue.hpp"
#include "runtime/shared_result.hpp"
#include "runtime/timeout.hpp"
#include "util/ascii.hpp"

namespace drevon_connector_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Zero stands for a scheme other than these two; make_ws_request lets it pass and ws_connect
// refuses it by name.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "ws") return 80;
    if (scheme == "wss") return 443;
    return 0;
}

WsConnectError failed(std::string message) {
    return WsConnectError{WsConnectError::Kind::failed, 0, std::move(message)};
}

// A write that could not even start: the stream is gone or the request is unfit.
std::unexpected<std::string> refused(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

std::expected<WsRequest, std::string> make_ws_request(std::string_view url, std::vector<WsHeader> headers) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().message()));
    if (!net::host_ends_authority(*parsed)) return std::unexpected(std::string("invalid URL: invalid host"));
    WsRequest request;
    request.scheme = util::ascii_lower(parsed->scheme());
    switch (parsed->host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
        // host_address() gives an IPv6 literal without its brackets, as the resolver and the
        // certificate check need it; host_header below keeps them.
        request.host = parsed->host_address();
        break;
    default:
        break;
    }
    if (request.host.empty()) return std::unexpected(std::string("URL has no host"));
    request.port = default_port(request.scheme);
    if (parsed->has_port() && !parsed->port().empty()) {
        // port_number() wraps values above 65535, so the digits are read here.
        auto digits = std::string_view(parsed->port());
        unsigned long port = 0;
        // Stopping at the first value over 65535 keeps a long digit string from overflowing:
        // "655360" ends at 65536 after five digits. The parser admits only digits in a port, so c
        // - '0' stays within 0 to 9.
        for (char c : digits) {
            port = port * 10 + static_cast<unsigned long>(c - '0');
            if (port > 65535) break;
        }
        if (port == 0 || port > 65535) return std::unexpected(fmt::format("invalid port `{}`", digits));
        request.port = static_cast<std::uint16_t>(port);
    }
    request.host_header = std::string(parsed->encoded_host_and_port());
    request.target = std::string(parsed->encoded_path());
    if (request.target.empty()) request.target = "/";
    if (parsed->has_query()) request.target += "?" + std::string(parsed->encoded_query());
    // These texts are later written into the upgrade request, so one invalid header refuses the
    // whole request before a connection is made. The error quotes the name but not the value.
    for (const auto& header : headers) {
        if (!is_valid_header_name(header.name))
            return std::unexpected(fmt::format("invalid header name `{}`", header.name));
        if (!is_valid_header_value(header.value))
            return std::unexpected(fmt::format("invalid value for header `{}`", header.name));
    }
    request.headers = std::move(headers);
    return request;
}

// ---------------------------------------------------------------------------
// The connection's state, shared by the caller's handle, the set-up and the
// reader. Everything that touches the stream runs on `strand`.

class WsConnection::Impl : public std::enable_shared_from_this<WsConnection::Impl> {
public:
    // As the base class, this is built before StreamImpl's resolver and stream, which both take
    // the strand as their executor.
    Impl(asio::any_io_executor executor, WsConfig config)
        : strand(asio::make_strand(executor)), config(std::move(config)) {
        auto [tx, rx] = runtime::unbounded_queue<WsEvent>();
        events_tx.emplace(std::move(tx));
        events_rx.emplace(std::move(rx));
    }
    virtual ~Impl() = default;

    // Runs the set-up to its end, or until `drop`.
    virtual Task<std::expected<void, WsConnectError>> handshake(WsRequest request) = 0;
    virtual Task<void> read_loop() = 0;
    virtual Task<std::expected<void, std::string>> write_text(std::string text) = 0;
    virtual Task<std::expected<void, std::string>> write_ping(std::string payload) = 0;
    virtual Task<std::expected<void, std::string>> write_close(std::optional<std::uint16_t> code,
                                                                std::string reason) = 0;
    // Closes the socket: every pending operation ends, the reader with it. On the strand.
    virtual void drop() = 0;

    // Only posts, so a destructor on another thread may call it without touching the stream. The
    // captured shared_ptr keeps the object alive until drop has run, even if the caller held the
    // last reference.
    void drop_later() {
        asio::post(strand, [self = shared_from_this()] { self->drop(); });
    }

    // After finish the sender is gone and late events are discarded.
    void push(WsEvent event) {
        if (events_tx) events_tx->send(std::move(event));
    }
    // The reader's last word: afterwards `next` drains what is queued and then ends.
    void finish(std::optional<WsEvent> last) {
        if (last) push(std::move(*last));
        // Destroying the sender is what ends the queue, so the last event has to be pushed first.
        events_tx.reset();
    }

    asio::strand<asio::any_io_executor> strand;
    WsConfig config;
    std::optional<runtime::QueueSender<WsEvent>> events_tx;
    std::optional<runtime::QueueReceiver<WsEvent>> events_rx;
    runtime::AsyncMutex write_mutex;
    bool dropped = false;  // strand only
};

namespace {

// One implementation for both transports: `tls` is true for a layer other than a bare tcp::socket,
// and it selects the matching constructor and the TLS step in handshake. Beast streams do not
// lock, so their operations must be started from the strand.
template <class NextLayer>
class StreamImpl final : public WsConnection::Impl {
    static constexpr bool tls = !std::is_same_v<NextLayer, tcp::socket>;

public:
    // Plain connection.
    StreamImpl(asio::any_io_executor executor, WsConfig config)
        requires(!tls)
        : Impl(executor, std::move(config)), resolver_(strand), ws_(strand) {}
    // TLS connection.
    StreamImpl(asio::any_io_executor executor, WsConfig config, std::shared_ptr<ssl::context> context)
        requires(tls)
        : Impl(executor, std::move(config)), context_(std::move(context)), resolver_(strand),
          ws_(strand, *context_) {}

    Task<void> read_loop() override {
        // Pings and pongs count as traffic for the caller; the close frame is
        // reported once the read that saw it ends.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            // Runs from within async_read, so a control frame that arrives between the fragments
            // of a message is queued before that message. Beast sends the pong for a ping by
            // itself.
            if (kind == websocket::frame_type::ping) push(WsPing{std::string(payload)});
            if (kind == websocket::frame_type::pong) push(WsPong{std::string(payload)});
        });
        std::optional<WsEvent> last;
        for (;;) {
            // Each message gets a new buffer because async_read appends to the one it is given;
            // bytes received past the message stay inside the stream.
            beast::flat_buffer buffer;
            auto [error, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            (void)size;
            if (error) {
                last = ending(error);
                break;
            }
            auto data = beast::buffers_to_string(buffer.data());
            if (ws_.got_text()) {
                push(WsText{std::move(data)});
            } else {
                push(WsBinary{std::move(data)});
            }
        }
        ws_.control_callback();
        finish(std::move(last));
    }

    Task<std::expected<void, std::string>> write_text(std::string text) override {
        if (dropped) co_return refused("connection is closed");
        ws_.text(true);
        // The coroutine frame owns `text`, so the bytes stay valid until the write completes;
        // asio::buffer only points at them.
        auto [error, size] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)size;
        co_return written(error);
    }

    Task<std::expected<void, std::string>> write_ping(std::string payload) override {
        if (dropped) co_return refused("connection is closed");
        // Refused before anything is written, so unlike a failed write it leaves the connection
        // open. The limit is 125 bytes, the most a control frame may carry.
        if (payload.size() > websocket::ping_data::static_capacity) co_return refused("ping payload too long");
        auto [error] = co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()),
                                               asio::as_tuple(asio::use_awaitable));
        co_return written(error);
    }

    Task<std::expected<void, std::string>> write_close(std::optional<std::uint16_t> code,
                                                        std::string reason) override {
        if (dropped) co_return refused("connection is closed");
        websocket::close_reason frame;
        if (code) {
            // Two of a control frame's 125 bytes go to the code, which leaves 123 for the reason.
            // Without a code the close frame is sent empty and the reason is not used.
            if (reason.size() > websocket::reason_string::static_capacity) co_return refused("close reason too long");
            frame.code = *code;
            frame.reason.assign(reason.data(), reason.size());
        }
        auto [error] = co_await ws_.async_close(frame, asio::as_tuple(asio::use_awaitable));
        co_return written(error);
    }

    void drop() override {
        // Set before the socket closes, so a coroutine that resumes from an aborted operation
        // finds it. Calling drop again changes nothing, as errors are ignored. The peer gets no
        // close frame and no TLS shutdown; a polite end needs write_close first.
        dropped = true;
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
    }

    Task<std::expected<void, WsConnectError>> handshake(WsRequest request) override {
        auto use = asio::as_tuple(asio::use_awaitable);
        auto [resolve_error, endpoints] =
            co_await resolver_.async_resolve(request.host, std::to_string(request.port), use);
        // Checked after each wait in the set-up, and before the error. A lookup may finish after
        // drop has closed the socket, and async_connect would then open it again; in later steps
        // an abort would be reported as a network failure.
        if (dropped) co_return std::unexpected(failed("connection set-up abandoned"));
        if (resolve_error)
            co_return std::unexpected(failed(fmt::format("could not resolve {}: {}", request.host,
                                                         resolve_error.message())));

        // Tries the resolved addresses in turn until one connects; if none does, the error is that
        // of the last attempt.
        auto [connect_error, endpoint] =
            co_await asio::async_connect(beast::get_lowest_layer(ws_), endpoints, use);
        (void)endpoint;
        if (dropped) co_return std::unexpected(failed("connection set-up abandoned"));
        if (connect_error)
            co_return std::unexpected(failed(fmt::format("could not connect to {}: {}", request.host_header,
                                                         connect_error.message())));

        if constexpr (tls) {
            auto& tls_stream = ws_.next_layer();
            // Has to come before the handshake: the server name goes out in its first message and
            // the peer's certificate is checked during it.
            if (auto prepared = prepare_tls_connection(tls_stream.native_handle(), request.host); !prepared)
                co_return std::unexpected(failed(prepared.error().alternate()));
            auto [tls_error] = co_await tls_stream.async_handshake(ssl::stream_base::client, use);
            if (dropped) co_return std::unexpected(failed("connection set-up abandoned"));
            if (tls_error)
                co_return std::unexpected(failed(fmt::format(
                    "TLS handshake with {} failed: {}", request.host,
                    tls_failure_text(tls_stream.native_handle(), tls_error))));
        }

        // No built-in time-outs or keep-alive pings: the session owns its timers.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws_.auto_fragment(false);
        // A larger incoming message fails the read, which ends the reader with a WsError.
        ws_.read_message_max(config.max_message_size);
        ws_.set_option(websocket::stream_base::decorator(
            [headers = request.headers](websocket::request_type& upgrade) {
                // `set` replaces a field of the same name, so of two headers with equal names the
                // later one wins. The list is copied because the decorator is stored in the
                // stream.
                for (const auto& header : headers) upgrade.set(header.name, header.value);
            }));
        websocket::response_type response;
        auto [upgrade_error] =
            co_await ws_.async_handshake(response, request.host_header, request.target, use);
        if (dropped) co_return std::unexpected(failed("connection set-up abandoned"));
        // The server answered in HTTP but not with 101, and `response` holds that answer. A 401
        // gives "WebSocket upgrade refused with HTTP status 401 Unauthorized", with 401 also kept
        // as a number for the caller.
        if (upgrade_error == websocket::error::upgrade_declined) {
            auto status = response.result_int();
            auto reason = std::string(response.reason());
            co_return std::unexpected(WsConnectError{
                WsConnectError::Kind::upgrade_refused, status,
                reason.empty() ? fmt::format("WebSocket upgrade refused with HTTP status {}", status)
                               : fmt::format("WebSocket upgrade refused with HTTP status {} {}", status, reason)});
        }
        if (upgrade_error)
            co_return std::unexpected(failed(fmt::format("WebSocket upgrade failed: {}", upgrade_error.message())));
        co_return std::expected<void, WsConnectError>{};
    }

private:
    // Chooses the reader's last event. A received close frame becomes WsClose, with no code if the
    // frame carried none. A peer that just disconnects gives WsEnd, also over TLS, where
    // stream_truncated means it left without a TLS shutdown. Other errors, including the abort
    // caused by drop, give WsError.
    WsEvent ending(const error_code& error) {
        if (error == websocket::error::closed) {
            const auto& frame = ws_.reason();
            WsClose close;
            if (frame.code != websocket::close_code::none) close.code = static_cast<std::uint16_t>(frame.code);
            close.reason = std::string(frame.reason.data(), frame.reason.size());
            return close;
        }
        if (error == asio::error::eof || error == ssl::error::stream_truncated) return WsEnd{};
        return WsError{error.message()};
    }

    // A write that failed or was abandoned may have left half a frame: the
    // connection cannot carry another one.
    std::expected<void, std::string> written(const error_code& error) {
        if (!error) return {};
        // Closing the socket also ends the pending read, so the loss shows up in next as well as
        // in this result.
        drop();
        if (error == asio::error::operation_aborted) return std::unexpected(std::string("write cancelled"));
        return std::unexpected(error.message());
    }

    // Declared before ws_, whose constructor dereferences it: members are initialised in
    // declaration order, whatever the initialiser list says.
    std::shared_ptr<ssl::context> context_;
    tcp::resolver resolver_;
    websocket::stream<NextLayer> ws_;
};

// Runs a member coroutine of the connection; the unnamed parameter, kept in the
// coroutine frame, holds the connection alive until it ends.
Task<void> keep_alive(std::shared_ptr<WsConnection::Impl>, Task<void> work) {
    co_await std::move(work);
}

// Until released, leaving the scope drops the connection: its caller stopped
// waiting for a set-up or a write.
struct DropGuard {
    std::shared_ptr<WsConnection::Impl> impl;
    ~DropGuard() {
        if (impl) impl->drop_later();
    }
};

}  // namespace

// ---------------------------------------------------------------------------

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moved-from handle is left with a null impl_: its destructor drops nothing, next gives WsEnd
// and sends are refused.
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&& other) noexcept {
    if (this != &other) {
        // The reader coroutine also holds the old connection, so letting go of impl_ alone would
        // not close it.
        if (impl_) impl_->drop_later();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
WsConnection::~WsConnection() {
    if (impl_) impl_->drop_later();
}

Task<WsEvent> WsConnection::next() {
    // The local copy keeps the queue alive if the handle is moved or destroyed during the wait;
    // nothing after it touches `this`.
    auto impl = impl_;
    if (!impl) co_return WsEnd{};
    // Empty once finish has run and the queue is drained, so calls after a WsClose or WsError give
    // WsEnd.
    auto event = co_await impl->events_rx->recv();
    if (!event) co_return WsEnd{};
    co_return std::move(*event);
}

namespace {

// Runs `work` (a member coroutine of the connection, held alive by the unnamed
// parameter) and hands its value to whoever waits on `outcome`.
template <class T>
Task<void> settle(std::shared_ptr<WsConnection::Impl>, Task<T> work, runtime::SharedResult<T> outcome) {
    outcome.set(co_await std::move(work));
}

// Runs a write on the connection's strand, one at a time. A caller that stops
// waiting (time limit, abort) drops the connection, which ends the write: a
// cancellation signal aimed at the write itself could fall between two of its
// steps and be lost, leaving it stuck on a peer that does not read.
Task<std::expected<void, std::string>> serialised(std::shared_ptr<WsConnection::Impl> impl,
                                                  Task<std::expected<void, std::string>> write) {
    // The write passed in has not started yet: its body first runs when settle awaits it, with the
    // lock held, so its check of `dropped` sees what an earlier write did to the connection.
    auto lock = co_await impl->write_mutex.lock();
    runtime::SharedResult<std::expected<void, std::string>> outcome;
    DropGuard guard{impl};  // released before `lock`, so the drop is queued ahead of the next write
    asio::co_spawn(impl->strand, settle(impl, std::move(write), outcome), asio::detached);
    auto result = co_await outcome.wait();
    // Reached once the write has ended, well or badly. There is nothing left to interrupt, and a
    // write that failed on the stream has already dropped the connection in `written`.
    guard.impl.reset();
    co_return result;
}

}  // namespace

Task<std::expected<void, std::string>> WsConnection::send_text(std::string text) {
    if (!impl_) co_return refused("connection is closed");
    co_return co_await serialised(impl_, impl_->write_text(std::move(text)));
}

Task<std::expected<void, std::string>> WsConnection::send_ping(std::string payload) {
    if (!impl_) co_return refused("connection is closed");
    co_return co_await serialised(impl_, impl_->write_ping(std::move(payload)));
}

Task<std::expected<void, std::string>> WsConnection::close(std::optional<std::uint16_t> code, std::string reason) {
    if (!impl_) co_return refused("connection is closed");
    co_return co_await serialised(impl_, impl_->write_close(code, std::move(reason)));
}

Task<std::expected<WsConnection, WsConnectError>> ws_connect(WsRequest request, WsConfig config) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<WsConnection::Impl> impl;
    if (request.scheme == "ws") {
        impl = std::make_shared<StreamImpl<tcp::socket>>(executor, config);
    } else if (request.scheme == "wss") {
        auto context = client_tls_context(config.tls);
        if (!context) co_return std::unexpected(failed(context.error().alternate()));
        impl = std::make_shared<StreamImpl<ssl::stream<tcp::socket>>>(executor, config, *context);
    } else {
        co_return std::unexpected(failed(fmt::format("unsupported URL scheme `{}`", request.scheme)));
    }

    // The set-up runs on its own so that the budget holds even where an
    // operation (name resolution) cannot be interrupted: on expiry the caller
    // gets its answer at once and the abandoned attempt winds down by itself.
    runtime::SharedResult<std::expected<void, WsConnectError>> outcome;
    // Covers expiry, a failed set-up and a caller that is itself cancelled: each leaves the scope
    // with `impl` still set and so queues the drop.
    DropGuard guard{impl};
    asio::co_spawn(impl->strand, settle(impl, impl->handshake(std::move(request)), outcome), asio::detached);
    auto finished = co_await runtime::timeout(config.connect_timeout, outcome.wait());
    // An empty `finished` means the time ran out; a filled one that holds an error is a set-up
    // that failed by itself.
    if (!finished)
        co_return std::unexpected(WsConnectError{WsConnectError::Kind::timed_out, 0, "connection timed out"});
    if (!*finished) co_return std::unexpected(std::move(finished->error()));

    // Without this release the guard would close the new connection on return. The reader starts
    // only now, after a successful upgrade, and has to be spawned before `impl` is moved into the
    // handle.
    guard.impl.reset();
    asio::co_spawn(impl->strand, keep_alive(impl, impl->read_loop()), asio::detached);
    co_return WsConnection(std::move(impl));
}

}  // namespace drevon_connector_core::net
