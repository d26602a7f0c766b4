#pragma once
// File transfers between the device and the service's files proxy.
//
// Downloads always land in the manager's inbox (one folder per transfer id) and
// uploads are only taken from its outbox (one staging folder per reserved path),
// so the service never names an arbitrary folder on the disk. Each transfer runs
// as a detached task and publishes a `TransferSnapshot` on a change channel of
// its own; callers find the channel by transfer id in the transfer table and
// long-poll it with `wait`. A finished transfer stays in the table for the keep
// time, then its id is unknown again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "util/web_url.hpp"

namespace drevon_connector_core::transfers {

using namespace std::chrono_literals;

// Largest file that may be downloaded or uploaded.
inline constexpr std::uint64_t MAX_TRANSFER_BYTES = 104'857'600;
// Largest piece an upload reads from its file at a time.
inline constexpr std::size_t CHUNK_SIZE = 65'536;
// A download publishes its progress when at least this much more has arrived.
inline constexpr std::uint64_t PROGRESS_STEP = 1'048'576;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct TransferConfig {
    // Resolving, TCP connect and TLS handshake together.
    runtime::Duration connect_timeout = 30s;
    // A transfer that receives or sends no byte for this long fails.
    runtime::Duration stall_limit = 120s;
    // How long a finished transfer stays in the transfer table.
    runtime::Duration keep_time = 600s;
    // Staging entries older than this are removed by `gc_stale`.
    std::chrono::seconds staging_max_age{86'400};
    // Wall clock for staging folder names and the staging clean-up; the system
    // clock when empty.
    WallClock clock;
    // An extra certificate authority trusted besides the system roots (tests).
    std::optional<std::filesystem::path> extra_ca_file;
    // Largest file a transfer may move.
    std::uint64_t max_transfer_bytes = MAX_TRANSFER_BYTES;
    // Test seam: runs on the blocking pool between the checks of a staged file
    // and its opening, with the checked path.
    std::function<void(const std::filesystem::path&)> before_upload_open;

    std::chrono::system_clock::time_point now() const { return clock ? clock() : std::chrono::system_clock::now(); }
};

enum class TransferState : std::uint8_t { in_progress = 0, complete = 1, failed = 2 };
// "in_progress", "complete", "failed".
std::string_view state_name(TransferState state);

struct TransferSnapshot {
    std::optional<std::uint64_t> size;   // a finished upload: bytes sent
    std::optional<std::string> path;     // a finished download: the file
    std::optional<std::string> sha256;   // a finished upload: digest of the bytes sent
    std::optional<std::string> error;    // a failed transfer: the message
    std::uint64_t bytes = 0;             // bytes moved so far
    TransferState state = TransferState::in_progress;
    friend bool operator==(const TransferSnapshot&, const TransferSnapshot&) = default;
};

// The arguments of a download (the files connector's `download_file` record).
struct DownloadArgs {
    std::string transfer_id;
    std::string url;
    std::string filename;
    std::string sha256;
    std::uint64_t size = 0;
};

// The arguments of an upload (the files connector's `upload_file` record).
struct UploadArgs {
    std::string transfer_id;
    std::string path;
    std::string url;
    std::uint64_t max_bytes = 0;
};

class TransferManager {
public:
    // Cleans and creates the inbox and outbox under `base_folder`. Never fails:
    // a folder that cannot be created is left missing (transfers then fail with
    // their own messages).
    static std::shared_ptr<TransferManager> create(std::filesystem::path base_folder, TransferConfig config = {});

    // Stores the host of the files proxy (lower case), or none when the URL is
    // absent, does not parse or has no host; without a host every https URL is
    // accepted. Transfers already started keep the host they started with.
    void set_allowed_files_host(std::optional<std::string> files_proxy_url);
    std::optional<std::string> allowed_files_host() const;

    // Reserves outbox/<staging folder>/<cleaned name>; creates the folder, not
    // the file. Error: "create staging dir: {}".
    std::expected<std::filesystem::path, std::string> prepare_upload(std::string_view name);

    // Registers the transfer id and starts the transfer as a detached task on
    // `executor`, which must run one handler at a time (the engine's reactor);
    // an id already in the table starts nothing. Failures of the
    // transfer show in its snapshot. The id becomes a folder name, so an id not
    // of the 8-4-4-4-12 hexadecimal form is refused ("invalid transferId") and
    // nothing is registered.
    std::expected<void, std::string> start_download(runtime::Executor executor, DownloadArgs args);
    std::expected<void, std::string> start_upload(runtime::Executor executor, UploadArgs args);

    // None only when the id is not in the table. Otherwise the snapshot as soon as
    // the transfer is complete or failed, or the current one when `limit` passed.
    runtime::Task<std::optional<TransferSnapshot>> wait(std::string transfer_id, runtime::Duration limit);

    // A receiving end of the transfer's snapshot channel; none when the id is
    // not in the table.
    std::optional<runtime::WatchReceiver<TransferSnapshot>> watch(std::string_view transfer_id) const;

    const std::filesystem::path& inbox() const { return inbox_; }
    const std::filesystem::path& outbox() const { return outbox_; }
    const TransferConfig& config() const { return config_; }

    struct Table;

private:
    TransferManager(std::filesystem::path base_folder, TransferConfig config);
    bool register_transfer(const std::string& id, runtime::WatchSender<TransferSnapshot>& sender);

    TransferConfig config_;
    std::filesystem::path inbox_;
    std::filesystem::path outbox_;
    net::HttpClient client_;
    std::shared_ptr<Table> table_;
    mutable std::shared_mutex host_mutex_;
    std::optional<std::string> allowed_files_host_;
    std::atomic<std::uint64_t> staging_seq_{0};
};

// Makes a file name safe for a staging folder; never empty.
std::string sanitize_upload_name(std::string_view name);

// Parses and checks a transfer URL: https only and, with an allowed host, that
// host (letter case and port aside). Errors: "invalid transfer URL",
// "transfer URL must use https", "transfer URL host is not the files-proxy".
std::expected<util::WebUrl, std::string> validate_transfer_url(std::string_view url,
                                                               const std::optional<std::string>& allowed_host);

// Five dash-separated groups of 8, 4, 4, 4 and 12 ASCII hexadecimal digits.
bool is_valid_transfer_id(std::string_view id);

// Removes every entry of `folder` last changed more than the configured age ago
// (exactly that age stays), with everything in it. Blocking; ignores every error.
void gc_stale(const std::filesystem::path& folder, const TransferConfig& config = {});

// Each byte as two lower-case hexadecimal digits.
std::string hex_lower(std::span<const unsigned char> bytes);

// The body source of an upload: reads the open file up to CHUNK_SIZE bytes at a
// time on the blocking pool, up to a mebibyte ahead of the piece being sent,
// feeds what it read to the shared SHA-256 state there and counts what it hands
// on; fails with "file grew past its declared size" when the file holds more
// than `declared_size`. Owns `fd` (closed when the body and its last read are gone).
struct HashState;
net::StreamBody hashing_file_stream(int fd, std::uint64_t declared_size, std::shared_ptr<HashState> hash,
                                    std::shared_ptr<std::atomic<std::uint64_t>> produced);

// A SHA-256 state shared between an upload and its body stream.
struct HashState {
    HashState();
    ~HashState();
    HashState(const HashState&) = delete;
    HashState& operator=(const HashState&) = delete;
    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits of the digest so far.
    std::string hex_digest();

private:
    std::mutex mutex_;
    void* context_;
};

}  // namespace drevon_connector_core::transfers
