#pragma once
// A files proxy over HTTPS on 127.0.0.1, for transfer tests and the transfer
// benchmark. Its certificate authority is made when it starts (support/test_ca.hpp)
// and written to the folder given. Every request is answered as the script says:
// a body of exact, fewer or more bytes, chunked or with a length, a file streamed
// from the disk, any status (3xx, 404, ...), a reply that stops sending and holds
// the connection open, or no reply at all. It records each request's head and
// the body bytes it received, also of a body that never arrived whole.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace drevon_connector_core::testing {

struct FilesReply {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Streams this file's bytes instead of `body`.
    std::optional<std::filesystem::path> file;
    // One chunk per `piece` bytes instead of a Content-Length.
    bool chunked = false;
    // Announces this length; when it is more than is sent, the connection is
    // closed after the body (a reply cut short).
    std::optional<std::uint64_t> content_length;
    // Stops after this many body bytes and holds the connection open.
    std::optional<std::uint64_t> stall_after;
    // Sends nothing at all and holds the connection open.
    bool no_reply = false;
    std::size_t piece = 64 * 1024;

    static FilesReply bytes(std::string body, std::uint16_t status = 200);
};

struct ProxyRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;               // the body bytes received so far
    bool body_complete = false;     // the whole announced body arrived

    std::optional<std::string> header(std::string_view name) const;
};

class FakeFilesProxy {
public:
    // Called once a request's body has arrived whole; what it answers is sent.
    using Script = std::function<FilesReply(const ProxyRequest&)>;

    // Makes the authority and certificate in `folder` and starts serving.
    explicit FakeFilesProxy(const std::filesystem::path& folder, Script script = {});
    ~FakeFilesProxy();
    FakeFilesProxy(const FakeFilesProxy&) = delete;
    FakeFilesProxy& operator=(const FakeFilesProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port><path>"; `host` replaces 127.0.0.1 ("localhost" works too).
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
    const std::filesystem::path& ca_file() const { return certificates_.ca_file; }

    void set_script(Script script);
    // Whether request bodies are kept in `requests()` (they are unless turned
    // off); the benchmark turns it off so a large upload is not held in memory.
    void set_keep_bodies(bool keep);
    std::vector<ProxyRequest> requests() const;
    std::size_t connections_open() const { return open_.load(); }

    struct Impl;

private:
    TestCertificates certificates_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> open_{0};
};

// Deterministic test bytes: the same `size` and `seed` always give the same bytes.
std::string pattern_bytes(std::size_t size, unsigned seed = 0);
// Writes `size` pattern bytes to `path` without holding them all in memory.
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed = 0);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace drevon_connector_core::testing
