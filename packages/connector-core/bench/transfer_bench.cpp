// Transfer throughput and memory against curl: one file moved over HTTPS to and
// from a local server, by the transfer manager (with its size and SHA-256 work)
// and by curl (`-o` to download, `-T` to upload), same server, same file. Run by
// hand:
//   transfer_bench [size in MiB, default 512] [pairs, default 5]
// It needs about twice the size free in the temporary folder.
// Each direction runs in interleaved pairs (ours, curl, ours, curl, ...) so a
// change in the machine's load hits both alike; every pair's times and ratio
// (our throughput / curl's) are printed, then the median ratio, the HTTP client
// alone (body read and dropped) for reference, the load average and the peak
// resident memory (VmHWM) after small transfers and after the large ones. Each
// download pair also times SHA-256 alone on one core in 1 MiB pieces: a
// download with its digest check cannot be faster than that, however the rest
// of it is done, while curl does not hash at all.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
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

std::string transfer_id(int n) { return fmt::format("00000000-0000-0000-0000-{:012}", n); }

double seconds_since(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Seconds SHA-256 would take over `size` bytes fed in 1 MiB pieces on one
// core, at the best of four runs over a quarter each: its speed swings with
// what else the machine runs, and the best is the bound least in our favour.
double hash_only(std::uint64_t size) {
    std::vector<char> block(1 << 20, 'x');
    const std::uint64_t quarter = std::max<std::uint64_t>(size / 4, block.size());
    double best = 0;
    for (int run = 0; run < 4; ++run) {
        transfers::HashState hash;
        auto started = Clock::now();
        for (std::uint64_t done = 0; done < quarter; done += block.size()) hash.update({block.data(), block.size()});
        (void)hash.hex_digest();
        double seconds = seconds_since(started);
        best = run == 0 ? seconds : std::min(best, seconds);
    }
    return best * static_cast<double>(size) / static_cast<double>(quarter);
}

transfers::TransferSnapshot finish(transfers::TransferManager& manager, boost::asio::io_context& io,
                                   const std::string& id) {
    auto snapshot = runtime::block_on(io, manager.wait(id, std::chrono::hours(1)));
    if (!snapshot || snapshot->state != transfers::TransferState::complete)
        throw std::runtime_error("transfer failed: " + (snapshot ? snapshot->error.value_or("?") : "unknown id"));
    return *snapshot;
}

double download(transfers::TransferManager& manager, boost::asio::io_context& io, int n, const std::string& url,
                std::uint64_t size, const std::string& digest) {
    const std::string id = transfer_id(n);
    auto started = Clock::now();
    auto ok = manager.start_download(io.get_executor(), {id, url, "bench.bin", digest, size});
    if (!ok) throw std::runtime_error(ok.error());
    finish(manager, io, id);
    double seconds = seconds_since(started);
    fs::remove_all(manager.inbox() / id);
    return seconds;
}

double upload(transfers::TransferManager& manager, boost::asio::io_context& io, int n, const fs::path& staged,
              const std::string& url, std::uint64_t size, const std::string& digest) {
    const std::string id = transfer_id(n);
    auto started = Clock::now();
    auto ok = manager.start_upload(io.get_executor(), {id, staged.string(), url, size});
    if (!ok) throw std::runtime_error(ok.error());
    auto snapshot = finish(manager, io, id);
    double seconds = seconds_since(started);
    if (snapshot.size != size || snapshot.sha256 != digest) throw std::runtime_error("upload sent other bytes");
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
        std::vector<char> buffer(1 << 20);
        std::uint64_t got = 0;
        for (;;) {
            auto read = co_await response->read_some_into(buffer);
            if (!read) throw std::runtime_error(read.error().text());
            if (*read == 0) co_return got;
            got += *read;
        }
    };
    std::uint64_t got = runtime::block_on(io, fetch());
    double seconds = seconds_since(started);
    if (got != size) throw std::runtime_error("short body");
    return seconds;
}

double run_curl(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("curl could not be started");
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = seconds_since(started);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return seconds;
}

double curl_download(const fs::path& ca_file, const std::string& url, const fs::path& out) {
    double seconds = run_curl({"curl", "-sS", "--fail", "--cacert", ca_file.string(), "-o", out.string(), url});
    fs::remove(out);
    return seconds;
}

// "Expect:" turns off curl's wait for a 100 Continue the server never sends
// (a second lost per upload that is not transfer time).
double curl_upload(const fs::path& ca_file, const std::string& url, const fs::path& file) {
    return run_curl({"curl", "-sS", "--fail", "--cacert", ca_file.string(), "-H", "Expect:", "-o", "/dev/null", "-T",
                     file.string(), url});
}

// Runs ours and curl's in turn `pairs` times; prints each pair and the median
// ratio of our throughput to curl's. `bound`, if given, is timed after each pair
// and printed as a ratio to curl's time as well.
void compare(const std::string& what, std::uint64_t size, int pairs, const std::function<double()>& ours,
             const std::function<double()>& theirs, const std::function<double()>& bound = {}) {
    auto rate = [&](double seconds) { return static_cast<double>(size) / (1 << 20) / seconds; };
    fmt::print("{} ({} MiB), load average {}\n", what, size >> 20, load_average());
    std::vector<double> ratios;
    for (int pair = 1; pair <= pairs; ++pair) {
        double our_seconds = ours();
        double curl_seconds = theirs();
        double ratio = curl_seconds / our_seconds;
        ratios.push_back(ratio);
        fmt::print("  pair {}: ours {:.3f} s ({:.0f} MiB/s), curl {:.3f} s ({:.0f} MiB/s), ratio {:.0f}%", pair,
                   our_seconds, rate(our_seconds), curl_seconds, rate(curl_seconds), 100 * ratio);
        if (bound) {
            double bound_seconds = bound();
            fmt::print("; SHA-256 alone at best {:.0f} MiB/s, {:.0f}% of curl", rate(bound_seconds),
                       100 * curl_seconds / bound_seconds);
        }
        fmt::print("\n");
    }
    std::ranges::sort(ratios);
    const std::size_t middle = ratios.size() / 2;
    double median = ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
    fmt::print("  median ratio (ours / curl): {:.0f}%, load average {}\n", 100 * median, load_average());
}

}  // namespace

// Everything the benchmark writes goes in one temporary folder, removed also
// when a run fails.
int run(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
    const int pairs = argc > 2 ? std::stoi(argv[2]) : 5;
    const std::uint64_t size = mib << 20;
    const std::uint64_t small = 16ull << 20;
    TempDir dir;

    // The uploads send a staged file; the downloads fetch that same file.
    fs::path staged_small;
    fs::path staged_large;
    FakeFilesProxy proxy(dir.path(), [&](const ProxyRequest& request) {
        if (request.method == "PUT") return FilesReply::bytes("", 200);
        FilesReply reply;
        reply.file = request.target == "/small.bin" ? staged_small : staged_large;
        reply.piece = 256 * 1024;
        return reply;
    });
    proxy.set_keep_bodies(false);
    transfers::TransferConfig config;
    config.extra_ca_file = proxy.ca_file();
    config.max_transfer_bytes = size;
    auto manager = transfers::TransferManager::create(dir / "transfers", config);
    boost::asio::io_context io;

    auto prepared_small = manager->prepare_upload("small.bin");
    auto prepared_large = manager->prepare_upload("large.bin");
    if (!prepared_small || !prepared_large) throw std::runtime_error("staging failed");
    staged_small = *prepared_small;
    staged_large = *prepared_large;
    fmt::print("writing {} MiB of test data...\n", mib);
    write_pattern_file(staged_large, size, 5);
    write_pattern_file(staged_small, small, 6);
    const std::string large_digest = file_sha256(staged_large);
    const std::string small_digest = file_sha256(staged_small);

    const long at_start = peak_rss_kib();
    int n = 0;
    download(*manager, io, ++n, proxy.url("/small.bin"), small, small_digest);
    upload(*manager, io, ++n, staged_small, proxy.url("/put/small.bin"), small, small_digest);
    const long after_small = peak_rss_kib();

    compare(
        "download, SHA-256 checked", size, pairs,
        [&] { return download(*manager, io, ++n, proxy.url("/large.bin"), size, large_digest); },
        [&] { return curl_download(proxy.ca_file(), proxy.url("/large.bin"), dir / "curl.bin"); },
        [&] { return hash_only(size); });
    compare(
        "upload, SHA-256 computed", size, pairs,
        [&] { return upload(*manager, io, ++n, staged_large, proxy.url("/put/large.bin"), size, large_digest); },
        [&] { return curl_upload(proxy.ca_file(), proxy.url("/put/large.bin"), staged_large); });
    const long after_large = peak_rss_kib();

    double bare = client_only(io, proxy.ca_file(), proxy.url("/large.bin"), size);
    fmt::print("HTTP client alone ({} MiB, body dropped): {:.3f} s, {:.0f} MiB/s\n", mib, bare,
               static_cast<double>(mib) / bare);
    fmt::print("peak resident memory: {} KiB at start, {} KiB after {} MiB each way, {} KiB after {} MiB each way\n",
               at_start, after_small, small >> 20, after_large, mib);
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        fmt::print(stderr, "transfer_bench: {}\n", error.what());
        return 1;
    }
}
