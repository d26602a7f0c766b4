#pragma once
// Which processes run, read from /proc. Process names in /proc/<pid>/comm (and
// so `pgrep -x` and `ps -o comm=`) are cut to 15 characters on Linux; the
// executable's full path comes from the /proc/<pid>/exe link instead, or from
// argv[0] in /proc/<pid>/cmdline when the link cannot be read (another user's
// process without the rights to it). The checks share their readings of /proc
// (platform/process_table.hpp).
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "util/error_chain.hpp"

namespace drevon_connector_core::platform {

struct ProcessScanConfig {
    std::filesystem::path proc_root = "/proc";
    // Past this limit the answer is the TIMED_OUT error of process.hpp.
    runtime::Duration limit = std::chrono::seconds(3);
    // A snapshot of the table taken this recently answers without a new walk,
    // so the checks started together by one pass read /proc once; well below
    // the 5 s of the host watch, so each of its passes sees the table anew.
    runtime::Duration reuse_within = std::chrono::seconds(1);
};

struct RunningProcess {
    int pid = 0;
    // The executable's path (a " (deleted)" mark removed), or argv[0] when the
    // exe link is unreadable.
    std::filesystem::path executable;
    friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

// Ids, ascending, of every process (any user's) whose executable's file name is
// exactly one of `names` (case-sensitive, no patterns).
runtime::Task<std::expected<std::vector<int>, util::ErrorChain>> find_processes_named(std::vector<std::string> names,
                                                                                      ProcessScanConfig config = {});

// The processes of the current (effective) user, ascending by id, with their
// executables; kernel threads and processes whose executable is unknown are left out.
runtime::Task<std::expected<std::vector<RunningProcess>, util::ErrorChain>> user_processes(
    ProcessScanConfig config = {});

}  // namespace drevon_connector_core::platform
