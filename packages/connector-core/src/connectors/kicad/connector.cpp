/*
 * Offers KiCad's tools by turning each runner call into a job and passing it to the job registry.
 * call_tool checks the arguments and goes through run to the registry, which drives the job
 * coroutine; that one makes the attempt under a time limit and returns the runner to the
 * supervisor. Collecting an earlier result bypasses the runner entirely. Separately, check_host
 * scans the user's processes and matches executable names against the known GUI programs.
 */
#include "connectors/kicad/connector.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::connectors::kicad {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n\v\f";
    auto first = text.find_first_not_of(SPACE);
    // Blank text ends here, so the second search is sure to find a character.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

ConnectorError check_unavailable(const char* message) {
    return ConnectorError::make(codes::OUTCOME_UNKNOWN, message);
}

}  // namespace

KicadConnector::KicadConnector(std::optional<fs::path> resource_dir, KicadConfig config) : config_(config) {
    auto bridge = find_bridge(resource_dir);
    auto runner_config = config.runner;
    // Captures copies, so a later launch does not depend on the constructor's locals.
    worker::LaunchFn<Worker> launch = [bridge, runner_config] { return start_runner(bridge, runner_config); };
    supervisor_ = RunnerSupervisor::create("kicad", std::move(launch), config.supervisor);
    jobs_ = Jobs::create("kicad", "KiCad", config.job_wait);
}

Task<Result<std::vector<ToolDescriptor>>> KicadConnector::list_tools() { co_return tools(); }

Task<Result<ToolResult>> KicadConnector::call_tool(std::string name, json arguments) {
    // Arguments that are no object, such as null, count as an empty object, which keeps the
    // lookups below valid.
    json args = arguments.is_object() ? std::move(arguments) : json::object();
    if (name == "read" || name == "screenshot") co_return co_await run(std::move(name), std::move(args));
    if (name == "execute") {
        auto code = args.find("code");
        // Checked before a job exists, so a malformed call does not occupy the single job slot.
        if (code == args.end() || !code->is_string()) {
            co_return jobs::text(json{{"error", "`code` must be a string of Python."}}, true);
        }
        co_return co_await run(std::move(name), std::move(args));
    }
    if (name == "execute_status") {
        std::optional<std::string> id;
        // A jobId that is not a string is treated as absent, which selects the running job or else
        // the newest result.
        if (auto given = args.find("jobId"); given != args.end() && given->is_string()) id = given->get<std::string>();
        co_return co_await jobs_->status(std::move(id));
    }
    co_return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, fmt::format("Unknown KiCad tool: {}", name)));
}

Task<Result<ToolResult>> KicadConnector::run(std::string op, json args) {
    // The coroutine is only created here; its body starts when the registry awaits it, so a busy
    // refusal drops it without leasing a runner.
    co_return co_await jobs_->run(job(supervisor_, std::move(op), std::move(args), config_.job_limit));
}

runtime::Task<Result<ToolResult>> job(std::shared_ptr<RunnerSupervisor> supervisor, std::string op, json args,
                                      runtime::Duration limit) {
    // The limit spans the whole attempt, including the wait for a runner and any second try.
    auto attempting = runtime::timeout(limit, attempt(supervisor, std::move(op), std::move(args)));
    auto finished = co_await std::move(attempting);
    if (!finished) {
        // The abandoned attempt dropped its runner, which ended the process.
        co_await supervisor->give_back(std::nullopt);
        // Whole minutes, rounded down: the default 900 s reads as 15.
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
        co_return std::unexpected(unknown_outcome(
            fmt::format("KiCad was still working after {} minutes, so it was stopped and restarted.", minutes)));
    }
    // The runner is empty when the attempt ended it; the supervisor is told either way.
    co_await supervisor->give_back(std::move(finished->runner));
    co_return std::move(finished->result);
}

Task<Result<void>> KicadConnector::check_host() {
    // Named apart from the co_await: g++ 12 destroys temporaries inside one twice.
    platform::ProcessScanConfig scan{config_.proc_root, config_.process_check_limit, config_.process_reuse_within};
    auto checking = gui_running(std::move(scan));
    auto running = co_await std::move(checking);
    // A failed scan keeps its own error, so an unreadable process list is not reported as KiCad
    // being closed.
    if (!running) co_return std::unexpected(std::move(running.error()));
    if (!*running) co_return std::unexpected(ConnectorError::make(codes::NOT_RUNNING, "Open KiCad to connect."));
    co_return Result<void>{};
}

void KicadConnector::stop() { supervisor_->stop_blocking(); }

// Compares whole trimmed lines without regard to ASCII case: "KiCad" matches, "kicad-cli" does
// not.
bool has_gui_process(std::string_view names) {
    while (!names.empty()) {
        auto end = names.find('\n');
        auto name = util::ascii_lower(trim(names.substr(0, end)));
        if (name == "kicad" || name == "pcbnew" || name == "eeschema") return true;
        // Needed for a last line without a newline: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would not end.
        if (end == std::string_view::npos) break;
        names.remove_prefix(end + 1);
    }
    return false;
}

runtime::Task<Result<bool>> gui_running(platform::ProcessScanConfig scan) {
    // Read in this process rather than by starting `ps` every few seconds; the
    // executable's file name stands for the command name `ps` would print.
    auto listing_task = platform::user_processes(std::move(scan));
    auto listing = co_await std::move(listing_task);
    if (!listing) {
        co_return std::unexpected(check_unavailable(platform::is_timed_out(listing.error())
                                                        ? "KiCad process check timed out"
                                                        : "KiCad process check unavailable"));
    }
    std::string names;
    for (const auto& process : *listing) names += process.executable.filename().string() + '\n';
    co_return has_gui_process(util::decode_utf8_lossy(names));
}

}  // namespace drevon_connector_core::connectors::kicad
