#pragma once
// One shared reading of the process table. The checks that run together (the
// host watch starts all of its host checks at once, each looking for its own
// application) read one snapshot instead of each walking /proc on its own: a
// snapshot taken recently enough answers a check, and a check that comes while
// a walk is under way waits for that walk.
//
// A walk reads as little as it can: the owner of each /proc/<pid> folder (one
// fstatat, which is the process's effective user) decides before anything is
// opened whether the process matters; then the exe link names the process, and
// argv[0] from cmdline only when the link cannot be read.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/shared_result.hpp"
#include "runtime/task.hpp"
#include "util/error_chain.hpp"

namespace drevon_connector_core::platform {

// Whose processes a check looks at.
enum class ProcessScope { current_user, every_user };

struct ListedProcess {
    int pid = 0;
    // The owner of /proc/<pid>: the process's effective user (root for a process
    // that made itself undumpable).
    uid_t owner = 0;
    // The executable's path (a " (deleted)" mark removed) or argv[0]; none for a
    // kernel thread, a process gone meanwhile, or one outside the walk's scope.
    std::optional<std::filesystem::path> executable;
};

struct ProcessSnapshot {
    runtime::Clock::time_point taken_at;
    // The effective user of this program when the walk ran.
    uid_t me = 0;
    // False: only `me`'s processes have their executables looked up.
    bool every_user = false;
    std::vector<ListedProcess> processes;  // ascending by pid

    bool covers(ProcessScope scope) const { return every_user || scope == ProcessScope::current_user; }
};

using SnapshotResult = std::expected<std::shared_ptr<const ProcessSnapshot>, util::ErrorChain>;

// The blocking steps of a walk: one listing of `proc_root` with the executables
// of the processes in `scope`, and the lookup of the executables the listing
// left out (other users' processes), without listing the folder again.
std::expected<ProcessSnapshot, util::ErrorChain> walk_processes(const std::filesystem::path& proc_root,
                                                                ProcessScope scope);
void look_up_every_user(const std::filesystem::path& proc_root, ProcessSnapshot& snapshot);

class ProcessTable : public std::enable_shared_from_this<ProcessTable> {
public:
    // The one table of a /proc root in this program, made on first use.
    static std::shared_ptr<ProcessTable> of(const std::filesystem::path& proc_root);

    explicit ProcessTable(std::filesystem::path proc_root) : root_(std::move(proc_root)) {}

    // A snapshot covering `scope`: the latest one when it was taken at most
    // `reuse_within` ago, the one of a walk under way, or a new walk's. A
    // snapshot of the current user only is completed for every user without a
    // second listing. No time limit of its own: the caller races it against its
    // own (the walk then goes on for those still waiting, or the next caller).
    // Since one walk serves all, a current-user check waiting on an every-user
    // walk also waits while another user's stuck process holds that walk; the
    // checks' own time limits bound it, and no pass ties up a second pool
    // thread on the same stuck process.
    runtime::Task<SnapshotResult> snapshot(ProcessScope scope, runtime::Duration reuse_within);

    // How many times /proc has been listed: one per walk.
    std::uint64_t walks() const;

private:
    void run_job(std::shared_ptr<const ProcessSnapshot> base, ProcessScope scope,
                 runtime::SharedResult<SnapshotResult> pending);

    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::shared_ptr<const ProcessSnapshot> latest_;
    std::optional<runtime::SharedResult<SnapshotResult>> pending_;
    std::uint64_t walks_ = 0;
};

}  // namespace drevon_connector_core::platform
