// How much the MCP-over-HTTP connector adds to a tool call, measured against the
// same POSTs made without it. A loopback MCP server on its own thread answers
// every request at once; three clients send the same tools/call requests:
//   beast      - one keep-alive Beast connection per worker, nothing else
//   client     - the program's HTTP client (same headers, body, deadline), body read whole
//   connector  - HttpMcpConnector::call_tool (session, JSON-RPC, reply parsing)
// each with 1 and 32 requests in flight. Run by hand:
//   http_mcp_bench [requests=10000] [beast|client|connector: only that one, for profiling]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connectors/http_mcp.hpp"
#include "net/http_client.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = drevon_connector_core::net;
namespace http_mcp = drevon_connector_core::connectors::http_mcp;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Each awaited operation hands back its error code in a tuple instead of throwing, so a closed
// connection is an ordinary branch in the loops below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answers initialize (with a session), the initialized notification (202) and
// every other request with a small tool result, in one write, without delay.
class LoopbackMcpServer {
public:
    LoopbackMcpServer() {
        // Port 0 lets the system pick a free port; port_ reads the chosen one back after the bind.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The accept loop is queued before the thread starts, so io_.run() finds work and doesn't
        // return at once. The socket already listens by then, so a client may connect as soon as
        // the constructor returns.
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackMcpServer() {
        // The accept loop always has an accept pending, so run() would not return by itself.
        // Stopping it first lets the join finish, and the join must come before the members that
        // the thread uses are destroyed.
        io_.stop();
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }
    std::uint16_t port() const { return port_; }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(use_tuple);
            if (error) co_return;
            socket.set_option(tcp::no_delay(true));
            // Each connection gets its own coroutine on the one server thread, so 32 open
            // connections are served in turns and none waits for another to close.
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    static std::string reply_for(const std::string& body) {
        // Parsing without exceptions turns a malformed body into a value that is not an object:
        // the method is then empty, the id null, and the answer is the ordinary tool result.
        auto message = json::parse(body, nullptr, false);
        std::string method = message.is_object() ? message.value("method", "") : "";
        if (method == "notifications/initialized") return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
        json id = message.is_object() ? message.value("id", json()) : json();
        json result;
        std::string extra;
        if (method == "initialize") {
            result = {{"protocolVersion", "2025-06-18"},
                      {"capabilities", {{"tools", json::object()}}},
                      {"serverInfo", {{"name", "bench"}, {"version", "1"}}}};
            // The line carries its own CRLF because it is pasted straight before Content-Length;
            // for other methods the empty string leaves no gap in the headers.
            extra = "mcp-session-id: bench-session\r\n";
        } else {
            result = {{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}, {"isError", false}};
        }
        // The id goes back just as it came, since JSON-RPC pairs a reply with its request by it.
        // The text is built first because Content-Length needs its size.
        std::string payload = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}", extra,
                           payload.size(), payload);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        // The buffer outlives each request: a read may take in bytes beyond the current message,
        // and the next read must start with them.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [read_error, read] = co_await http::async_read(socket, buffer, request, use_tuple);
            (void)read;
            if (read_error) co_return;
            // asio::buffer only points at this string, so it has to stay alive in the coroutine
            // until the write is done.
            std::string reply = reply_for(request.body());
            auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
            (void)written;
            if (write_error) co_return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The beast and client runs both take their body from here with index + 1 as the id, so they send
// identical JSON for the same index.
std::string call_body(std::int64_t id) {
    json message = {{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", {{"name", "echo"}, {"arguments", {{"text", "hello"}}}}}};
    return message.dump();
}

struct Figures {
    double per_second = 0;
    double median_us = 0;
    double p99_us = 0;
    int failures = 0;
};

// One request: answers whether it succeeded.
using OneRequest = std::function<asio::awaitable<bool>(int worker, int index)>;

// Runs `total` requests with `in_flight` workers on one event loop thread (as
// the engine does) and measures each request's latency. The same loop serves
// every run: pooled connections stay bound to it.
Figures measure(asio::io_context& io, int total, int in_flight, const OneRequest& one) {
    // The previous run ended by running out of work, which leaves the context stopped; without a
    // restart, run() would return at once and no request would be sent.
    io.restart();
    // One slot per request, written by index, so workers never share a slot or grow the vector.
    // The total must be above zero, as the median and p99 below read an element; main sees to
    // that.
    std::vector<double> latencies(static_cast<std::size_t>(total));
    std::atomic<int> next{0};
    int failures = 0;
    // The coroutines use this closure and the locals by reference. That holds because measure
    // stays in io.run() until the workers have finished.
    auto worker = [&](int id) -> asio::awaitable<void> {
        // Workers draw from one shared counter rather than fixed shares, so a slow request holds
        // up only its own worker and the load stays at in_flight until the indexes run out.
        for (int index = next++; index < total; index = next++) {
            auto started = Clock::now();
            auto request = one(id, index);
            bool ok = co_await std::move(request);
            // A failed request's time is recorded too, so failures also shape the median and p99.
            latencies[static_cast<std::size_t>(index)] =
                std::chrono::duration<double, std::micro>(Clock::now() - started).count();
            if (!ok) ++failures;
        }
    };
    auto started = Clock::now();
    for (int id = 0; id < in_flight; ++id) asio::co_spawn(io, worker(id), asio::detached);
    io.run();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::sort(latencies.begin(), latencies.end());
    Figures figures;
    figures.per_second = total / seconds;
    figures.median_us = latencies[latencies.size() / 2];
    // With 10000 samples this is index 9900, leaving 99 slower or equal ones after it; with a
    // single sample it is index 0.
    figures.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    figures.failures = failures;
    return figures;
}

// One keep-alive connection per worker, opened on first use.
struct BeastClient {
    BeastClient(std::uint16_t port, int workers)
        : port(port), streams(static_cast<std::size_t>(workers)), buffers(static_cast<std::size_t>(workers)) {}
    std::uint16_t port;
    std::vector<std::unique_ptr<beast::tcp_stream>> streams;
    // Kept beside the stream of the same worker, as leftover bytes belong to that connection.
    std::vector<beast::flat_buffer> buffers;

    asio::awaitable<bool> call(int worker, int index) {
        auto w = static_cast<std::size_t>(worker);
        if (!streams[w]) {
            auto stream = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
            tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
            auto [error] = co_await stream->async_connect(endpoint, use_tuple);
            if (error) co_return false;
            stream->socket().set_option(tcp::no_delay(true));
            // Stored only once connected, so after a failed connect the slot stays empty and the
            // worker's next call tries again.
            streams[w] = std::move(stream);
        }
        http::request<http::string_body> request{http::verb::post, "/mcp", 11};
        request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
        for (const auto& [name, value] : http_mcp::default_headers()) request.set(name, value);
        request.set("mcp-session-id", "bench-session");
        request.body() = call_body(index + 1);
        // Sets Content-Length from the body, so it has to follow the assignment above.
        request.prepare_payload();
        auto [write_error, written] = co_await http::async_write(*streams[w], request, use_tuple);
        (void)written;
        if (write_error) co_return false;
        http::response<http::string_body> response;
        auto [read_error, read] = co_await http::async_read(*streams[w], buffers[w], response, use_tuple);
        (void)read;
        co_return !read_error && response.result_int() == 200;
    }
};

void print(const char* name, int in_flight, const Figures& figures) {
    // The temporary string from fmt::format lives until the whole printf call ends, so its c_str()
    // stays valid while it prints.
    std::printf("%-10s in flight %2d: %9.0f req/s  median %7.1f us  p99 %7.1f us%s\n", name, in_flight,
                figures.per_second, figures.median_us, figures.p99_us,
                figures.failures ? fmt::format("  ({} failed)", figures.failures).c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
    int total = argc > 1 ? std::atoi(argv[1]) : 10'000;
    // atoi gives 0 for text that is not a number, so that falls back to the default as well.
    if (total <= 0) total = 10'000;
    std::string only = argc > 2 ? argv[2] : "";
    LoopbackMcpServer server;
    // Declared before the clients so that it is destroyed after them: their connections are bound
    // to this loop.
    asio::io_context io;

    // Must be at least the largest in_flight value below, because worker ids index the per-worker
    // vectors directly.
    BeastClient beast_client(server.port(), 32);
    OneRequest raw = [&](int worker, int index) { return beast_client.call(worker, index); };

    net::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    auto plain = net::HttpClient::create(std::move(options)).value();
    OneRequest client = [&](int, int index) -> asio::awaitable<bool> {
        net::HttpRequest request;
        request.method = "POST";
        request.url = server.url();
        request.headers = http_mcp::default_headers();
        request.headers.emplace_back("mcp-session-id", "bench-session");
        request.body = call_body(index + 1);
        request.timeout = std::chrono::seconds(45);
        auto response = co_await plain.send(std::move(request));
        if (!response || response->status() != 200) co_return false;
        // No size cap: the reply is read to its end, as the beast run does, so both times cover
        // the whole body.
        auto body = co_await response->read_all(std::numeric_limits<std::size_t>::max());
        co_return body.has_value();
    };

    http_mcp::HttpMcpConnector connector("bench", server.url());
    OneRequest mcp = [&](int, int) -> asio::awaitable<bool> {
        auto calling = connector.call_tool("echo", json{{"text", "hello"}});
        auto result = co_await std::move(calling);
        co_return result.has_value();
    };

    std::printf("%d tools/call requests per run, loopback server answering at once\n", total);
    for (int in_flight : {1, 32}) {
        Figures results[3];
        const char* names[3] = {"beast", "client", "connector"};
        // The order must match names, and the closing line relies on it too: index 1 is the
        // client, index 2 the connector.
        const OneRequest* kinds[3] = {&raw, &client, &mcp};
        for (int kind = 0; kind < 3; ++kind) {
            if (!only.empty() && only != names[kind]) continue;
            measure(io, std::min(total, 1000), in_flight, *kinds[kind]);  // warm-up: connections, session
            results[kind] = measure(io, total, in_flight, *kinds[kind]);
            print(names[kind], in_flight, results[kind]);
        }
        // This subtracts one run's median from the other's, not request by request: medians of 80
        // and 95 us print +15.0, and a minus sign means the connector came out faster.
        std::printf("connector overhead over client, in flight %2d: median %+.1f us, p99 %+.1f us\n\n", in_flight,
                    results[2].median_us - results[1].median_us, results[2].p99_us - results[1].p99_us);
    }
    return 0;
}
