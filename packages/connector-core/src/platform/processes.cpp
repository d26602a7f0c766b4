#include "platform/processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"

namespace drevon_connector_core::platform {

using util::ErrorChain;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view DELETED_MARK = " (deleted)";

std::optional<int> parse_pid(const std::string& name) {
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(name);
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

std::optional<fs::path> executable_of(const fs::path& process_folder) {
    std::error_code error;
    auto target = fs::read_symlink(process_folder / "exe", error);
    if (!error && !target.empty()) {
        // A running program whose file was replaced or removed since it started.
        auto text = target.string();
        if (text.ends_with(DELETED_MARK)) text.resize(text.size() - DELETED_MARK.size());
        return fs::path(text);
    }
    auto cmdline = read_small_file(process_folder / "cmdline");
    if (!cmdline) return std::nullopt;
    auto argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (argv0.empty()) return std::nullopt;  // kernel thread or zombie
    return fs::path(argv0);
}

// The effective user id from the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> effective_uid(const fs::path& process_folder) {
    auto status = read_small_file(process_folder / "status");
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) return static_cast<uid_t>(effective);
        return std::nullopt;
    }
    return std::nullopt;
}

template <class T, class F>
runtime::Task<std::expected<T, ErrorChain>> on_blocking_pool(runtime::Duration limit, F work) {
    auto finished = co_await runtime::timeout(limit, runtime::spawn_blocking(std::move(work)));
    if (!finished) co_return std::unexpected(ErrorChain(std::string(TIMED_OUT)).context("listing processes"));
    co_return std::move(*finished);
}

}  // namespace

std::expected<std::vector<RunningProcess>, ErrorChain> scan_processes(const fs::path& proc_root,
                                                                      bool current_user_only) {
    std::error_code error;
    fs::directory_iterator entries(proc_root, error);
    if (error) return std::unexpected(ErrorChain(error.message()).context(fmt::format("listing {}", proc_root.string())));
    uid_t me = ::geteuid();
    std::vector<RunningProcess> found;
    for (const auto& entry : entries) {
        auto pid = parse_pid(entry.path().filename().string());
        if (!pid) continue;
        // Processes come and go during the scan: whatever cannot be read is skipped.
        if (current_user_only && effective_uid(entry.path()) != me) continue;
        auto executable = executable_of(entry.path());
        if (!executable) continue;
        found.push_back({*pid, std::move(*executable)});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

runtime::Task<std::expected<std::vector<int>, ErrorChain>> find_processes_named(std::vector<std::string> names,
                                                                                ProcessScanConfig config) {
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto work = [names = std::move(names), root = config.proc_root]() -> std::expected<std::vector<int>, ErrorChain> {
        auto processes = scan_processes(root, false);
        if (!processes) return std::unexpected(processes.error());
        std::vector<int> ids;
        for (const auto& process : *processes) {
            auto name = process.executable.filename().string();
            if (std::find(names.begin(), names.end(), name) != names.end()) ids.push_back(process.pid);
        }
        return ids;
    };
    co_return co_await on_blocking_pool<std::vector<int>>(config.limit, std::move(work));
}

runtime::Task<std::expected<std::vector<RunningProcess>, ErrorChain>> user_processes(ProcessScanConfig config) {
    auto work = [root = config.proc_root] { return scan_processes(root, true); };
    co_return co_await on_blocking_pool<std::vector<RunningProcess>>(config.limit, std::move(work));
}

}  // namespace drevon_connector_core::platform
