/*
 * Runs a small HTTPS server on its own thread that records each request and answers it with what
 * the test's script returns. An accept loop gives each connection a coroutine, which does the
 * handshake and then alternates between reading a request and sending a reply until either side
 * ends it. The socket coroutines share that one thread, while a mutex guards the script, the body
 * switch and the recorded requests against the test's threads. The free functions at the end
 * produce repeatable byte patterns and SHA-256 digests.
 */
#include "support/fake_files_proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "net/http_client.hpp"
#include "util/ascii.hpp"
#include "support/loopback.hpp"

namespace drevon_connector_core::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Errors arrive as values to branch on instead of being thrown out of the coroutine, since clients
// that disconnect are an ordinary event here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

FilesReply FilesReply::bytes(std::string body, std::uint16_t status) {
    FilesReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

std::optional<std::string> ProxyRequest::header(std::string_view name) const {
    // Header names are case-insensitive, so both sides are lowered. The first match wins when a
    // field is repeated.
    auto wanted = util::ascii_lower(name);
    for (const auto& [field, value] : headers)
        if (util::ascii_lower(field) == wanted) return value;
    return std::nullopt;
}

struct FakeFilesProxy::Impl {
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::thread thread;
    mutable std::mutex mutex;
    Script script;
    bool keep_bodies = true;
    std::vector<ProxyRequest> requests;
    FakeFilesProxy* owner = nullptr;

    using Stream = asio::ssl::stream<tcp::socket>;

    std::size_t record(ProxyRequest request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        // An index, not a reference: other connections append while this one is still reading its
        // body, which may move the elements. Entries are not removed, so the index stays valid.
        return requests.size() - 1;
    }

    // Waits until the client goes away (or the proxy stops).
    asio::awaitable<void> hold(Stream& stream) {
        // One byte is enough, as only the end of the read matters. Data from the client would end
        // the wait too.
        std::array<char, 1> sink{};
        auto [error, got] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        (void)error;
        (void)got;
    }

    asio::awaitable<bool> send(Stream& stream, std::string_view bytes, bool chunked) {
        std::string framed;
        if (chunked) {
            // A chunk is its size in hex, a line break, the data and another line break: 26 bytes
            // are preceded by "1a". An empty chunk would end the body, so callers pass only
            // non-empty pieces.
            framed = fmt::format("{:x}\r\n", bytes.size());
            framed.append(bytes);
            framed += "\r\n";
            bytes = framed;
        }
        auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
        (void)written;
        co_return !error;
    }

    // Answers one request; false when the connection is to end.
    asio::awaitable<bool> answer(Stream& stream, const FilesReply& reply, bool keep_alive) {
        if (reply.no_reply) {
            co_await hold(stream);
            co_return false;
        }
        std::uint64_t total = reply.body.size();
        if (reply.file) total = std::filesystem::file_size(*reply.file);
        std::uint64_t announced = reply.content_length.value_or(total);
        std::string head = fmt::format("HTTP/1.1 {}\r\n", net::status_line_text(reply.status));
        for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
        if (reply.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += fmt::format("Content-Length: {}\r\n", announced);
        // With a 10-byte body and an announced length of 100, the client is still owed 90 bytes.
        // The connection then has to close, or the next reply would be read as the rest of this
        // body.
        bool cut_short = !reply.chunked && announced > total;
        if (!keep_alive) head += "Connection: close\r\n";
        head += "\r\n";
        if (!co_await send(stream, head, false)) co_return false;

        // A stall after 4 bytes of a 10-byte body sends 4 and then holds. A stall point past the
        // end is capped at the body's size, and the connection is still held afterwards.
        std::uint64_t limit = std::min(total, reply.stall_after.value_or(total));
        std::ifstream file;
        if (reply.file) file.open(*reply.file, std::ios::binary);
        // A piece size of 0 is raised to 1, as empty pieces would never advance the loop below.
        std::vector<char> piece(std::max<std::size_t>(reply.piece, 1));
        for (std::uint64_t sent = 0; sent < limit;) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - sent));
            std::string_view bytes;
            if (reply.file) {
                file.read(piece.data(), static_cast<std::streamsize>(want));
                bytes = std::string_view(piece.data(), static_cast<std::size_t>(file.gcount()));
                // The file ended before the size measured above, so the promised length cannot be
                // met.
                if (bytes.empty()) co_return false;
            } else {
                bytes = std::string_view(reply.body).substr(static_cast<std::size_t>(sent), want);
            }
            if (!co_await send(stream, bytes, reply.chunked)) co_return false;
            sent += bytes.size();
        }
        if (reply.stall_after) {
            co_await hold(stream);
            co_return false;
        }
        // The zero-sized chunk marks the end of the body; without it the client would wait for
        // more.
        if (reply.chunked && !co_await send(stream, "0\r\n\r\n", false)) co_return false;
        co_return keep_alive && !cut_short;
    }

    asio::awaitable<void> serve(Stream& stream) {
        // Kept across requests, because a read may already have taken in the start of the next
        // one. The parser is made anew, as it handles a single message.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::buffer_body> parser;
            // Lifts Beast's default limit, which would reject large uploads.
            parser.body_limit(boost::none);
            auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            (void)head_read;
            if (head_error) co_return;
            ProxyRequest request;
            const auto& head = parser.get();
            request.method = std::string(head.method_string());
            request.target = std::string(head.target());
            for (const auto& field : head)
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            const bool keep_alive = head.keep_alive();
            // Recorded before the body is read, so a test can see an upload that is still under
            // way or was broken off.
            const std::size_t index = record(request);

            std::vector<char> piece(64 * 1024);
            while (!parser.is_done()) {
                parser.get().body().data = piece.data();
                parser.get().body().size = piece.size();
                auto [error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
                (void)read;
                // This only says that the piece is full; the next round offers the space again.
                if (error == http::error::need_buffer) error = {};
                // The parser leaves the unused space in `size`: 65000 left of 65536 means 536
                // bytes arrived. They are stored before the error check, so a broken upload keeps
                // what came in.
                std::size_t got = piece.size() - parser.get().body().size;
                if (got > 0) {
                    std::lock_guard lock(mutex);
                    if (keep_bodies) requests[index].body.append(piece.data(), got);
                }
                if (error) co_return;
            }
            Script current;
            {
                std::lock_guard lock(mutex);
                requests[index].body_complete = true;
                // Request and script are copied so that the script runs without the lock and may
                // call set_script() or requests() itself.
                request = requests[index];
                current = script;
            }
            FilesReply reply = current ? current(request) : FilesReply::bytes("no script", 404);
            if (!co_await answer(stream, reply, keep_alive)) co_return;
        }
    }

    asio::awaitable<void> connection(tcp::socket socket) {
        // Counts the connection from before the handshake until the coroutine ends, whichever way
        // it leaves.
        struct Open {
            std::atomic<std::size_t>& count;
            explicit Open(std::atomic<std::size_t>& c) : count(c) { ++count; }
            ~Open() { --count; }
        } open(owner->open_);
        socket.set_option(tcp::no_delay(true));
        Stream stream(std::move(socket), tls);
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (error) co_return;
        co_await serve(stream);
        boost::system::error_code ignored;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            if (error) co_return;
            asio::co_spawn(io, connection(std::move(socket)), asio::detached);
        }
    }
};

FakeFilesProxy::FakeFilesProxy(const std::filesystem::path& folder, Script script)
    : certificates_(make_test_certificates(folder)), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->script = std::move(script);
    auto& tls = impl_->tls;
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3);
    tls.use_certificate_chain(asio::buffer(certificates_.server_cert_pem));
    tls.use_private_key(asio::buffer(certificates_.server_key_pem), asio::ssl::context::pem);
    port_ = listen_on_loopback(impl_->acceptor);
    // Queued before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeFilesProxy::~FakeFilesProxy() {
    // Stopping does not wait for held or half-sent replies. The join must come before the members
    // go, as the thread uses them through a raw pointer.
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeFilesProxy::url(std::string_view path, std::string_view host) const {
    return fmt::format("https://{}:{}{}", host, port_, path);
}

void FakeFilesProxy::set_script(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

void FakeFilesProxy::set_keep_bodies(bool keep) {
    std::lock_guard lock(impl_->mutex);
    impl_->keep_bodies = keep;
}

std::vector<ProxyRequest> FakeFilesProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

namespace {
char pattern_byte(std::uint64_t i, unsigned seed) {
    // Depends only on position and seed, so a block can be produced from any offset. The unsigned
    // products wrap around, which is well defined.
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<char>((x ^ (i >> 8)) & 0xFF);
}
}  // namespace

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = pattern_byte(i, seed);
    return out;
}

void write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
        // A size of 2.5 MiB is written as two full blocks and one of 524288 bytes. Passing `at +
        // i` keeps the content equal to pattern_bytes() for the same seed.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
        for (std::size_t i = 0; i < n; ++i) block[i] = pattern_byte(at + i, seed);
        out.write(block.data(), static_cast<std::streamsize>(n));
        at += n;
    }
    // A failed write leaves the stream in its error state, so this one check covers the whole
    // loop.
    if (!out.flush()) throw std::runtime_error("writing the pattern file failed");
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string out;
    // Two digits per byte keep leading zeros: 10 becomes "0a", and the 32-byte digest always gives
    // 64 characters.
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace drevon_connector_core::testing
