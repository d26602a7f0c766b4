/*
 * Answers questions about running processes by filtering a snapshot of the process table that
 * other checks may share. Both public functions go through snapshot_within, which races the
 * table's snapshot against the caller's limit and hands back either the snapshot or an error. The
 * filters keep the snapshot's order, so results ascend by pid, and no match gives an empty list
 * rather than an error.
 */
#include "platform/processes.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "runtime/timeout.hpp"

namespace drevon_connector_core::platform {

using util::ErrorChain;

namespace {

// The shared snapshot of the table under the caller's own time limit.
runtime::Task<SnapshotResult> snapshot_within(ProcessScope scope, ProcessScanConfig config) {
    auto table = ProcessTable::of(config.proc_root);
    auto reading = table->snapshot(scope, config.reuse_within);
    // Named apart from the co_await (g++ 12 destroys such temporaries twice).
    auto racing = runtime::timeout(config.limit, std::move(reading));
    auto finished = co_await std::move(racing);
    // An empty outer result means the limit passed; a failure of the walk itself travels inside
    // the value returned below.
    if (!finished) co_return std::unexpected(ErrorChain(std::string(TIMED_OUT)).context("listing processes"));
    co_return std::move(*finished);
}

}  // namespace

runtime::Task<std::expected<std::vector<int>, ErrorChain>> find_processes_named(std::vector<std::string> names,
                                                                                ProcessScanConfig config) {
    auto reading = snapshot_within(ProcessScope::every_user, config);
    auto snapshot = co_await std::move(reading);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    std::vector<int> ids;
    for (const auto& process : (*snapshot)->processes) {
        if (!process.executable) continue;
        // Only the last path component counts, compared whole: /opt/a/tool matches "tool" but not
        // "too".
        const auto name = process.executable->filename().string();
        if (std::find(names.begin(), names.end(), name) != names.end()) ids.push_back(process.pid);
    }
    co_return ids;
}

runtime::Task<std::expected<std::vector<RunningProcess>, ErrorChain>> user_processes(ProcessScanConfig config) {
    auto reading = snapshot_within(ProcessScope::current_user, config);
    auto snapshot = co_await std::move(reading);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    std::vector<RunningProcess> mine;
    for (const auto& process : (*snapshot)->processes) {
        // The owner test is needed although the scope is current_user, since the table may answer
        // with a snapshot covering every user.
        if (process.owner == (*snapshot)->me && process.executable) mine.push_back({process.pid, *process.executable});
    }
    co_return mine;
}

}  // namespace drevon_connector_core::platform
