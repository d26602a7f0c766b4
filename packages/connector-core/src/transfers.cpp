#include "transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "runtime/blocking.hpp"
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::transfers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using runtime::Clock;
using runtime::Duration;
using runtime::Task;

namespace {

constexpr std::string_view TARGET = "drevon_connector_core::transfers";

std::string errno_text(int error) { return std::system_category().message(error); }

std::string path_text(const fs::path& path) { return util::decode_utf8_lossy(path.native()); }

// "120 s", or "250 ms" for limits that are not whole seconds.
std::string describe(Duration limit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

// Whether `path` is `root` or lies below it, comparing whole components.
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

TransferSnapshot failed_snapshot(std::string message) {
    TransferSnapshot snapshot;
    snapshot.state = TransferState::failed;
    snapshot.error = std::move(message);
    return snapshot;
}

}  // namespace

std::string_view state_name(TransferState state) {
    switch (state) {
        case TransferState::in_progress: return "in_progress";
        case TransferState::complete: return "complete";
        case TransferState::failed: return "failed";
    }
    return "in_progress";
}

// ---------------------------------------------------------------------------
// Helpers

std::string sanitize_upload_name(std::string_view name) {
    std::string text = util::decode_utf8_lossy(name);
    std::string replaced;
    replaced.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == '<' || c == '>')
            replaced += '_';
        else
            replaced += c;
    }
    std::string cleaned;
    cleaned.reserve(replaced.size());
    for (std::size_t i = 0; i < replaced.size();) {
        if (replaced.compare(i, 2, "..") == 0) {
            cleaned += '_';
            i += 2;
        } else {
            cleaned += replaced[i++];
        }
    }
    std::string trimmed(util::trim_unicode(cleaned));
    // "." would name the staging folder itself.
    if (trimmed.empty() || trimmed == ".") return "file";
    return trimmed;
}

std::expected<util::WebUrl, std::string> validate_transfer_url(std::string_view url,
                                                               const std::optional<std::string>& allowed_host) {
    auto parsed = util::parse_web_url(url);
    if (!parsed) return std::unexpected(std::string("invalid transfer URL"));
    if (parsed->scheme != "https") return std::unexpected(std::string("transfer URL must use https"));
    if (allowed_host && !util::iequals_ascii(parsed->host, *allowed_host))
        return std::unexpected(std::string("transfer URL host is not the files-proxy"));
    return std::move(*parsed);
}

bool is_valid_transfer_id(std::string_view id) {
    static constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
    std::size_t group = 0;
    std::size_t length = 0;
    for (char c : id) {
        if (c == '-') {
            if (group >= lengths.size() || length != lengths[group]) return false;
            ++group;
            length = 0;
            continue;
        }
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        ++length;
    }
    return group == lengths.size() - 1 && length == lengths.back();
}

void gc_stale(const fs::path& folder, const TransferConfig& config) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return;
    const auto now = config.now();
    const auto max_age = std::chrono::duration_cast<std::chrono::system_clock::duration>(config.staging_max_age);
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        const fs::path entry = it->path();
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0) continue;
        auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (changed > now) continue;
        if (now - changed > max_age) {
            std::error_code ignored;
            fs::remove_all(entry, ignored);
        }
    }
}

std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

HashState::HashState() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

HashState::~HashState() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void HashState::update(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string HashState::hex_digest() {
    std::lock_guard lock(mutex_);
    // Finalises a copy, so the state can go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(context_));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy, digest.data(), &length);
    EVP_MD_CTX_free(copy);
    return hex_lower(std::span(digest.data(), length));
}

namespace {

// The open file of an upload and the digest of what was read from it, shared
// by the reads on the blocking pool.
struct UploadFile {
    explicit UploadFile(int descriptor) : file(descriptor) {}
    util::UniqueFd file;
    std::shared_ptr<HashState> hash;
};

// A reusable buffer of a transfer's bytes and how much of it is filled.
struct Batch {
    explicit Batch(std::size_t capacity) : bytes(new char[capacity]), capacity(capacity) {}
    std::unique_ptr<char[]> bytes;  // left uninitialised: only filled bytes are read
    std::size_t capacity = 0;
    std::size_t size = 0;
    // Steps (a download's hashing and writing) still to be done with the filled bytes.
    std::atomic<int> steps_left{0};

    std::span<char> free_space() { return std::span(bytes.get() + size, capacity - size); }
};

// A batch back from its steps, with the error text if one failed.
struct DoneBatch {
    std::shared_ptr<Batch> batch;
    std::optional<std::string> error;
};

// One step every batch goes through in order (a download's hashing or writing
// to the part file, an upload's reading and hashing), on the blocking pool. A
// single job at a time takes the queued batches one after another while there
// are any, so the step goes from batch to batch with no trip through the reactor
// and no new job in between: on a busy machine each such trip left the step idle
// for a millisecond or more. The job ends when the queue is empty, so no pool
// thread waits for the network.
class BatchStep : public std::enable_shared_from_this<BatchStep> {
public:
    // `work` does the step for one batch and answers an error text; `done` is
    // told of each batch after it, on the pool's thread.
    using Work = std::function<std::optional<std::string>(Batch&)>;
    using Done = std::function<void(std::shared_ptr<Batch>, std::optional<std::string>)>;

    BatchStep(Work work, Done done) : work_(std::move(work)), done_(std::move(done)) {}

    void queue(std::shared_ptr<Batch> batch) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        queued_.push_back(std::move(batch));
        if (running_) return;
        running_ = true;
        asio::post(runtime::blocking_pool(), [self = shared_from_this()] { self->drain(); });
    }

    // No batch is started after this; the one in hand is finished.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        queued_.clear();
    }

private:
    void drain() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::lock_guard lock(mutex_);
                if (queued_.empty() || stopped_) {
                    running_ = false;
                    return;
                }
                batch = std::move(queued_.front());
                queued_.pop_front();
            }
            std::optional<std::string> error;
            try {
                error = work_(*batch);
            } catch (const std::exception& thrown) {
                error = thrown.what();
            }
            // A failed step leaves the later batches undone, so the file never
            // gets a gap.
            if (error) stop();
            done_(std::move(batch), std::move(error));
        }
    }

    const Work work_;
    const Done done_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Batch>> queued_;
    bool running_ = false;
    bool stopped_ = false;
};

}  // namespace

net::StreamBody hashing_file_stream(int fd, std::uint64_t declared_size, std::shared_ptr<HashState> hash,
                                    std::shared_ptr<std::atomic<std::uint64_t>> produced) {
    // A few pieces circulate: while the client sends one, the pieces after it
    // are read and hashed in order by one job on the blocking pool, so the
    // sender finds the next piece ready instead of waiting for a read each time.
    // One more piece joins with each one sent, up to PIECES: a small file never
    // gets more pieces than it fills, and reads stay close behind the sender at
    // the start.
    static constexpr std::size_t PIECES = 16;
    struct Source {
        std::uint64_t declared = 0;
        std::shared_ptr<std::atomic<std::uint64_t>> produced;
        std::shared_ptr<BatchStep> reading;
        std::optional<runtime::QueueReceiver<DoneBatch>> read;
        std::shared_ptr<Batch> sending;  // the piece the client has in hand
        std::size_t made = 0;

        // The read in hand holds the file and its piece itself, so a cancelled
        // upload never leaves it reading into freed memory.
        ~Source() {
            if (reading) reading->stop();
        }
    };
    auto upload = std::make_shared<UploadFile>(fd);
    upload->hash = std::move(hash);
    auto read_piece = [upload](Batch& piece) -> std::optional<std::string> {
        for (;;) {
            ssize_t got = ::read(upload->file.get(), piece.bytes.get(), piece.capacity);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno_text(errno);
            piece.size = static_cast<std::size_t>(got);
            upload->hash->update(std::string_view(piece.bytes.get(), piece.size));
            return std::nullopt;
        }
    };
    auto [sender, receiver] = runtime::unbounded_queue<DoneBatch>();
    auto back = std::make_shared<runtime::QueueSender<DoneBatch>>(std::move(sender));
    auto done = [back](std::shared_ptr<Batch> piece, std::optional<std::string> error) {
        back->send(DoneBatch{std::move(piece), std::move(error)});
    };
    auto source = std::make_shared<Source>();
    source->declared = declared_size;
    source->produced = std::move(produced);
    source->reading = std::make_shared<BatchStep>(std::move(read_piece), std::move(done));
    source->read.emplace(std::move(receiver));

    net::StreamBody body;
    body.length = declared_size;
    body.next = [source]() -> Task<std::expected<std::string_view, std::string>> {
        // The client asks for the next piece only once this one is written.
        if (source->sending) source->reading->queue(std::move(source->sending));
        if (source->made < PIECES) {
            ++source->made;
            source->reading->queue(std::make_shared<Batch>(CHUNK_SIZE));
        }
        auto read = co_await source->read->recv();
        if (!read) co_return std::unexpected(std::string("the read was interrupted"));
        if (read->error) co_return std::unexpected(std::move(*read->error));
        const std::size_t size = read->batch->size;
        if (size == 0) co_return std::string_view{};
        std::uint64_t before = source->produced->load();
        if (before + size > source->declared)
            co_return std::unexpected(std::string("file grew past its declared size"));
        source->produced->store(before + size);
        source->sending = std::move(read->batch);
        co_return std::string_view(source->sending->bytes.get(), size);
    };
    return body;
}

// ---------------------------------------------------------------------------
// The transfer table and the tasks

struct TransferManager::Table {
    std::mutex mutex;
    std::map<std::string, runtime::WatchReceiver<TransferSnapshot>> entries;
};

namespace {

// What a transfer task is given when it starts.
struct TaskContext {
    net::HttpClient client;
    fs::path folder;  // the inbox (download) or the outbox (upload)
    std::optional<std::string> allowed_host;
    std::shared_ptr<TransferManager::Table> table;
    runtime::WatchSender<TransferSnapshot> sender;
    Duration stall_limit;
    Duration keep_time;
    std::uint64_t max_bytes;
    std::function<void(const fs::path&)> before_open;
    // Bytes moved so far; the stall watchdog watches it change.
    std::shared_ptr<std::atomic<std::uint64_t>> moved = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Ends when `moved` has not changed for `limit`. Checks a few times per limit,
// so a stall is noticed between `limit` and 9/8 of it.
Task<void> stall_watch(std::shared_ptr<std::atomic<std::uint64_t>> moved, Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const Duration period = std::max<Duration>(limit / 8, std::chrono::milliseconds(1));
    std::uint64_t seen = moved->load();
    auto quiet_since = Clock::now();
    for (;;) {
        timer.expires_after(period);
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) runtime::throw_aborted();
        std::uint64_t now_moved = moved->load();
        if (now_moved != seen) {
            seen = now_moved;
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since >= limit) {
            co_return;
        }
    }
}

// Runs the transfer's steps against the stall watchdog; a stall cancels the
// steps (what they hold is released as they unwind) and becomes the message.
template <class T>
Task<std::expected<T, std::string>> guard_stall(Task<std::expected<T, std::string>> steps,
                                                std::shared_ptr<std::atomic<std::uint64_t>> moved, Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    // Built apart from the co_await: g++ 12 destroys such temporaries twice.
    auto watch = stall_watch(std::move(moved), limit);
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(steps), asio::deferred),
                                                        asio::co_spawn(executor, std::move(watch), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, steps_error, value, watch_error] = co_await std::move(race);
    (void)watch_error;
    if (order[0] != 0)
        co_return std::unexpected(fmt::format("transfer stalled: nothing sent or received for {}", describe(limit)));
    if (steps_error) std::rethrow_exception(steps_error);
    co_return std::move(value);
}

// Keeps the finished transfer visible for the keep time, then forgets it.
Task<void> finish(std::shared_ptr<TaskContext> context, std::string id) {
    co_await runtime::sleep_for(context->keep_time);
    std::lock_guard lock(context->table->mutex);
    context->table->entries.erase(id);
}

// The part file of a download with its digest.
struct PartFile {
    util::UniqueFd file;
    HashState hash;
};

// Appends `batch` to the part file; blocking. The error text, if any.
std::optional<std::string> append_batch(PartFile& part, const Batch& batch) {
    std::size_t done = 0;
    while (done < batch.size) {
        ssize_t wrote = ::write(part.file.get(), batch.bytes.get() + done, batch.size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return errno_text(errno);
        done += static_cast<std::size_t>(wrote);
    }
    return std::nullopt;
}

// The download's batches on their way to the disk. The network reader fills one
// buffer while the batches before it are hashed and written, the hashing and the
// writing side by side, each in order; a buffer comes back once both are done
// with it. A few buffers circulate, so memory stays the same whatever the
// file's size.
class BatchWriter {
public:
    static constexpr std::size_t BATCH = 1 << 20;
    static constexpr std::size_t BUFFERS = 4;

    BatchWriter(const std::shared_ptr<PartFile>& part, std::uint64_t expected)
        : capacity_(static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 1, BATCH))) {
        auto [sender, receiver] = runtime::unbounded_queue<DoneBatch>();
        returned_.emplace(std::move(receiver));
        // Shared by both steps' jobs, so it is sent to from the pool's threads.
        auto back = std::make_shared<runtime::QueueSender<DoneBatch>>(std::move(sender));
        auto done = [back](std::shared_ptr<Batch> batch, std::optional<std::string> error) {
            if (error || batch->steps_left.fetch_sub(1) == 1) back->send(DoneBatch{std::move(batch), std::move(error)});
        };
        auto hash = [part](Batch& batch) -> std::optional<std::string> {
            part->hash.update(std::string_view(batch.bytes.get(), batch.size));
            return std::nullopt;
        };
        auto write = [part](Batch& batch) { return append_batch(*part, batch); };
        hashing_ = std::make_shared<BatchStep>(std::move(hash), done);
        writing_ = std::make_shared<BatchStep>(std::move(write), done);
    }
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;
    // Batches still queued when the download ends early are not written; the
    // steps' jobs hold what they work on, so one still running is harmless.
    ~BatchWriter() {
        hashing_->stop();
        writing_->stop();
    }

    // An empty buffer: a new one while fewer than BUFFERS exist, else the next
    // one back from its steps. Error: why a batch was not hashed or written.
    Task<std::expected<std::shared_ptr<Batch>, std::string>> empty_batch() {
        if (made_ < BUFFERS) {
            ++made_;
            co_return std::make_shared<Batch>(capacity_);
        }
        auto back = co_await next_back();
        if (!back) co_return std::unexpected(std::move(back.error()));
        (*back)->size = 0;
        co_return std::move(*back);
    }

    // Queues a filled batch behind those before it.
    void write(std::shared_ptr<Batch> batch) {
        batch->steps_left.store(2);
        ++out_;
        hashing_->queue(batch);
        writing_->queue(std::move(batch));
    }

    // Waits until every queued batch is hashed and written; the first error, if any.
    Task<std::optional<std::string>> settle() {
        while (out_ > 0) {
            auto back = co_await next_back();
            if (!back) co_return std::move(back.error());
        }
        co_return std::nullopt;
    }

private:
    Task<std::expected<std::shared_ptr<Batch>, std::string>> next_back() {
        auto back = co_await returned_->recv();
        if (!back) co_return std::unexpected(std::string("the write was interrupted"));
        if (back->error) co_return std::unexpected(std::move(*back->error));
        --out_;
        co_return std::move(back->batch);
    }

    std::size_t capacity_;
    std::size_t made_ = 0;
    std::size_t out_ = 0;  // batches queued and not yet back
    std::shared_ptr<BatchStep> hashing_;
    std::shared_ptr<BatchStep> writing_;
    std::optional<runtime::QueueReceiver<DoneBatch>> returned_;
};

Task<std::expected<std::string, std::string>> download_inner(std::shared_ptr<TaskContext> context, DownloadArgs args) {
    if (args.size > context->max_bytes)
        co_return std::unexpected(
            fmt::format("declared size {} exceeds the {} byte limit", args.size, context->max_bytes));
    auto url = validate_transfer_url(args.url, context->allowed_host);
    if (!url) co_return std::unexpected(std::move(url.error()));
    log::info(TARGET, "[files] download {} from {}", args.transfer_id, url->host.empty() ? "?" : url->host);

    const std::string name = sanitize_upload_name(args.filename);
    const fs::path folder = context->folder / args.transfer_id;
    const fs::path part_path = folder / (name + ".part");
    const fs::path final_path = folder / name;

    auto make_folder = [folder]() -> std::optional<std::string> {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return error.message();
        return std::nullopt;
    };
    auto made = co_await runtime::spawn_blocking(std::move(make_folder));
    if (made) co_return std::unexpected(fmt::format("create staging dir: {}", *made));

    net::HttpRequest request;
    request.method = "GET";
    request.url = url->serialize();
    auto sending = context->client.send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(fmt::format("request failed: {}", response.error().text()));
    context->moved->fetch_add(1);
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected(
            fmt::format("download returned HTTP {}", net::status_line_text(response->status())));

    auto open_part = [part_path]() -> std::expected<int, std::string> {
        int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(errno_text(errno));
        return fd;
    };
    auto opened = co_await runtime::spawn_blocking(std::move(open_part));
    if (!opened) co_return std::unexpected(fmt::format("create part file: {}", opened.error()));
    auto part = std::make_shared<PartFile>();
    part->file = util::UniqueFd(*opened);

    BatchWriter writer(part, args.size);
    std::uint64_t received = 0;
    std::uint64_t published = 0;
    bool ended = false;
    while (!ended) {
        auto empty = co_await writer.empty_batch();
        if (!empty) co_return std::unexpected(fmt::format("write chunk: {}", empty.error()));
        std::shared_ptr<Batch> batch = std::move(*empty);
        while (batch->size < batch->capacity) {
            auto read = co_await response->read_some_into(batch->free_space());
            if (!read) co_return std::unexpected(fmt::format("read body: {}", read.error().text()));
            if (*read == 0) {
                ended = true;
                break;
            }
            if (*read > args.size - received)
                co_return std::unexpected(fmt::format("stream exceeded the declared size {}", args.size));
            received += *read;
            batch->size += *read;
            context->moved->store(received + 1);
            if (received - published >= PROGRESS_STEP) {
                published = received;
                TransferSnapshot progress;
                progress.bytes = received;
                context->sender.send(progress);
            }
        }
        if (batch->size > 0) writer.write(std::move(batch));
    }
    auto settled = co_await writer.settle();
    if (settled) co_return std::unexpected(fmt::format("write chunk: {}", *settled));
    auto close_part = [part]() -> std::optional<std::string> {
        int fd = part->file.release();
        if (::close(fd) != 0) return errno_text(errno);
        return std::nullopt;
    };
    auto closed = co_await runtime::spawn_blocking(std::move(close_part));
    if (closed) co_return std::unexpected(fmt::format("flush: {}", *closed));

    if (received != args.size)
        co_return std::unexpected(fmt::format("size mismatch: got {}, expected {}", received, args.size));
    if (!util::iequals_ascii(part->hash.hex_digest(), args.sha256)) co_return std::unexpected(std::string("sha256 mismatch"));

    auto finalize = [part_path, final_path]() -> std::optional<std::string> {
        std::error_code error;
        fs::rename(part_path, final_path, error);
        if (error) return error.message();
        return std::nullopt;
    };
    auto moved = co_await runtime::spawn_blocking(std::move(finalize));
    if (moved) co_return std::unexpected(fmt::format("finalize file: {}", *moved));
    co_return path_text(final_path);
}

Task<void> run_download(std::shared_ptr<TaskContext> context, DownloadArgs args) {
    const std::string id = args.transfer_id;
    const fs::path folder = context->folder / id;
    const std::uint64_t declared = args.size;
    auto steps = download_inner(context, std::move(args));
    auto guarded = guard_stall(std::move(steps), context->moved, context->stall_limit);
    auto outcome = co_await std::move(guarded);
    if (outcome) {
        TransferSnapshot done;
        done.state = TransferState::complete;
        done.path = std::move(*outcome);
        done.bytes = declared;
        context->sender.send(std::move(done));
    } else {
        log::warn(TARGET, "[files] download {} failed: {}", id, outcome.error());
        auto remove = [folder] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        };
        co_await runtime::spawn_blocking(std::move(remove));
        context->sender.send(failed_snapshot(std::move(outcome.error())));
    }
    co_await finish(context, id);
}

struct UploadDone {
    std::uint64_t sent = 0;
    std::string sha256;
};

struct CheckedFile {
    int fd = -1;
    std::uint64_t size = 0;
};

// Resolves and checks the staged file, then opens it without following a link
// and checks on the open file that it is the one that was checked, so a file
// swapped in between cannot be sent in its place.
std::expected<CheckedFile, std::string> open_staged_file(const fs::path& path, const fs::path& outbox,
                                                         std::uint64_t max_bytes, std::uint64_t limit,
                                                         const std::function<void(const fs::path&)>& before_open) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::unexpected(fmt::format("resolve path: {}", error.message()));
    fs::path root = fs::canonical(outbox, error);
    if (error) return std::unexpected(fmt::format("resolve staging root: {}", error.message()));
    if (!within(resolved, root)) return std::unexpected(std::string("upload path escapes the staging directory"));
    struct stat checked {};
    if (::stat(resolved.c_str(), &checked) != 0) return std::unexpected(fmt::format("stat file: {}", errno_text(errno)));
    if (!S_ISREG(checked.st_mode)) return std::unexpected(std::string("upload path is not a file"));
    auto size = static_cast<std::uint64_t>(checked.st_size);
    if (size > limit || size > max_bytes)
        return std::unexpected(fmt::format("file size {} exceeds the transfer limit", size));
    if (before_open) before_open(resolved);

    util::UniqueFd file(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::unexpected(fmt::format("open file: {}", errno_text(errno)));
    const auto replaced = std::unexpected(std::string("open file: the staged file changed while it was checked"));
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return std::unexpected(fmt::format("open file: {}", errno_text(errno)));
    if (!S_ISREG(opened.st_mode) || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
        return replaced;
    // Where the open file really is: a folder on the way swapped for a link would
    // show here.
    fs::path really = fs::read_symlink(fmt::format("/proc/self/fd/{}", file.get()), error);
    if (error) return std::unexpected(fmt::format("open file: {}", error.message()));
    if (!within(really, root) || really == root) return replaced;
    return CheckedFile{file.release(), size};
}

Task<std::expected<UploadDone, std::string>> upload_inner(std::shared_ptr<TaskContext> context, UploadArgs args) {
    auto url = validate_transfer_url(args.url, context->allowed_host);
    if (!url) co_return std::unexpected(std::move(url.error()));
    log::info(TARGET, "[files] upload {} to {}", args.transfer_id, url->host.empty() ? "?" : url->host);

    auto check = [path = fs::path(args.path), context, max = args.max_bytes] {
        return open_staged_file(path, context->folder, max, context->max_bytes, context->before_open);
    };
    auto checked = co_await runtime::spawn_blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));

    auto hash = std::make_shared<HashState>();
    net::HttpRequest request;
    request.method = "PUT";
    request.url = url->serialize();
    request.body = hashing_file_stream(checked->fd, checked->size, hash, context->moved);
    auto sending = context->client.send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(fmt::format("upload request failed: {}", response.error().text()));
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected(fmt::format("upload returned HTTP {}", net::status_line_text(response->status())));
    co_return UploadDone{context->moved->load(), hash->hex_digest()};
}

Task<void> run_upload(std::shared_ptr<TaskContext> context, UploadArgs args) {
    const std::string id = args.transfer_id;
    auto steps = upload_inner(context, std::move(args));
    auto guarded = guard_stall(std::move(steps), context->moved, context->stall_limit);
    auto outcome = co_await std::move(guarded);
    if (outcome) {
        TransferSnapshot done;
        done.state = TransferState::complete;
        done.size = outcome->sent;
        done.bytes = outcome->sent;
        done.sha256 = std::move(outcome->sha256);
        context->sender.send(std::move(done));
    } else {
        log::warn(TARGET, "[files] upload {} failed: {}", id, outcome.error());
        context->sender.send(failed_snapshot(std::move(outcome.error())));
    }
    co_await finish(context, id);
}

// Starts a transfer task with no handle. It runs on the executor as it is, not
// on a strand of its own: the engine's executor runs one handler at a time, the
// task shares only atomics and locked state with others, and a strand's extra
// dispatch on every completion costs about a third of a download's throughput.
void spawn_transfer(runtime::Executor executor, Task<void> task) {
    asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr error) {
        if (error) runtime::detail::report_task_exception(error);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// The manager

TransferManager::TransferManager(fs::path base_folder, TransferConfig config)
    : config_(std::move(config)),
      inbox_(base_folder / "inbox"),
      outbox_(base_folder / "outbox"),
      table_(std::make_shared<Table>()) {
    gc_stale(inbox_, config_);
    gc_stale(outbox_, config_);
    std::error_code ignored;
    fs::create_directories(inbox_, ignored);
    fs::create_directories(outbox_, ignored);
    net::HttpClientOptions options;
    options.connect_timeout = config_.connect_timeout;
    options.extra_ca_file = config_.extra_ca_file;
    auto client = net::HttpClient::create(std::move(options));
    if (client) client_ = std::move(*client);
}

std::shared_ptr<TransferManager> TransferManager::create(fs::path base_folder, TransferConfig config) {
    return std::shared_ptr<TransferManager>(new TransferManager(std::move(base_folder), std::move(config)));
}

void TransferManager::set_allowed_files_host(std::optional<std::string> files_proxy_url) {
    std::optional<std::string> host;
    if (files_proxy_url) {
        auto parsed = util::parse_web_url(*files_proxy_url);
        if (parsed && !parsed->host.empty()) host = util::ascii_lower(parsed->host);
    }
    std::unique_lock lock(host_mutex_);
    allowed_files_host_ = std::move(host);
}

std::optional<std::string> TransferManager::allowed_files_host() const {
    std::shared_lock lock(host_mutex_);
    return allowed_files_host_;
}

std::expected<fs::path, std::string> TransferManager::prepare_upload(std::string_view name) {
    const std::string cleaned = sanitize_upload_name(name);
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.now().time_since_epoch()).count();
    auto nanos = since_epoch < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(since_epoch);
    std::uint64_t seq = staging_seq_.fetch_add(1);
    fs::path folder = outbox_ / fmt::format("{:x}-{:x}", nanos, seq);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("create staging dir: {}", error.message()));
    return folder / cleaned;
}

bool TransferManager::register_transfer(const std::string& id, runtime::WatchSender<TransferSnapshot>& sender) {
    std::lock_guard lock(table_->mutex);
    if (table_->entries.contains(id)) return false;
    table_->entries.emplace(id, sender.subscribe());
    return true;
}

std::expected<void, std::string> TransferManager::start_download(runtime::Executor executor, DownloadArgs args) {
    if (!is_valid_transfer_id(args.transfer_id)) return std::unexpected(std::string("invalid transferId"));
    runtime::WatchSender<TransferSnapshot> sender{TransferSnapshot{}};
    if (!register_transfer(args.transfer_id, sender)) return {};
    auto context = std::make_shared<TaskContext>(
        TaskContext{client_, inbox_, allowed_files_host(), table_, std::move(sender), config_.stall_limit,
                    config_.keep_time, config_.max_transfer_bytes, config_.before_upload_open});
    spawn_transfer(std::move(executor), run_download(std::move(context), std::move(args)));
    return {};
}

std::expected<void, std::string> TransferManager::start_upload(runtime::Executor executor, UploadArgs args) {
    if (!is_valid_transfer_id(args.transfer_id)) return std::unexpected(std::string("invalid transferId"));
    runtime::WatchSender<TransferSnapshot> sender{TransferSnapshot{}};
    if (!register_transfer(args.transfer_id, sender)) return {};
    auto context = std::make_shared<TaskContext>(
        TaskContext{client_, outbox_, allowed_files_host(), table_, std::move(sender), config_.stall_limit,
                    config_.keep_time, config_.max_transfer_bytes, config_.before_upload_open});
    spawn_transfer(std::move(executor), run_upload(std::move(context), std::move(args)));
    return {};
}

std::optional<runtime::WatchReceiver<TransferSnapshot>> TransferManager::watch(std::string_view transfer_id) const {
    std::lock_guard lock(table_->mutex);
    auto it = table_->entries.find(std::string(transfer_id));
    if (it == table_->entries.end()) return std::nullopt;
    return it->second;
}

Task<std::optional<TransferSnapshot>> TransferManager::wait(std::string transfer_id, Duration limit) {
    std::optional<runtime::WatchReceiver<TransferSnapshot>> receiver;
    {
        std::lock_guard lock(table_->mutex);
        auto it = table_->entries.find(transfer_id);
        if (it == table_->entries.end()) co_return std::nullopt;
        receiver.emplace(it->second);
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        TransferSnapshot snapshot = receiver->borrow_and_mark_seen();
        if (snapshot.state != TransferState::in_progress) co_return snapshot;
        auto remaining = deadline - Clock::now();
        if (remaining <= Duration::zero()) co_return snapshot;
        auto change = receiver->changed();
        auto changed = co_await runtime::timeout(remaining, std::move(change));
        if (!changed || !*changed) co_return receiver->borrow();
    }
}

}  // namespace drevon_connector_core::transfers
