#pragma once
// The one HTTP/1.1 client of the program (API, transfers, updater, MCP servers).
//
// - http:// and https://; TLS always verifies the peer against the system roots
//   (plus an optional extra authority file) with SNI and host-name checks.
// - Redirects are never followed: a 3xx is an ordinary response.
// - `send` answers once the response head has arrived; the body is then read
//   whole (`read_all`, with a size cap) or piece by piece as it arrives
//   (`next_chunk`, `read_each`). Chunked transfer encoding is decoded.
// - Time limits: a connect limit and an overall deadline per request (covering
//   the body too), both optional, plus an optional idle limit (no byte for that
//   long while waiting). Cancelling the awaiting task ends the request.
// - Connections whose response was read to its end return to a keep-alive pool
//   per host; a request body is never sent twice.
// - Error texts name the host and port and what failed, never the URL's
//   user-info, path or query.
//
// Clients are cheap handles: copies share one connection pool and TLS context.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/task.hpp"
#include "util/error_chain.hpp"

namespace drevon_connector_core::net {

using runtime::Duration;
using runtime::Task;

struct HttpError {
    enum class Kind : std::uint8_t {
        invalid_url,     // the URL could not be parsed or has an unsupported scheme
        connect,         // name resolution, TCP connect or TLS handshake
        send,            // writing the request (head or body)
        receive,         // reading the response head or body
        body_too_large,  // `read_all` passed its cap
        body_source,     // the request body's file could not be read
    };
    Kind kind = Kind::receive;
    // The connect limit, the request deadline or the idle limit passed.
    bool timed_out = false;
    // Outer context first: "error connecting to 127.0.0.1:8000: Connection refused".
    util::ErrorChain chain{"request failed"};

    // Whether the failure happened while connecting (resolving, TCP or TLS).
    [[nodiscard]] bool is_connect() const { return kind == Kind::connect; }
    // Every layer joined with ": ".
    [[nodiscard]] std::string text() const { return chain.alternate(); }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Header fields in the order given (names compared without regard to case).
class HttpHeaders {
public:
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // The first value of that field, raw bytes as received.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body streamed from a file (a PUT of a staged file, for example).
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    // Bytes to send from `offset`; none means up to the end of the file as it is
    // when the request starts. The request carries this as its Content-Length.
    std::optional<std::uint64_t> length;
    // Called after each piece has been written, with the bytes sent so far.
    std::function<void(std::uint64_t sent)> on_progress;
};

// A request body produced piece by piece while it is sent: the client asks `next`
// for each piece after the previous one was written. `next` answers a piece
// (valid until the next call), an empty piece at the end, or an error text that
// fails the request (kind body_source). The request carries `length` as its
// Content-Length; a body that ends short of it or runs past it fails the request.
struct StreamBody {
    std::uint64_t length = 0;
    std::function<Task<std::expected<std::string_view, std::string>>()> next;
};

// None, bytes from memory, a file, or a stream.
using RequestBody = std::variant<std::monostate, std::string, FileBody, StreamBody>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order, after Host. Content-Length is set by the client.
    std::vector<std::pair<std::string, std::string>> headers;
    RequestBody body;
    // Overall deadline from the start of `send` to the end of the body; falls
    // back to the client's `timeout`.
    std::optional<Duration> timeout;
    // Longest wait for any byte of the response (head or body); none = no limit.
    std::optional<Duration> idle_timeout;
};

struct HttpClientOptions {
    // Limit for resolving, TCP connect and TLS handshake together.
    std::optional<Duration> connect_timeout;
    // Default overall deadline of each request.
    std::optional<Duration> timeout;
    // An extra certificate authority (PEM) trusted besides the system roots (tests).
    std::optional<std::filesystem::path> extra_ca_file;
    // Keep-alive pool: idle connections kept per host and how long they stay usable.
    std::size_t max_idle_per_host = 64;
    Duration pool_idle_timeout = std::chrono::seconds(90);
};

class HttpResponse;

class HttpClient {
public:
    // Default options: no time limits, system roots only. Never fails.
    HttpClient();
    // Fails when the extra certificate authority cannot be loaded.
    static HttpResult<HttpClient> create(HttpClientOptions options);

    // Sends the request and waits for the response head. A 3xx is returned as is.
    Task<HttpResult<HttpResponse>> send(HttpRequest request) const;

    const HttpClientOptions& options() const;

    struct Shared;

private:
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// A response whose head has arrived. Move-only; it owns the connection until
// the body has been read to its end (then the connection goes back to the pool)
// or the response is dropped (then the connection is closed).
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    [[nodiscard]] std::uint16_t status() const;
    // The reason text the server sent on the status line.
    [[nodiscard]] std::string_view reason() const;
    [[nodiscard]] const HttpHeaders& headers() const;
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;
    // Whether the body has been read to its end (always true for a body-less reply).
    [[nodiscard]] bool body_done() const;

    // The next piece of the body as it arrives; an empty view marks the end of the
    // body. The view stays valid until the next call.
    Task<HttpResult<std::string_view>> next_chunk();
    // Reads the next body bytes into `buffer` (not empty), as many as have
    // arrived up to its size; 0 marks the end of the body. A body with a declared
    // length goes from the connection straight into `buffer`.
    Task<HttpResult<std::size_t>> read_some_into(std::span<char> buffer);
    // The whole (rest of the) body; fails with body_too_large past `max_bytes`.
    Task<HttpResult<std::string>> read_all(std::size_t max_bytes);
    // Hands every piece to `on_chunk` until the end; `on_chunk` returning false
    // stops the read (the connection is then not reused). Answers whether the body
    // was read to its end.
    Task<HttpResult<bool>> read_each(std::function<bool(std::string_view)> on_chunk);

    struct State;

private:
    friend class HttpClient;
    explicit HttpResponse(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_line_text(std::uint16_t status);
// The standard reason phrase, or none.
std::optional<std::string_view> canonical_reason(std::uint16_t status);

}  // namespace drevon_connector_core::net
