// Download throughput and memory: a file fetched over HTTPS from a local server
// by the transfer manager (with its size and SHA-256 checks) and by curl, from
// the same server. Run by hand:
//   transfer_bench [size in MiB, default 1024]
// Prints both times, the throughputs, their ratio and the peak resident memory
// (VmHWM) after a small download and after the large one.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "runtime/block_on.hpp"
#include "support/fake_files_proxy.hpp"
#include "support/temp_dir.hpp"
#include "transfers.hpp"

extern char** environ;

using namespace drevon_connector_core;
using namespace drevon_connector_core::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string file_sha256(const fs::path& path) {
    transfers::HashState hash;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hash.hex_digest();
}

double download(transfers::TransferManager& manager, boost::asio::io_context& io, const std::string& id,
                const std::string& url, std::uint64_t size, const std::string& digest) {
    auto started = Clock::now();
    auto ok = manager.start_download(io.get_executor(), {id, url, "bench.bin", digest, size});
    if (!ok) throw std::runtime_error(ok.error());
    auto snapshot = runtime::block_on(io, manager.wait(id, std::chrono::hours(1)));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!snapshot || snapshot->state != transfers::TransferState::complete)
        throw std::runtime_error("download failed: " + (snapshot ? snapshot->error.value_or("?") : "unknown id"));
    fs::remove_all(manager.inbox() / id);
    return seconds;
}

// The shared HTTP client alone: the same GET with the body read and dropped.
double client_only(boost::asio::io_context& io, const fs::path& ca_file, const std::string& url, std::uint64_t size) {
    net::HttpClientOptions options;
    options.extra_ca_file = ca_file;
    auto client = net::HttpClient::create(options);
    if (!client) throw std::runtime_error(client.error().text());
    auto started = Clock::now();
    auto fetch = [&]() -> runtime::Task<std::uint64_t> {
        net::HttpRequest request;
        request.url = url;
        auto response = co_await client->send(std::move(request));
        if (!response) throw std::runtime_error(response.error().text());
        std::uint64_t got = 0;
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk) throw std::runtime_error(chunk.error().text());
            if (chunk->empty()) co_return got;
            got += chunk->size();
        }
    };
    std::uint64_t got = runtime::block_on(io, fetch());
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (got != size) throw std::runtime_error("short body");
    return seconds;
}

double curl(const fs::path& ca_file, const std::string& url, const fs::path& out) {
    std::vector<std::string> args{"curl", "-sS", "--fail", "--cacert", ca_file.string(), "-o", out.string(), url};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("curl could not be started");
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    fs::remove(out);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::uint64_t size = mib << 20;
    const std::uint64_t small = 16ull << 20;
    TempDir dir;
    fmt::print("writing {} MiB of test data...\n", mib);
    write_pattern_file(dir / "large.bin", size, 5);
    write_pattern_file(dir / "small.bin", small, 6);
    const std::string large_digest = file_sha256(dir / "large.bin");
    const std::string small_digest = file_sha256(dir / "small.bin");

    FakeFilesProxy proxy(dir.path(), [&](const ProxyRequest& request) {
        FilesReply reply;
        reply.file = dir / (request.target == "/small.bin" ? "small.bin" : "large.bin");
        reply.piece = 256 * 1024;
        return reply;
    });
    transfers::TransferConfig config;
    config.extra_ca_file = proxy.ca_file();
    config.max_transfer_bytes = size;
    auto manager = transfers::TransferManager::create(dir / "transfers", config);
    boost::asio::io_context io;

    const long before = peak_rss_kib();
    double small_seconds = download(*manager, io, "00000000-0000-0000-0000-000000000001", proxy.url("/small.bin"),
                                    small, small_digest);
    const long after_small = peak_rss_kib();

    double ours = 1e9;
    double theirs = 1e9;
    double bare = 1e9;
    for (int round = 0; round < 2; ++round) {
        bare = std::min(bare, client_only(io, proxy.ca_file(), proxy.url("/large.bin"), size));
        theirs = std::min(theirs, curl(proxy.ca_file(), proxy.url("/large.bin"), dir / "curl.bin"));
        ours = std::min(ours, download(*manager, io, fmt::format("00000000-0000-0000-0000-00000000001{}", round),
                                       proxy.url("/large.bin"), size, large_digest));
    }
    const long after_large = peak_rss_kib();

    auto rate = [&](double seconds) { return static_cast<double>(size) / (1 << 20) / seconds; };
    fmt::print("small download ({} MiB): {:.3f} s\n", small >> 20, small_seconds);
    fmt::print("transfer download ({} MiB, SHA-256 checked): {:.3f} s, {:.0f} MiB/s (best of 2)\n", mib, ours,
               rate(ours));
    fmt::print("curl ({} MiB): {:.3f} s, {:.0f} MiB/s (best of 2)\n", mib, theirs, rate(theirs));
    fmt::print("HTTP client alone ({} MiB, body dropped): {:.3f} s, {:.0f} MiB/s (best of 2)\n", mib, bare, rate(bare));
    fmt::print("throughput ratio (transfer / curl): {:.0f}%\n", 100.0 * rate(ours) / rate(theirs));
    fmt::print("peak resident memory: {} KiB at start, {} KiB after {} MiB, {} KiB after {} MiB\n", before,
               after_small, small >> 20, after_large, mib);
    return 0;
}
