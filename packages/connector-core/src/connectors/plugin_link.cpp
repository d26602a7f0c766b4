#include "connectors/plugin_link.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"
#include "util/json_strict.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::connectors::plugin_link {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Task<bool> connect_once(tcp::socket& socket, std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4(HOST), port);
    auto [error] = co_await socket.async_connect(endpoint, use_tuple);
    co_return !error;
}

// A connected socket, or none when the connect failed or `limit` passed.
Task<std::optional<tcp::socket>> connect(std::uint16_t port, Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto operation = connect_once(socket, port);
    auto connected = co_await runtime::timeout(limit, std::move(operation));
    if (!connected || !*connected) co_return std::nullopt;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Writes are tried at once and never wait (see round_trip).
    socket.non_blocking(true, ignored);
    co_return std::move(socket);
}

// What was read from a connection ahead of need. A reply's header and, for
// most replies, its whole body arrive in one read instead of two.
struct Inbox {
    static constexpr std::size_t CAPACITY = 64 * 1024;
    std::vector<char> buffer = std::vector<char>(CAPACITY);
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    void take(char* out, std::size_t count) {
        std::memcpy(out, buffer.data() + begin, count);
        begin += count;
        if (begin == end) begin = end = 0;
    }
};

// One frame out, one frame in. The reply buffer is sized once from its header.
Task<LinkResult<std::string>> round_trip(tcp::socket& socket, Inbox& inbox, const std::string& body,
                                         const std::string& app_name) {
    std::array<unsigned char, 4> header{};
    const auto length = static_cast<std::uint32_t>(body.size());
    header = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
              static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(body)};
    // A request nearly always fits the socket's send buffer: written at once
    // (the socket does not block), it needs no trip through the event loop.
    boost::system::error_code write_error;
    std::size_t written = socket.write_some(frame, write_error);
    if (write_error == asio::error::would_block || write_error == asio::error::try_again) {
        write_error = {};
        written = 0;
    }
    if (write_error) co_return std::unexpected(LinkError::interrupted());
    if (written < header.size() + body.size()) {
        frame[0] += std::min(written, header.size());
        frame[1] += written > header.size() ? written - header.size() : 0;
        auto [rest_error, rest_written] = co_await asio::async_write(socket, frame, use_tuple);
        if (rest_error || written + rest_written == 0) co_return std::unexpected(LinkError::interrupted());
    }

    while (inbox.size() < 4) {
        if (inbox.begin > 0) {
            std::memmove(inbox.buffer.data(), inbox.buffer.data() + inbox.begin, inbox.size());
            inbox.end -= inbox.begin;
            inbox.begin = 0;
        }
        auto space = asio::buffer(inbox.buffer.data() + inbox.end, inbox.buffer.size() - inbox.end);
        auto [read_error, read] = co_await socket.async_read_some(space, use_tuple);
        if (read_error) co_return std::unexpected(LinkError::interrupted());
        inbox.end += read;
    }
    std::array<unsigned char, 4> reply_header{};
    inbox.take(reinterpret_cast<char*>(reply_header.data()), 4);
    if (reply_header[0] == '{') co_return std::unexpected(LinkError::sentence(unframed_message(app_name)));
    const std::uint32_t reply_length = (std::uint32_t{reply_header[0]} << 24) | (std::uint32_t{reply_header[1]} << 16) |
                                       (std::uint32_t{reply_header[2]} << 8) | std::uint32_t{reply_header[3]};
    if (reply_length == 0 || reply_length > MAX_FRAME)
        co_return std::unexpected(LinkError::sentence(frame_length_message(reply_length, app_name)));

    std::string reply(reply_length, '\0');
    const std::size_t buffered = std::min<std::size_t>(inbox.size(), reply_length);
    inbox.take(reply.data(), buffered);
    if (buffered < reply_length) {
        auto rest = asio::buffer(reply.data() + buffered, reply_length - buffered);
        auto [body_error, body_read] = co_await asio::async_read(socket, rest, use_tuple);
        (void)body_read;
        if (body_error) co_return std::unexpected(LinkError::interrupted());
    }
    co_return reply;
}

// The token file's text without surrounding white space; none when it cannot
// be read as UTF-8 text.
std::optional<std::string> read_token(const std::filesystem::path& path) {
    auto bytes = util::read_whole_file(path);
    if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(util::trim_unicode(*bytes));
}

}  // namespace

// The open connection and its watchdog. A round trip does not race a timer of
// its own: it sets the connection's deadline, and one timer per connection,
// re-armed only when it wakes, closes the socket once a deadline has passed,
// which ends the pending read or write. A wake-up that finds no round trip
// running leaves the timer idle until the next one, so a healthy connection is
// never closed and an idle one costs no wake-ups.
struct PluginLink::Stream : std::enable_shared_from_this<PluginLink::Stream> {
    using Clock = asio::steady_timer::clock_type;

    explicit Stream(tcp::socket connected) : socket(std::move(connected)), timer(socket.get_executor()) {}

    // A round trip starts and must end within `limit`.
    void start(Duration limit) {
        deadline = Clock::now() + limit;
        busy = true;
        expired = false;
        if (!armed) {
            timer.expires_at(deadline);
            watch();
        } else if (timer.expiry() > deadline) {
            timer.expires_at(deadline);  // ends the pending wait, which re-arms
        }
    }
    void finish() { busy = false; }

    void close() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
    }

    tcp::socket socket;
    Inbox inbox;
    asio::steady_timer timer;
    Clock::time_point deadline{};
    bool busy = false;     // a round trip runs under `deadline`
    bool armed = false;    // the timer has a wait pending
    bool expired = false;  // the watchdog closed the socket on this round trip

private:
    void watch() {
        armed = true;
        timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->wake(); });
    }
    void wake() {
        armed = false;
        if (!socket.is_open() || !busy) return;
        if (Clock::now() >= deadline) {
            expired = true;
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        timer.expires_at(deadline);
        watch();
    }
};

namespace {

// The request frame's JSON, keys in ascending order, written without building
// an object around the caller's params.
std::string request_body(const std::string& command, const json& params) {
    std::string body = R"({"params":)";
    body += dump(params);
    body += R"(,"type":)";
    body += dump(json(command));
    body += '}';
    return body;
}

}  // namespace

std::string refused_token_message(std::string_view app_name) {
    return fmt::format("{0} refused the connector's token. Retry the request; if this keeps happening, restart {0}.",
                       app_name);
}

std::string timeout_message(std::string_view app_name) {
    return fmt::format("Timeout waiting for {} response - try simplifying your request", app_name);
}

std::string unframed_message(std::string_view app_name) {
    return fmt::format(
        "{0} sent an unframed response: the installed {0} plug-in predates length-prefixed framing. Update the "
        "plug-in from the Zelvo connector.",
        app_name);
}

std::string frame_length_message(std::uint64_t length, std::string_view app_name) {
    return fmt::format("Invalid response frame length {} from {} (limit {} bytes).", length, app_name, MAX_FRAME);
}

PluginLink::PluginLink(std::string app_name, std::uint16_t port, std::optional<std::filesystem::path> token_path,
                       LinkConfig config)
    : app_name_(std::move(app_name)), port_(port), token_path_(std::move(token_path)), config_(config) {}

// The watchdog's pending wait holds the stream: closing it ends the connection
// now, with the link, instead of when that wait runs out.
PluginLink::~PluginLink() { close(); }
PluginLink::PluginLink(PluginLink&&) noexcept = default;
PluginLink& PluginLink::operator=(PluginLink&& other) noexcept {
    if (this != &other) {
        close();
        app_name_ = std::move(other.app_name_);
        port_ = other.port_;
        token_path_ = std::move(other.token_path_);
        config_ = other.config_;
        stream_ = std::move(other.stream_);
        connections_ = other.connections_;
    }
    return *this;
}

bool PluginLink::connected() const { return stream_ != nullptr; }

void PluginLink::close() {
    if (!stream_) return;
    stream_->close();
    stream_.reset();
}

Task<LinkResult<void>> PluginLink::open() {
    auto socket = co_await connect(port_, config_.connect_timeout);
    if (!socket) co_return std::unexpected(LinkError::not_connected());
    stream_ = std::make_shared<Stream>(std::move(*socket));
    ++connections_;
    if (!token_path_) co_return LinkResult<void>{};

    // The plug-in writes a new token at every start, so it is read afresh for
    // every connection.
    auto path = *token_path_;
    // Named apart from the co_await: g++ 12 destroys a capturing lambda inside
    // a co_await expression twice.
    auto reading = runtime::spawn_blocking([path] { return read_token(path); });
    auto token = co_await std::move(reading);
    if (!token) {
        close();
        co_return std::unexpected(LinkError::not_connected());
    }
    const std::string hello = dump(json{{"token", *token}, {"type", "hello"}});
    auto reply = co_await timed_round_trip(hello, config_.hello_timeout);
    // A reply the watchdog overtook leaves no connection either.
    if (!reply || !stream_) {
        close();
        co_return std::unexpected(LinkError::not_connected());
    }
    auto parsed = util::parse_json_strict(*reply);
    const json answer = parsed ? std::move(*parsed) : json();
    const bool accepted = answer.is_object() && answer.contains("status") && answer["status"] == "success";
    if (!accepted) {
        close();
        co_return std::unexpected(LinkError::sentence(refused_token_message(app_name_)));
    }
    co_return LinkResult<void>{};
}

Task<LinkResult<json>> PluginLink::exchange(const std::string& body) {
    if (!stream_) {
        auto opened = co_await open();
        if (!opened) co_return std::unexpected(std::move(opened.error()));
    }
    auto reply = co_await timed_round_trip(body, config_.request_timeout);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // From here the frame was whole, so the connection stays usable.
    co_return read_reply(*reply, app_name_);
}

Task<LinkResult<std::string>> PluginLink::timed_round_trip(const std::string& body, Duration limit) {
    // Holds the stream for the watchdog, and closes a connection whose round
    // trip was left unfinished (its caller was cancelled mid-frame), since the
    // next reply read there would be this one's.
    struct Guard {
        PluginLink& link;
        std::shared_ptr<Stream> stream;
        bool done = false;
        ~Guard() {
            stream->finish();
            if (!done) link.close();
        }
    } guard{*this, stream_};
    guard.stream->start(limit);
    auto reply = co_await round_trip(guard.stream->socket, guard.stream->inbox, body, app_name_);
    guard.done = true;
    if (guard.stream->expired) {
        // The watchdog closed the socket: a reply cut off by it is the time-out.
        close();
        if (!reply) co_return std::unexpected(LinkError::sentence(timeout_message(app_name_)));
    } else if (!reply) {
        close();
    }
    co_return reply;
}

LinkResult<json> read_reply(std::string_view body, std::string_view app_name) {
    auto parsed = util::parse_json_strict(body);
    if (!parsed) return std::unexpected(LinkError::sentence(fmt::format("Invalid response from {}: {}", app_name, parsed.error())));
    json& answer = *parsed;
    if (answer.is_object()) {
        // Compared as text: comparing with a literal would build a JSON value from it on every reply.
        if (auto status = answer.find("status");
            status != answer.end() && status->is_string() && status->get_ref<const std::string&>() == "error") {
            auto message = answer.find("message");
            if (message != answer.end() && message->is_string())
                return std::unexpected(LinkError::sentence(message->get<std::string>()));
            return std::unexpected(LinkError::sentence(fmt::format("Unknown error from {}", app_name)));
        }
        if (auto result = answer.find("result"); result != answer.end()) return std::move(*result);
    }
    return json::object();
}

Task<LinkResult<json>> PluginLink::send(std::string command, json params, std::uint8_t retries) {
    const std::string body = request_body(command, params);
    // A body the length field cannot describe, or the plug-ins would refuse, is
    // never started: a half-sent frame would leave the plug-in out of step.
    if (body.size() > MAX_FRAME)
        co_return std::unexpected(LinkError::sentence(
            fmt::format("The request is too large to send to {} ({} bytes; limit {} bytes).", app_name_, body.size(),
                        MAX_FRAME)));
    const unsigned attempts = unsigned{retries} + 1;
    for (unsigned attempt = 1;; ++attempt) {
        auto attempt_exchange = exchange(body);
        auto outcome = co_await std::move(attempt_exchange);
        const bool interrupted = !outcome && outcome.error().kind == LinkError::Kind::Interrupted;
        if (!interrupted || attempt >= attempts) co_return outcome;
        // The connection was closed with the failure, so the next attempt
        // connects afresh and sends a new hello.
        co_await runtime::sleep_for(config_.retry_pause);
    }
}

Task<bool> accepts(std::uint16_t port, Duration limit) {
    auto socket = co_await connect(port, limit);
    co_return socket.has_value();
}

}  // namespace drevon_connector_core::connectors::plugin_link
