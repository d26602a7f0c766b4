#include "connectors/kicad/connector.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::connectors::kicad {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n\v\f";
    auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

// The last path component of each line of `ps` output, one a line.
std::string process_names(std::string_view listing) {
    std::string names;
    bool first = true;
    while (!listing.empty()) {
        auto end = listing.find('\n');
        auto line = trim(listing.substr(0, end));
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        auto slash = line.rfind('/');
        auto name = slash == std::string_view::npos ? line : line.substr(slash + 1);
        if (!first) names += '\n';
        names += name;
        first = false;
    }
    return names;
}

ConnectorError check_unavailable(const char* message) {
    return ConnectorError::make(codes::OUTCOME_UNKNOWN, message);
}

}  // namespace

KicadConnector::KicadConnector(std::optional<fs::path> resource_dir, KicadConfig config) : config_(config) {
    auto bridge = find_bridge(resource_dir);
    auto runner_config = config.runner;
    worker::LaunchFn<Worker> launch = [bridge, runner_config] { return start_runner(bridge, runner_config); };
    supervisor_ = RunnerSupervisor::create("kicad", std::move(launch), config.supervisor);
    jobs_ = Jobs::create("kicad", "KiCad", config.job_wait);
}

Task<Result<std::vector<ToolDescriptor>>> KicadConnector::list_tools() { co_return tools(); }

Task<Result<ToolResult>> KicadConnector::call_tool(std::string name, json arguments) {
    json args = arguments.is_object() ? std::move(arguments) : json::object();
    if (name == "read" || name == "screenshot") co_return co_await run(std::move(name), std::move(args));
    if (name == "execute") {
        auto code = args.find("code");
        if (code == args.end() || !code->is_string()) {
            co_return jobs::text(json{{"error", "`code` must be a string of Python."}}, true);
        }
        co_return co_await run(std::move(name), std::move(args));
    }
    if (name == "execute_status") {
        std::optional<std::string> id;
        if (auto given = args.find("jobId"); given != args.end() && given->is_string()) id = given->get<std::string>();
        co_return co_await jobs_->status(std::move(id));
    }
    co_return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, fmt::format("Unknown KiCad tool: {}", name)));
}

Task<Result<ToolResult>> KicadConnector::run(std::string op, json args) {
    co_return co_await jobs_->run(job(supervisor_, std::move(op), std::move(args), config_.job_limit));
}

runtime::Task<Result<ToolResult>> job(std::shared_ptr<RunnerSupervisor> supervisor, std::string op, json args,
                                      runtime::Duration limit) {
    auto attempting = runtime::timeout(limit, attempt(supervisor, std::move(op), std::move(args)));
    auto finished = co_await std::move(attempting);
    if (!finished) {
        // The abandoned attempt dropped its runner, which ended the process.
        co_await supervisor->give_back(std::nullopt);
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
        co_return std::unexpected(unknown_outcome(
            fmt::format("KiCad was still working after {} minutes, so it was stopped and restarted.", minutes)));
    }
    co_await supervisor->give_back(std::move(finished->runner));
    co_return std::move(finished->result);
}

Task<Result<void>> KicadConnector::check_host() {
    auto running = co_await gui_running(config_.process_check_limit);
    if (!running) co_return std::unexpected(std::move(running.error()));
    if (!*running) co_return std::unexpected(ConnectorError::make(codes::NOT_RUNNING, "Open KiCad to connect."));
    co_return Result<void>{};
}

void KicadConnector::stop() { supervisor_->stop_blocking(); }

bool has_gui_process(std::string_view names) {
    while (!names.empty()) {
        auto end = names.find('\n');
        auto name = util::ascii_lower(trim(names.substr(0, end)));
        if (name == "kicad" || name == "pcbnew" || name == "eeschema") return true;
        if (end == std::string_view::npos) break;
        names.remove_prefix(end + 1);
    }
    return false;
}

runtime::Task<Result<bool>> gui_running(runtime::Duration limit) {
    platform::ProcessOptions options;
    options.program = "ps";
    options.arguments = {"-x", "-o", "comm="};
    auto listing = co_await platform::run_process(std::move(options), limit);
    if (!listing) {
        co_return std::unexpected(check_unavailable(platform::is_timed_out(listing.error())
                                                        ? "KiCad process check timed out"
                                                        : "KiCad process check unavailable"));
    }
    if (!listing->status.success()) co_return std::unexpected(check_unavailable("KiCad process check unavailable"));
    co_return has_gui_process(process_names(util::decode_utf8_lossy(listing->standard_output)));
}

}  // namespace drevon_connector_core::connectors::kicad
