/*
 * Sends HTTP/1.1 requests and returns each response as soon as its head is read, leaving the body
 * on the connection for the caller to pull. HttpClient::send checks the request, takes an idle
 * connection from the pool or opens one, writes the message, and moves the connection into
 * HttpResponse::State. Reads of the body end in State::finish, which returns the connection to the
 * pool if it can carry another request; a failed or abandoned exchange closes it. Time limits are
 * absolute points set on the TCP stream before each step, and copies of a client share one options
 * and TLS state.
 */
#include "net/http_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "net/header_text.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "runtime/blocking.hpp"

namespace drevon_connector_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using runtime::Clock;
using TimePoint = Clock::time_point;

namespace {

// Operations started with this token answer their error code as a value instead of throwing, which
// lets each caller turn it into an HttpError with its own context.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t CHUNK_SIZE = 16 * 1024;
// The most one read of a body file asks for, and so the size of the single buffer a file upload
// holds.
constexpr std::size_t FILE_PIECE = 256 * 1024;
// Applies to the head of a response; the parser fails a longer one.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// The cause is the inner link of the chain and the outer text is wrapped around it.
HttpError make_error(HttpError::Kind kind, std::string outer, std::string cause, bool timed_out = false) {
    HttpError error;
    error.kind = kind;
    error.timed_out = timed_out;
    error.chain = util::ErrorChain(std::move(cause)).context(std::move(outer));
    return error;
}

// None stands for no limit, so the other value wins; two nones stay none.
std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// One open connection: a plain or a TLS stream over a Beast TCP stream whose
// expiry carries the request's time limits.
struct Connection {
    // Exactly one of plain and secure is set once open_connection has built the stream; lowest()
    // and the choice of stream in each read and write rest on that.
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
    std::shared_ptr<ssl::context> tls_context;  // outlives `secure`
    // Bytes received but not yet used. They belong to this connection's stream, so the buffer has
    // to travel with it.
    beast::flat_buffer buffer;
    // Set by ConnectionPool::put, and meaningful only while the connection is in the pool.
    TimePoint idle_since{};

    // Members are destroyed in reverse order of declaration, which would let go of tls_context
    // first; hence the explicit resets.
    ~Connection() {
        // The stream goes before the TLS context it was made with.
        secure.reset();
        plain.reset();
    }

    // The TCP layer holds both the expiry and the native socket, so a limit set here also covers
    // the TLS operations above it.
    beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

    // Whether an idle connection can carry another request: the peer has not
    // closed it and sent nothing unasked.
    bool reusable() {
        if (buffer.size() != 0) return false;
        auto& socket = lowest().socket();
        if (!socket.is_open()) return false;
        char byte;
        // Looks without taking the byte and without waiting. A result of 0 means the peer has
        // closed, 1 means there is unexpected data (for TLS that includes a pending alert), and
        // only "would block" means the line is open and quiet.
        ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

// Idle keep-alive connections. It lives inside each execution context, so its
// sockets are closed before the context that runs them goes away; entries are
// keyed by client (a client never borrows another client's TLS trust).
class ConnectionPool : public asio::execution_context::service {
public:
    using key_type = ConnectionPool;
    // Asio finds a service by this object, so use_service gives the same pool for each call on one
    // context.
    static inline asio::execution_context::id id;

    explicit ConnectionPool(asio::execution_context& context) : asio::execution_context::service(context) {}

    // The defaulted comparison makes this usable as a map key. All four fields must match, so
    // plain and TLS connections to the same host and port are kept apart.
    struct Key {
        std::uint64_t client;
        bool tls;
        std::string host;
        std::uint16_t port;
        auto operator<=>(const Key&) const = default;
    };

    // Tries the most recently returned connection first and gives null when none will do. Say the
    // list holds connections idle for 100, 40 and 5 seconds and the limit is 30: the last is
    // tested first, and if its peer has closed it, the other two are discarded as too old.
    std::unique_ptr<Connection> take(const Key& key, Duration idle_limit) {
        std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
        std::unique_ptr<Connection> found;
        {
            std::lock_guard lock(mutex_);
            auto it = idle_.find(key);
            if (it == idle_.end()) return nullptr;
            auto& list = it->second;
            auto now = Clock::now();
            while (!list.empty()) {
                auto candidate = std::move(list.back());
                list.pop_back();
                if (now - candidate->idle_since < idle_limit && candidate->reusable()) {
                    found = std::move(candidate);
                    break;
                }
                stale.push_back(std::move(candidate));
            }
            // Removes the key with its last connection, so the map does not grow with each host
            // ever contacted.
            if (list.empty()) idle_.erase(it);
        }
        return found;
    }

    void put(Key key, std::unique_ptr<Connection> connection, std::size_t max_idle, Duration idle_limit) {
        // Declared before the lock, so it is destroyed after the lock is released and the sockets
        // close without holding up other users of the pool.
        std::vector<std::unique_ptr<Connection>> dropped;
        std::lock_guard lock(mutex_);
        // After shutdown nothing would empty the map again, so the connection is simply destroyed
        // with the parameter.
        if (shut_down_) return;
        // Stamped under the lock, which keeps each list ordered from oldest to newest. The sweep
        // below depends on it: it looks at the front and stops at the first connection that is
        // young enough.
        connection->idle_since = Clock::now();
        // Forget connections that have idled too long (also those of clients gone).
        for (auto it = idle_.begin(); it != idle_.end();) {
            auto& list = it->second;
            while (!list.empty() && connection->idle_since - list.front()->idle_since >= idle_limit) {
                dropped.push_back(std::move(list.front()));
                list.erase(list.begin());
            }
            it = list.empty() ? idle_.erase(it) : std::next(it);
        }
        auto& list = idle_[std::move(key)];
        if (list.size() >= max_idle) {
            dropped.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
        if (max_idle > 0) list.push_back(std::move(connection));
    }

private:
    // Asio calls this while the context is being destroyed. The swap moves the connections into a
    // local that is declared outside the lock's scope, so they close after the mutex is free.
    void shutdown() override {
        std::map<Key, std::vector<std::unique_ptr<Connection>>> idle;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            idle.swap(idle_);
        }
    }

    std::mutex mutex_;
    bool shut_down_ = false;
    std::map<Key, std::vector<std::unique_ptr<Connection>>> idle_;
};

// Ids count up and are not handed out again, so connections left behind by a destroyed client
// cannot match a new one, as could happen if an address were the key.
std::atomic<std::uint64_t> next_client_id{1};

// An open file that is read piece by piece on the blocking pool.
struct FileSource {
    // Minus one means not open. The object is held by shared pointer, and the descriptor closes
    // when the last holder, the request or a read still running on the pool, lets go.
    int fd = -1;
    ~FileSource() {
        if (fd >= 0) ::close(fd);
    }
};

// Resolves `host` within `limit`; the resolver has no per-operation
// cancellation, so both the limit and a cancellation of the task cancel it.
Task<std::tuple<boost::system::error_code, tcp::resolver::results_type, bool>> resolve(
    const std::string& host, std::uint16_t port, std::optional<TimePoint> limit) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the timer and cancellation handlers, which keep only weak pointers: a handler
    // that runs after the lookup has ended finds nothing and does no harm.
    struct State {
        explicit State(const runtime::Executor& ex) : resolver(ex), timer(ex) {}
        tcp::resolver resolver;
        asio::steady_timer timer;
        bool expired = false;
    };
    auto state = std::make_shared<State>(executor);
    if (limit) {
        state->timer.expires_at(*limit);
        state->timer.async_wait([weak = std::weak_ptr<State>(state)](boost::system::error_code ec) {
            // An error here means the timer was cancelled because the lookup finished first.
            if (ec) return;
            if (auto s = weak.lock()) {
                // Cancelling the resolver looks the same whoever did it, so this flag is what lets
                // the caller tell an expired limit from a cancelled task.
                s->expired = true;
                s->resolver.cancel();
            }
        });
    }
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    auto slot = cancel_state.slot();
    // A handler may only be assigned to a slot that is connected to a signal.
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type) {
            if (auto s = weak.lock()) s->resolver.cancel();
        });
    }
    const std::string service = std::to_string(port);
    auto [error, results] = co_await state->resolver.async_resolve(host, service, use_tuple);
    // The handler belongs to this lookup alone, so it is taken off before the task goes on to
    // other operations.
    if (slot.is_connected()) slot.clear();
    state->timer.cancel();
    co_return std::tuple{error, std::move(results), state->expired};
}

// The expiry is a point in time that stays on the stream until it is replaced. Each step therefore
// sets its own, or it would run under the limit of an earlier step.
void arm(beast::tcp_stream& stream, std::optional<TimePoint> limit) {
    if (limit)
        stream.expires_at(*limit);
    else
        stream.expires_never();
}

}  // namespace

// Gives the first match, ignoring case. The view points into this object's storage and is good
// only while the headers stay alive and unchanged.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& [field, value] : fields_)
        if (iequals(field, name)) return std::string_view(value);
    return std::nullopt;
}

// Keeps the order in which the fields were added, for names that may be repeated, such as
// Set-Cookie. The views have the same lifetime rule as in get.
std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [field, value] : fields_)
        if (iequals(field, name)) values.emplace_back(value);
    return values;
}

// What copies of a client have in common. Each response holds it too, so the pool settings that
// finish() reads are there even when the client itself is gone.
struct HttpClient::Shared {
    HttpClientOptions options;
    std::uint64_t id = next_client_id.fetch_add(1);
    std::mutex tls_mutex;
    std::shared_ptr<ssl::context> tls;

    // Builds the context at first use and keeps it. The lock is held during the build, so two
    // first requests do not both do the work; a failure is not stored, so the next call tries
    // again.
    std::expected<std::shared_ptr<ssl::context>, util::ErrorChain> tls_context() {
        std::lock_guard lock(tls_mutex);
        if (tls) return tls;
        auto made = client_tls_context(TlsOptions{options.extra_ca_file});
        if (made) tls = *made;
        return made;
    }
};

// Everything a response needs to go on reading after send has returned. It lives on the heap, so
// moving an HttpResponse leaves the parser and the connection where they are.
struct HttpResponse::State {
    std::unique_ptr<Connection> connection;
    // Not owned: the pool belongs to the execution context, which has to outlive the reading of
    // the body.
    ConnectionPool* pool = nullptr;
    ConnectionPool::Key key;
    std::shared_ptr<HttpClient::Shared> client;
    std::string authority;
    // Fixed when the request starts, and it covers the reading of the body as well as the head.
    std::optional<TimePoint> deadline;
    std::optional<Duration> idle_timeout;

    http::response_parser<http::buffer_body> parser;
    std::uint16_t status = 0;
    std::string reason;
    HttpHeaders headers;
    // Set only when the body has ended properly. After a failed read the connection is gone but
    // this stays false.
    bool done = false;
    // Where body pieces land; allocated at the first read, no larger than a
    // declared length, and left uninitialised (the parser writes before any read).
    std::unique_ptr<char[]> chunk;
    std::size_t chunk_size = 0;
    // Body bytes still to come of a body with a declared length: such a body is
    // read from the connection straight into the caller's buffer, with no copy
    // through the parser. None for a chunked or read-to-the-end body.
    std::optional<std::uint64_t> body_left;

    // The body has ended: a keep-alive connection goes back to the pool.
    void finish() {
        done = true;
        // Bytes left in the buffer are more than this response accounts for, and the next request
        // would read them as its answer, so such a connection is closed below. So is one whose
        // peer asked to close it.
        if (connection && parser.keep_alive() && pool && connection->buffer.size() == 0) {
            connection->lowest().expires_never();
            pool->put(key, std::move(connection), client->options.max_idle_per_host,
                      client->options.pool_idle_timeout);
        }
        // Does nothing if the pool took the connection. Either way, references into it are dead
        // once finish() returns.
        connection.reset();
    }

    // The idle part is counted afresh from now at each call, while the deadline stays put. With an
    // idle limit of 3 seconds and 10 left until the deadline, the read gets 3; with 2 left, it
    // gets 2.
    std::optional<TimePoint> read_limit() const {
        std::optional<TimePoint> idle;
        if (idle_timeout) idle = Clock::now() + *idle_timeout;
        return earliest(deadline, idle);
    }

    HttpError read_failure(const boost::system::error_code& error, std::string_view what) const {
        if (error == beast::error::timeout) {
            // The stream reports the same timeout for both limits, so the clock decides which one
            // it was. With an idle limit of 3000 ms and a deadline at 10 seconds, a timeout at
            // second 5 reads "no data for 3000 ms", and one at second 10 reads "operation timed
            // out".
            bool idle_first = idle_timeout && (!deadline || Clock::now() < *deadline);
            if (idle_first)
                return make_error(HttpError::Kind::receive, fmt::format("error reading {} from {}", what, authority),
                                  fmt::format("no data for {} ms",
                                              std::chrono::duration_cast<std::chrono::milliseconds>(*idle_timeout)
                                                  .count()),
                                  true);
            return make_error(HttpError::Kind::receive, fmt::format("error reading {} from {}", what, authority),
                              "operation timed out", true);
        }
        std::string cause = error.message();
        // Different layers report an early close differently; the three codes get one text.
        if (error == http::error::end_of_stream || error == http::error::partial_message ||
            error == asio::error::eof)
            cause = "connection closed before the message was complete";
        return make_error(HttpError::Kind::receive, fmt::format("error reading {} from {}", what, authority),
                          std::move(cause));
    }
};

// Uses the default options and cannot report a failure; the TLS context is left to the first
// request that needs it.
HttpClient::HttpClient() : shared_(std::make_shared<Shared>()) {}

HttpResult<HttpClient> HttpClient::create(HttpClientOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    // With an extra CA file the context is built right away, so a file that cannot be used fails
    // here and not at the first TLS request. The result is cached for later requests.
    if (shared->options.extra_ca_file) {
        auto context = shared->tls_context();
        if (!context) {
            HttpError error;
            error.kind = HttpError::Kind::connect;
            error.chain = context.error().context("building the HTTP client");
            return std::unexpected(std::move(error));
        }
    }
    return HttpClient(std::move(shared));
}

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

namespace {

// An operation can be aborted without the task having been cancelled. This throws only in the
// second case and otherwise returns, so each caller must still check the error code afterwards.
Task<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) runtime::throw_aborted();
}

Task<HttpResult<std::unique_ptr<Connection>>> open_connection(HttpClient::Shared& client, const HttpTarget& target,
                                                              std::optional<TimePoint> deadline) {
    auto executor = co_await asio::this_coro::executor;
    const std::string authority = target.authority();
    const std::string outer = fmt::format("error connecting to {}", authority);
    std::optional<TimePoint> limit = deadline;
    // Computed once, so resolving, connecting and the TLS handshake share one allowance. With a
    // connect timeout of 10 seconds, a lookup that takes 4 leaves 6 for the other two.
    if (client.options.connect_timeout) limit = earliest(limit, Clock::now() + *client.options.connect_timeout);

    auto connection = std::make_unique<Connection>();
    if (target.tls) {
        auto context = client.tls_context();
        if (!context) co_return std::unexpected(make_error(HttpError::Kind::connect, outer, context.error().alternate()));
        connection->tls_context = *context;
        connection->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, **context);
    } else {
        connection->plain = std::make_unique<beast::tcp_stream>(executor);
    }
    auto& stream = connection->lowest();

    boost::system::error_code error;
    // An address literal needs no lookup and goes straight to the connect.
    if (target.host_is_ip) {
        auto address = asio::ip::make_address(target.host, error);
        if (error) co_return std::unexpected(make_error(HttpError::Kind::connect, outer, error.message()));
        arm(stream, limit);
        std::tie(error) = co_await stream.async_connect(tcp::endpoint(address, target.port), use_tuple);
    } else {
        auto [resolve_error, endpoints, expired] = co_await resolve(target.host, target.port, limit);
        if (resolve_error) {
            // Checked before the aborted case, because a lookup stopped by the time limit can end
            // with that same code.
            if (expired)
                co_return std::unexpected(make_error(HttpError::Kind::connect, outer, "operation timed out", true));
            if (resolve_error == asio::error::operation_aborted) runtime::throw_aborted();
            co_return std::unexpected(make_error(HttpError::Kind::connect,
                                                 fmt::format("error resolving {}", target.host),
                                                 resolve_error.message()));
        }
        arm(stream, limit);
        boost::system::error_code connect_error;
        // Tries the resolved endpoints in turn; which of them answered is of no interest here.
        std::tie(connect_error, std::ignore) = co_await stream.async_connect(endpoints, use_tuple);
        error = connect_error;
    }
    if (error == asio::error::operation_aborted) co_await throw_if_cancelled();
    if (error == beast::error::timeout)
        co_return std::unexpected(make_error(HttpError::Kind::connect, outer, "operation timed out", true));
    if (error) co_return std::unexpected(make_error(HttpError::Kind::connect, outer, error.message()));
    // Turns off the delay that would hold back small writes until earlier ones are acknowledged.
    // The result lands in error and is not looked at, as the connection works without the option.
    stream.socket().set_option(tcp::no_delay(true), error);

    if (connection->secure) {
        // Comes before the handshake, so a failure ends the attempt before any TLS data is sent.
        if (auto prepared = prepare_tls_connection(connection->secure->native_handle(), target.host); !prepared)
            co_return std::unexpected(make_error(HttpError::Kind::connect, outer, prepared.error().alternate()));
        arm(stream, limit);
        auto [handshake_error] = co_await connection->secure->async_handshake(ssl::stream_base::client, use_tuple);
        if (handshake_error == asio::error::operation_aborted) co_await throw_if_cancelled();
        if (handshake_error == beast::error::timeout)
            co_return std::unexpected(make_error(HttpError::Kind::connect, outer, "TLS handshake timed out", true));
        if (handshake_error)
            co_return std::unexpected(make_error(
                HttpError::Kind::connect, outer,
                tls_failure_text(connection->secure->native_handle(), handshake_error)));
    }
    // The connect limit must not stay on the stream; whoever uses the connection next sets a limit
    // of its own.
    stream.expires_never();
    co_return connection;
}

// A template because plain and TLS streams are unrelated types. The caller sets the time limit
// first and keeps the message alive until this completes.
template <class Stream, class Message>
Task<boost::system::error_code> write_message(Stream& stream, Message& message) {
    auto [error, written] = co_await http::async_write(stream, message, use_tuple);
    (void)written;
    co_return error;
}

// The pieces of a request body in order: the next piece (valid until the next
// call), an empty piece at the end, or the failure that ends the request.
using PieceSource = std::function<Task<HttpResult<std::string_view>>()>;

// Writes the head, then every piece `next` hands over, then the end of the body.
// `on_written` hears the bytes sent so far after each piece. Answers a send error
// or the source's error.
template <class Stream>
Task<HttpResult<void>> write_body_request(Stream& stream, beast::tcp_stream& lowest,
                                          http::request<http::buffer_body>& request, const PieceSource& next,
                                          const std::function<void(std::uint64_t)>& on_written,
                                          std::optional<TimePoint> deadline, const std::string& authority) {
    const std::string outer = fmt::format("error sending request to {}", authority);
    auto send_failure = [&](const boost::system::error_code& error) {
        if (error == beast::error::timeout)
            return make_error(HttpError::Kind::send, outer, "operation timed out", true);
        return make_error(HttpError::Kind::send, outer, error.message());
    };
    // Refers to the request and does not copy it, which is why the changes made to request.body()
    // below reach the next write.
    http::request_serializer<http::buffer_body> serializer(request);
    // No data but more to come: the head can go out before the first piece has been asked for.
    request.body().data = nullptr;
    request.body().more = true;
    arm(lowest, deadline);
    auto [head_error, head_written] = co_await http::async_write_header(stream, serializer, use_tuple);
    (void)head_written;
    if (head_error == asio::error::operation_aborted) co_await throw_if_cancelled();
    if (head_error) co_return std::unexpected(send_failure(head_error));

    std::uint64_t sent = 0;
    for (;;) {
        auto pull = next();
        auto piece = co_await std::move(pull);
        // The head is already on the wire here, so the exchange cannot be completed. The error
        // travels up to send, which drops the connection.
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (piece->empty()) break;
        // The body type wants a non-const pointer, but writing only reads from it.
        request.body().data = const_cast<char*>(piece->data());
        request.body().size = piece->size();
        request.body().more = true;
        // The deadline is the same point each time, so the time the source took to deliver the
        // piece counts against it.
        arm(lowest, deadline);
        auto [error, written] = co_await http::async_write(stream, serializer, use_tuple);
        (void)written;
        // This is how the serializer says that the piece is used up and it wants another; it is
        // not a failure.
        if (error == http::error::need_buffer) error = {};
        if (error == asio::error::operation_aborted) co_await throw_if_cancelled();
        if (error) co_return std::unexpected(send_failure(error));
        sent += piece->size();
        if (on_written) on_written(sent);
    }
    // No data and nothing more to come lets the serializer finish the message.
    request.body().data = nullptr;
    request.body().size = 0;
    request.body().more = false;
    arm(lowest, deadline);
    auto [error, written] = co_await http::async_write(stream, serializer, use_tuple);
    (void)written;
    if (error == asio::error::operation_aborted) co_await throw_if_cancelled();
    if (error) co_return std::unexpected(send_failure(error));
    co_return HttpResult<void>{};
}

// A file body read piece by piece on the blocking pool, `length` bytes from `offset`.
struct FilePieces {
    std::shared_ptr<FileSource> source;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Bytes handed over so far. The next read starts at offset plus this value.
    std::uint64_t handed = 0;
    // Shared with the read on the pool, which may outlive a cancelled request.
    std::shared_ptr<std::vector<char>> piece = std::make_shared<std::vector<char>>(FILE_PIECE);
};

// Each call overwrites the one shared buffer, so a piece must be written out before the next is
// requested.
Task<HttpResult<std::string_view>> next_file_piece(std::shared_ptr<FilePieces> pieces) {
    if (pieces->handed >= pieces->length) co_return std::string_view{};
    // For a length of 600000 from offset 100, full reads give pieces of 262144, 262144 and 75712
    // bytes, the last of them read at 524388.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_PIECE, pieces->length - pieces->handed));
    std::uint64_t at = pieces->offset + pieces->handed;
    // Captures shared pointers by value, so the descriptor and the buffer stay valid for a read
    // that is still running when the request has gone.
    auto read_piece = [source = pieces->source, piece = pieces->piece, want, at]() -> ssize_t {
        for (;;) {
            ssize_t n = ::pread(source->fd, piece->data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            // Count and error travel in one number, negative for an error. The value of errno
            // belongs to the pool's thread, so it has to be picked up here.
            return n < 0 ? -errno : n;
        }
    };
    auto got = co_await runtime::spawn_blocking(std::move(read_piece));
    if (got <= 0) {
        std::string cause = got == 0 ? "the file ended before the declared length"
                                     : std::system_category().message(static_cast<int>(-got));
        co_return std::unexpected(
            make_error(HttpError::Kind::body_source, "error reading the request body file", std::move(cause)));
    }
    // A read may return less than was asked for; counting what really came makes the next call
    // carry on from there.
    pieces->handed += static_cast<std::uint64_t>(got);
    co_return std::string_view(pieces->piece->data(), static_cast<std::size_t>(got));
}

// A producer's pieces, held to the declared length.
struct StreamPieces {
    // Points into the request held by send, which stays in place while the body is being written.
    const StreamBody* body = nullptr;
    std::uint64_t handed = 0;
};

Task<HttpResult<std::string_view>> next_stream_piece(std::shared_ptr<StreamPieces> pieces) {
    auto pull = pieces->body->next();
    auto piece = co_await std::move(pull);
    if (!piece)
        co_return std::unexpected(
            make_error(HttpError::Kind::body_source, "error reading the request body", std::move(piece.error())));
    // With a declared length of 10 and 8 bytes handed over, an empty piece is refused here, and a
    // piece of 3 is refused by the next check because only 2 are left. Since handed cannot pass
    // the length, that subtraction does not wrap. An empty piece is accepted as the end only at
    // exactly 10.
    if (piece->empty() && pieces->handed < pieces->body->length)
        co_return std::unexpected(make_error(HttpError::Kind::body_source, "error reading the request body",
                                             "the body ended before its declared length"));
    if (piece->size() > pieces->body->length - pieces->handed)
        co_return std::unexpected(make_error(HttpError::Kind::body_source, "error reading the request body",
                                             "the body is longer than its declared length"));
    pieces->handed += piece->size();
    co_return *piece;
}

// Used only for requests without a body: a POST or PUT then declares a length of 0, while the
// methods listed here send no Content-Length.
bool method_allows_body(std::string_view method) {
    return !(iequals(method, "GET") || iequals(method, "HEAD") || iequals(method, "DELETE") ||
             iequals(method, "OPTIONS") || iequals(method, "TRACE") || iequals(method, "CONNECT"));
}

}  // namespace

Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
    // A copy of the pointer keeps the options and the TLS context alive for the whole exchange,
    // even if the client is destroyed while the task is suspended.
    auto shared = shared_;
    // Taken before any work, so opening the body file, connecting, sending and receiving all count
    // against the same overall limit.
    const auto started = Clock::now();
    std::optional<Duration> overall = request.timeout ? request.timeout : shared->options.timeout;
    std::optional<TimePoint> deadline;
    if (overall) deadline = started + *overall;

    auto target = parse_http_url(request.url);
    if (!target) co_return std::unexpected(make_error(HttpError::Kind::invalid_url, "invalid URL", target.error()));
    const std::string authority = target->authority();
    // Every request goes out through the writers below: a line break in a header
    // would add header lines of its own, so such a request is never sent.
    for (const auto& [name, value] : request.headers) {
        // The message names a header only if its name is well formed, and it leaves the value out,
        // so no stray control characters end up in the error text.
        if (!is_valid_header_name(name) || !is_valid_header_value(value))
            co_return std::unexpected(make_error(HttpError::Kind::send,
                                                 fmt::format("error sending request to {}", authority),
                                                 fmt::format("invalid header `{}`", is_valid_header_name(name) ? name : "?")));
    }

    // The file body is opened (and measured) before any connection is made.
    std::shared_ptr<FileSource> file_source;
    std::uint64_t file_length = 0;
    if (auto* file = std::get_if<FileBody>(&request.body)) {
        // Named, not a temporary inside the co_await: g++ 12 destroys such
        // temporaries twice.
        auto open_file = [path = file->path, offset = file->offset,
                          length = file->length]() -> std::expected<std::pair<std::shared_ptr<FileSource>, std::uint64_t>, int> {
                auto source = std::make_shared<FileSource>();
                source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (source->fd < 0) return std::unexpected(errno);
                struct stat info {};
                if (::fstat(source->fd, &info) != 0) return std::unexpected(errno);
                // Only a regular file has a size that can be declared up front; directories, pipes
                // and devices are all reported with this one code.
                if (!S_ISREG(info.st_mode)) return std::unexpected(EISDIR);
                auto size = static_cast<std::uint64_t>(info.st_size);
                // An offset equal to the size passes and gives an empty body.
                if (offset > size) return std::unexpected(EINVAL);
                // A file of 1000 bytes with offset 400 and no length sends 600. A given length is
                // taken as it is; if the file turns out shorter, next_file_piece reports it.
                return std::pair{source, length ? *length : size - offset};
            };
        auto opened = co_await runtime::spawn_blocking(std::move(open_file));
        if (!opened)
            co_return std::unexpected(make_error(HttpError::Kind::body_source, "error opening the request body file",
                                                 std::system_category().message(opened.error())));
        std::tie(file_source, file_length) = *opened;
    }

    auto executor = co_await asio::this_coro::executor;
    // Creates the pool at the first request on this context. A socket is tied to the context it
    // was made on, so each context has a pool of its own.
    auto& pool = asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context_as<asio::execution_context&>));
    ConnectionPool::Key key{shared->id, target->tls, target->host, target->port};

    std::unique_ptr<Connection> connection = pool.take(key, shared->options.pool_idle_timeout);
    if (!connection) {
        auto opened = co_await open_connection(*shared, *target, deadline);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        connection = std::move(*opened);
    }
    auto& lowest = connection->lowest();

    // Write the request.
    const std::string send_outer = fmt::format("error sending request to {}", authority);
    const auto* stream_body = std::get_if<StreamBody>(&request.body);
    // File and stream bodies are written piece by piece with their length declared beforehand;
    // text and empty bodies go out as one message in the other branch.
    if (file_source || stream_body) {
        http::request<http::buffer_body> message;
        message.method_string(request.method);
        message.target(target->target);
        message.version(11);
        message.set(http::field::host, target->host_header);
        // Unlike set, insert keeps earlier fields of the same name, so repeated headers are all
        // sent.
        for (const auto& [name, value] : request.headers) message.insert(name, value);
        PieceSource next;
        std::function<void(std::uint64_t)> on_written;
        if (file_source) {
            const auto& file = std::get<FileBody>(request.body);
            // Set after the caller's headers, so it replaces a Content-Length given there.
            message.content_length(file_length);
            auto pieces = std::make_shared<FilePieces>();
            pieces->source = file_source;
            pieces->offset = file.offset;
            pieces->length = file_length;
            // The shared pointer gives copies of this function a single count of the bytes handed
            // over.
            next = [pieces] { return next_file_piece(pieces); };
            on_written = file.on_progress;
        } else {
            message.content_length(stream_body->length);
            auto pieces = std::make_shared<StreamPieces>();
            pieces->body = stream_body;
            next = [pieces] { return next_stream_piece(pieces); };
        }
        // Not a conditional expression around the co_awaits: g++ 12 destroys its
        // result twice.
        HttpResult<void> result;
        if (connection->secure)
            result = co_await write_body_request(*connection->secure, lowest, message, next, on_written, deadline,
                                                 authority);
        else
            result = co_await write_body_request(*connection->plain, lowest, message, next, on_written, deadline,
                                                 authority);
        // Leaving here destroys the connection, so one with a half-sent request cannot get into
        // the pool.
        if (!result) co_return std::unexpected(std::move(result.error()));
    } else {
        http::request<http::string_body> message;
        message.method_string(request.method);
        message.target(target->target);
        message.version(11);
        message.set(http::field::host, target->host_header);
        for (const auto& [name, value] : request.headers) message.insert(name, value);
        if (auto* text = std::get_if<std::string>(&request.body)) {
            message.body() = std::move(*text);
            // Measured on the message, because the text has just been moved out of the request.
            message.content_length(message.body().size());
        } else if (method_allows_body(request.method)) {
            message.content_length(0);
        }
        arm(lowest, deadline);
        boost::system::error_code error;
        if (connection->secure)
            error = co_await write_message(*connection->secure, message);
        else
            error = co_await write_message(*connection->plain, message);
        if (error == asio::error::operation_aborted) co_await throw_if_cancelled();
        if (error == beast::error::timeout)
            co_return std::unexpected(make_error(HttpError::Kind::send, send_outer, "operation timed out", true));
        if (error) co_return std::unexpected(make_error(HttpError::Kind::send, send_outer, error.message()));
    }

    // Read the head.
    auto state = std::make_unique<HttpResponse::State>();
    state->client = shared;
    state->pool = &pool;
    state->key = std::move(key);
    state->authority = authority;
    state->deadline = deadline;
    state->idle_timeout = request.idle_timeout;
    state->parser.header_limit(HEADER_LIMIT);
    // Lifts the parser's built-in cap, which would fail large downloads. Callers that collect the
    // body set their own limit in read_all.
    state->parser.body_limit(boost::none);
    // The answer to HEAD may declare a length but carries no body; without this the parser would
    // wait for bytes that do not come.
    if (iequals(request.method, "HEAD")) state->parser.skip(true);

    // The idle limit covers the wait for the head too, so a server that is slow to answer can run
    // into it.
    arm(lowest, state->read_limit());
    boost::system::error_code head_error;
    if (connection->secure)
        std::tie(head_error, std::ignore) =
            co_await http::async_read_header(*connection->secure, connection->buffer, state->parser, use_tuple);
    else
        std::tie(head_error, std::ignore) =
            co_await http::async_read_header(*connection->plain, connection->buffer, state->parser, use_tuple);
    if (head_error == asio::error::operation_aborted) co_await throw_if_cancelled();
    if (head_error) co_return std::unexpected(state->read_failure(head_error, "response head"));
    // The caller may take its time before the first body read, which sets a fresh limit.
    lowest.expires_never();

    const auto& head = state->parser.get();
    state->status = static_cast<std::uint16_t>(head.result_int());
    state->reason = std::string(head.reason());
    for (const auto& field : head) state->headers.add(std::string(field.name_string()), std::string(field.value()));
    state->connection = std::move(connection);
    // True for a response without a body, such as one to HEAD or a 204. Its connection is released
    // before the caller sees the response.
    if (state->parser.is_done())
        state->finish();
    else if (state->parser.content_length() && !state->parser.chunked())
        state->body_left = *state->parser.content_length();
    co_return HttpResponse(std::move(state));
}

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the class because State is only complete in this file.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
// A response dropped before its body has ended takes its connection with it; only finish() gives
// one back to the pool.
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return state_->status; }
std::string_view HttpResponse::reason() const { return state_->reason; }
const HttpHeaders& HttpResponse::headers() const { return state_->headers; }
bool HttpResponse::body_done() const { return state_->done; }

// The declared length, which does not shrink as the body is read. None for a chunked body or one
// that runs until the connection closes.
std::optional<std::uint64_t> HttpResponse::content_length() const {
    auto length = state_->parser.content_length();
    if (!length) return std::nullopt;
    return *length;
}

namespace {

// The next bytes of a body of declared length: first what the connection's
// buffer holds past the head, then straight from the stream, never past the end.
Task<HttpResult<std::size_t>> read_declared(HttpResponse::State& state, std::span<char> into) {
    auto& connection = *state.connection;
    // Capped at what is left of the body: with 100 bytes to come, a buffer of 16384 still asks for
    // 100.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *state.body_left));
    auto target = asio::buffer(into.data(), want);
    std::size_t got = 0;
    if (connection.buffer.size() > 0) {
        // Buffered bytes are returned on their own without touching the socket, so the result can
        // be shorter than the caller's buffer while more is on its way.
        got = asio::buffer_copy(target, connection.buffer.data());
        connection.buffer.consume(got);
    } else {
        arm(connection.lowest(), state.read_limit());
        boost::system::error_code error;
        if (connection.secure)
            std::tie(error, got) = co_await connection.secure->async_read_some(target, use_tuple);
        else
            std::tie(error, got) = co_await connection.plain->async_read_some(target, use_tuple);
        if (error == asio::error::operation_aborted) co_await throw_if_cancelled();
        if (error) {
            // The connection's position in the body is no longer known, so it is closed. The local
            // reference to it is dead from here on.
            state.connection.reset();
            co_return std::unexpected(state.read_failure(error, "response body"));
        }
    }
    *state.body_left -= got;
    // The parser does not see these bytes and cannot tell that the body has ended; the count alone
    // decides.
    if (*state.body_left == 0) state.finish();
    co_return got;
}

// The next bytes of a chunked or read-to-the-end body, decoded by the parser
// into `into`; 0 only at the end.
Task<HttpResult<std::size_t>> read_parsed(HttpResponse::State& state, std::span<char> into) {
    for (;;) {
        auto& body = state.parser.get().body();
        // Set again on each turn, because the parser moves both fields forward as it fills the
        // buffer.
        body.data = into.data();
        body.size = into.size();
        auto& connection = *state.connection;
        arm(connection.lowest(), state.read_limit());
        boost::system::error_code error;
        if (connection.secure)
            std::tie(error, std::ignore) =
                co_await http::async_read_some(*connection.secure, connection.buffer, state.parser, use_tuple);
        else
            std::tie(error, std::ignore) =
                co_await http::async_read_some(*connection.plain, connection.buffer, state.parser, use_tuple);
        // The caller's buffer is full; what has been decoded is returned below.
        if (error == http::error::need_buffer) error = {};
        if (error == asio::error::operation_aborted) co_await throw_if_cancelled();
        if (error) {
            state.connection.reset();
            co_return std::unexpected(state.read_failure(error, "response body"));
        }
        // The parser leaves the unused room in size: 4096 offered and 1096 left means 3000 bytes
        // were decoded.
        std::size_t got = into.size() - state.parser.get().body().size;
        if (state.parser.is_done()) state.finish();
        // A read may yield only chunk framing and no body bytes. Returning 0 then would look like
        // the end, so the loop reads on.
        if (got > 0 || state.done) co_return got;
    }
}

}  // namespace

// A result of 0 means the end, an empty buffer, or a connection already closed after an earlier
// failure. Callers must therefore act on the first error and not read on.
Task<HttpResult<std::size_t>> HttpResponse::read_some_into(std::span<char> buffer) {
    auto& state = *state_;
    if (state.done || !state.connection || buffer.empty()) co_return std::size_t{0};
    if (state.body_left) co_return co_await read_declared(state, buffer);
    co_return co_await read_parsed(state, buffer);
}

// The view points into a buffer that the next call overwrites; an empty view marks the end.
Task<HttpResult<std::string_view>> HttpResponse::next_chunk() {
    auto& state = *state_;
    if (state.done || !state.connection) co_return std::string_view{};
    if (!state.chunk) {
        // A small reply is common (JSON-RPC answers): zeroing and freeing a full
        // piece buffer for it cost more than the rest of its read.
        std::size_t size = CHUNK_SIZE;
        // A declared 300 bytes gets a buffer of 300, a declared million gets 16384, and a body of
        // undeclared length also gets 16384.
        if (auto length = state.parser.content_length())
            size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, CHUNK_SIZE));
        state.chunk.reset(new char[size]);
        state.chunk_size = size;
        // The parser reads as much as the connection's buffer has room for, but
        // never less than 512 bytes: the small buffer left from reading the head
        // would take a large body 512 bytes per read (a TLS record in 32 reads).
        state.connection->buffer.reserve(size);
    }
    auto read = co_await read_some_into(std::span(state.chunk.get(), state.chunk_size));
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::string_view(state.chunk.get(), *read);
}

// Collects the whole body or fails with body_too_large; a partial body is not returned.
Task<HttpResult<std::string>> HttpResponse::read_all(std::size_t max_bytes) {
    std::string body;
    auto too_large = [&] {
        return make_error(HttpError::Kind::body_too_large,
                          fmt::format("error reading response body from {}", state_->authority),
                          fmt::format("the body is larger than {} bytes", max_bytes));
    };
    if (auto length = content_length()) {
        // A declared length over the limit is refused before any of the body is read. The
        // connection is closed, since the unread body would stand in the way of the next response.
        if (*length > max_bytes) {
            state_->connection.reset();
            co_return std::unexpected(too_large());
        }
        body.reserve(static_cast<std::size_t>(*length));
    }
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (chunk->empty()) co_return body;
        // The text so far is at most max_bytes, so the subtraction cannot wrap, whereas adding the
        // sizes might overflow. With a limit of 100 and 90 collected, a chunk of 11 is refused.
        if (chunk->size() > max_bytes - body.size()) {
            state_->connection.reset();
            co_return std::unexpected(too_large());
        }
        body.append(*chunk);
    }
}

// Answers true when the body was read to its end and false when the callback stopped it; a chunk
// is valid only during the callback.
Task<HttpResult<bool>> HttpResponse::read_each(std::function<bool(std::string_view)> on_chunk) {
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (chunk->empty()) co_return true;
        if (!on_chunk(*chunk)) {
            // If the callback stops on the very last chunk, the body has already ended and
            // finish() has dealt with the connection. Otherwise the rest is abandoned by closing
            // it.
            if (!state_->done) state_->connection.reset();
            co_return false;
        }
    }
}

// Standard texts by number, independent of what a server wrote in its status line. The views refer
// to string literals, so they do not expire.
std::optional<std::string_view> canonical_reason(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

// For example 404 gives "404 Not Found" and 599 gives "599 <unknown status code>".
std::string status_line_text(std::uint16_t status) {
    return fmt::format("{} {}", status, canonical_reason(status).value_or("<unknown status code>"));
}

}  // namespace drevon_connector_core::net
