#pragma once
// One KiCad runner: the bridge's `runner.py` run by the Python inside KiCad's
// application bundle, spoken to in JSON lines over its standard input and
// output. This module finds the interpreter and the bridge folder, starts a
// runner and waits for its ready line, and drains its standard error into the
// debug log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "connectors/supervisor.hpp"
#include "platform/process.hpp"

namespace drevon_connector_core::connectors::kicad {

inline constexpr std::string_view LOG_TARGET = "drevon_connector_core::connectors::kicad";

struct RunnerConfig {
    // How long a new runner may take to write its first line.
    runtime::Duration ready_limit = std::chrono::seconds(45);
    // The longest standard-error line kept for the log; longer ones are cut.
    std::size_t stderr_line_limit = 8192;
    // The longest standard-output line read; a longer one fails the call that
    // waits for a reply, so a runner that never writes a line feed cannot
    // exhaust memory. Replies of whole boards are large, so this bound is far
    // above the error line's.
    std::size_t stdout_line_limit = std::size_t{64} << 20;
};

// One running runner. Moved, never copied; dropping it kills its process.
class Worker {
public:
    Worker(platform::PipeStream writer, platform::PipeStream reader_source, worker::SharedProcess child,
           std::size_t line_limit);
    Worker(Worker&&) noexcept = default;
    // The runner assigned over ends, as a dropped one does.
    Worker& operator=(Worker&& other) noexcept;
    ~Worker();

    platform::PipeStream writer;
    platform::LineReader reader;
    worker::SharedProcess child;
    std::uint64_t next_id = 1;
};

// The ready line's verdict: ready, or the runner's own reason (possibly empty).
struct ReadyLine {
    bool ready = false;
    std::string fatal;
};
// None when the line is not JSON.
std::optional<ReadyLine> read_ready_line(std::string_view line);

// The folder holding `manifest.json` and `runner.py`: DREVON_KICAD_BRIDGE_DIR when
// set (and absolute), else <resource folder>/kicad-bridge.
std::optional<std::filesystem::path> find_bridge(const std::optional<std::filesystem::path>& resource_dir);
// DREVON_KICAD_PYTHON when set, else the interpreter of KiCad's bundle under
// /Applications or ~/Applications.
std::optional<std::filesystem::path> find_python();

ConnectorError setup_error();

// Starts a runner and waits for its ready line; its standard error is drained
// by a task of its own for as long as the pipe is open.
runtime::Task<Result<worker::Launched<Worker>>> start_runner(std::optional<std::filesystem::path> bridge,
                                                             RunnerConfig config);

}  // namespace drevon_connector_core::connectors::kicad
