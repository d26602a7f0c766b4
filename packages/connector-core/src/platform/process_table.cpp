#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "runtime/blocking.hpp"
#include "util/unique_fd.hpp"

namespace drevon_connector_core::platform {

using util::ErrorChain;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view DELETED_MARK = " (deleted)";

std::optional<int> parse_pid(std::string_view name) {
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    int pid = 0;
    for (char digit : name) pid = pid * 10 + (digit - '0');
    return pid;
}

std::optional<std::string> read_link(int root, const std::string& path) {
    std::string target(512, '\0');
    for (;;) {
        const auto length = ::readlinkat(root, path.c_str(), target.data(), target.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);  // may have been cut: read it again with more room
    }
}

// argv[0]: the command line up to its first NUL.
std::optional<std::string> first_argument(int root, const std::string& path) {
    const int fd = ::openat(root, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[1024];
    for (;;) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        const std::string_view part(chunk, static_cast<std::size_t>(got));
        const auto end = part.find('\0');
        text.append(part.substr(0, end));
        if (end != std::string_view::npos) break;
    }
    ::close(fd);
    if (text.empty()) return std::nullopt;  // kernel thread or zombie
    return text;
}

// What names the process: its exe link, or argv[0] when the link cannot be
// read (another user's process, without the rights to it).
std::optional<fs::path> executable_of(int root, const std::string& pid_name) {
    if (auto target = read_link(root, pid_name + "/exe"); target && !target->empty()) {
        // A running program whose file was replaced or removed since it started.
        if (target->ends_with(DELETED_MARK)) target->resize(target->size() - DELETED_MARK.size());
        return fs::path(std::move(*target));
    }
    auto argv0 = first_argument(root, pid_name + "/cmdline");
    if (!argv0) return std::nullopt;
    return fs::path(std::move(*argv0));
}

}  // namespace

std::expected<ProcessSnapshot, ErrorChain> walk_processes(const fs::path& proc_root, ProcessScope scope) {
    const auto listing_failed = [&] {
        return std::unexpected(ErrorChain(std::strerror(errno)).context(fmt::format("listing {}", proc_root.string())));
    };
    // opendir's own descriptor serves the lookups too; closed however the walk ends.
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    const std::unique_ptr<DIR, Closer> listing(::opendir(proc_root.c_str()));
    if (!listing) return listing_failed();
    const int folder_fd = ::dirfd(listing.get());
    ProcessSnapshot snapshot;
    snapshot.taken_at = runtime::Clock::now();
    snapshot.me = ::geteuid();
    snapshot.every_user = scope == ProcessScope::every_user;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        const std::string_view name(entry->d_name);
        const auto pid = parse_pid(name);
        if (!pid) continue;
        // Processes come and go during the walk: whatever cannot be read is skipped.
        struct stat status{};
        if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
        ListedProcess process{*pid, status.st_uid, std::nullopt};
        if (snapshot.every_user || process.owner == snapshot.me) process.executable = executable_of(folder_fd, entry->d_name);
        snapshot.processes.push_back(std::move(process));
    }
    std::sort(snapshot.processes.begin(), snapshot.processes.end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return snapshot;
}

void look_up_every_user(const fs::path& proc_root, ProcessSnapshot& snapshot) {
    if (snapshot.every_user) return;
    snapshot.every_user = true;
    const util::UniqueFd folder(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;  // as if every other process had ended meanwhile
    for (auto& process : snapshot.processes) {
        if (process.owner == snapshot.me) continue;  // looked up by the walk
        process.executable = executable_of(folder.get(), std::to_string(process.pid));
    }
}

std::shared_ptr<ProcessTable> ProcessTable::of(const fs::path& proc_root) {
    // Never destroyed: a walk still on the blocking pool at exit may hold a table.
    static auto* guard = new std::mutex;
    static auto* tables = new std::map<fs::path, std::shared_ptr<ProcessTable>>;
    std::lock_guard lock(*guard);
    auto& table = (*tables)[proc_root];
    if (!table) table = std::make_shared<ProcessTable>(proc_root);
    return table;
}

std::uint64_t ProcessTable::walks() const {
    std::lock_guard lock(mutex_);
    return walks_;
}

void ProcessTable::run_job(std::shared_ptr<const ProcessSnapshot> base, ProcessScope scope,
                                     runtime::SharedResult<SnapshotResult> pending) {
    SnapshotResult outcome;
    try {
        if (base) {
            auto completed = std::make_shared<ProcessSnapshot>(*base);
            look_up_every_user(root_, *completed);
            outcome = std::move(completed);
        } else {
            {
                std::lock_guard lock(mutex_);
                ++walks_;
            }
            auto walked = walk_processes(root_, scope);
            if (walked) {
                outcome = std::make_shared<const ProcessSnapshot>(std::move(*walked));
            } else {
                outcome = std::unexpected(std::move(walked.error()));
            }
        }
    } catch (const std::exception& failure) {
        // Whatever happens, the walk ends for everyone waiting on it.
        outcome = std::unexpected(ErrorChain(failure.what()).context("listing processes"));
    }
    {
        std::lock_guard lock(mutex_);
        if (outcome) latest_ = *outcome;
        pending_.reset();
    }
    pending.set(std::move(outcome));
}

runtime::Task<SnapshotResult> ProcessTable::snapshot(ProcessScope scope, runtime::Duration reuse_within) {
    auto self = shared_from_this();
    for (;;) {
        std::optional<runtime::SharedResult<SnapshotResult>> under_way;
        std::optional<runtime::SharedResult<SnapshotResult>> started;
        std::shared_ptr<const ProcessSnapshot> base;
        {
            std::lock_guard lock(mutex_);
            const bool recent = latest_ && runtime::Clock::now() - latest_->taken_at <= reuse_within;
            if (recent && latest_->covers(scope)) co_return latest_;
            if (pending_) {
                under_way = *pending_;
            } else {
                // Only one walk at a time: whoever comes meanwhile waits for it.
                pending_.emplace();
                started = *pending_;
                if (recent) base = latest_;  // the current user's snapshot, to complete
            }
        }
        if (under_way) {
            auto waiting = under_way->wait();
            auto outcome = co_await std::move(waiting);
            if (!outcome || (*outcome)->covers(scope)) co_return outcome;
            continue;  // it covered the current user only: complete it
        }
        // Posted before anything that can be cancelled: a walk marked pending must
        // run, or every later check would wait for it. It publishes its outcome
        // itself, so the outcome reaches the others when this caller stops waiting.
        boost::asio::post(runtime::blocking_pool(), [self, base, scope, pending = *started] { self->run_job(base, scope, pending); });
        auto waiting = started->wait();
        co_return co_await std::move(waiting);
    }
}

}  // namespace drevon_connector_core::platform
