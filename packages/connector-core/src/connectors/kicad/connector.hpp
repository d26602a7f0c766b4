#pragma once
// The KiCad connector: four tools run through one Python runner (see runner and
// requests), each call a job that the caller waits for at most a while, one job
// at a time. KiCad counts as reachable when one of its GUI programs runs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "connectors/connector.hpp"
#include "connectors/jobs.hpp"
#include "connectors/kicad/requests.hpp"
#include "connectors/kicad/runner.hpp"
#include "connectors/supervisor.hpp"
#include "platform/processes.hpp"

namespace drevon_connector_core::connectors::kicad {

struct KicadConfig {
    RunnerConfig runner;
    // Idle period of the runner (600 s) and the stop's wait for its exit.
    worker::SupervisorConfig supervisor;
    // How long a call waits for its job before answering "still running".
    runtime::Duration job_wait = std::chrono::seconds(35);
    // A job running longer is abandoned and its runner ended.
    runtime::Duration job_limit = std::chrono::seconds(900);
    // How long the process list may take.
    runtime::Duration process_check_limit = std::chrono::seconds(3);
    // Where the process list is read.
    std::filesystem::path proc_root = "/proc";
    // A reading of the process list this recent, made for another check, answers it too.
    runtime::Duration process_reuse_within = platform::ProcessScanConfig{}.reuse_within;
};

class KicadConnector final : public Connector {
public:
    // Finds the bridge folder once (DREVON_KICAD_BRIDGE_DIR, else the resource
    // folder's kicad-bridge). Starts nothing.
    explicit KicadConnector(std::optional<std::filesystem::path> resource_dir, KicadConfig config = {});

    const std::string& slug() const override { return slug_; }
    Task<Result<std::vector<ToolDescriptor>>> list_tools() override;
    Task<Result<ToolResult>> call_tool(std::string name, nlohmann::json arguments) override;
    Task<Result<void>> check_host() override;
    bool has_host_probe() const override { return true; }
    // Kills the runner, even one a job is using, and waits (bounded) for it to exit.
    void stop() override;

    const Jobs& jobs() const { return *jobs_; }

private:
    Task<Result<ToolResult>> run(std::string op, nlohmann::json args);

    std::string slug_ = "kicad";
    KicadConfig config_;
    std::shared_ptr<RunnerSupervisor> supervisor_;
    std::shared_ptr<Jobs> jobs_;
};

// The four tool descriptors: execute, read, screenshot, execute_status.
std::vector<ToolDescriptor> tools();

// The body of one job: the attempt under the job limit, then the runner given back.
runtime::Task<Result<ToolResult>> job(std::shared_ptr<RunnerSupervisor> supervisor, std::string op,
                                      nlohmann::json args, runtime::Duration limit);

// Whether a KiCad GUI program is among the process names (one a line).
bool has_gui_process(std::string_view names);
// Reads the user's processes (what `ps -x` lists) for a KiCad GUI program; -32005
// when the list cannot be read or takes too long.
runtime::Task<Result<bool>> gui_running(platform::ProcessScanConfig scan);

}  // namespace drevon_connector_core::connectors::kicad
