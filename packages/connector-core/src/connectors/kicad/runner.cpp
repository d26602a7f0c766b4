/*
 * Launches the runner and hands it over once its first output line says it is ready. The two
 * lookups only read the environment and the disk; start_runner uses the interpreter lookup, spawns
 * the process and gives standard error to a detached task before it waits. The Worker and the
 * Launched value share one process handle, so whichever takes the child out first leaves the
 * holder empty for the other.
 */
#include "connectors/kicad/runner.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "connectors/registry.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"

namespace drevon_connector_core::connectors::kicad {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* BUNDLE_PYTHON = "KiCad/KiCad.app/Contents/Frameworks/Python.framework/Versions/Current/bin/python3";

bool is_existing_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A relative path is refused because its meaning would depend on the working directory. stat
// follows links, so a link to a regular file passes.
std::optional<fs::path> usable_python(const fs::path& path) {
    if (path.is_absolute() && is_existing_file(path)) return path;
    return std::nullopt;
}

ConnectorError not_running(std::string message) { return ConnectorError::make(codes::NOT_RUNNING, std::move(message)); }

// Takes the stream by value because this coroutine runs on after start_runner has returned. A read
// error ends it just as the end of the stream does.
runtime::Task<void> drain_stderr(platform::PipeStream stream, std::size_t line_limit) {
    platform::LineReader reader(std::move(stream), line_limit);
    bool reported_cut = false;
    for (;;) {
        auto line = co_await reader.next();
        if (!line || !*line) co_return;
        log::debug(LOG_TARGET, "kicad runner: {}", (*line)->text);
        if ((*line)->cut && !reported_cut) {
            reported_cut = true;
            log::warn(LOG_TARGET, "KiCad runner wrote a standard-error line over {} bytes; such lines are cut",
                      line_limit);
        }
    }
}

}  // namespace

Worker::Worker(platform::PipeStream writer, platform::PipeStream reader_source, worker::SharedProcess child,
               std::size_t line_limit)
    : writer(std::move(writer)), reader(std::move(reader_source), line_limit), child(std::move(child)) {}

Worker::~Worker() {
    // Dropping the child kills the process if it still runs and reaps it; the
    // supervisor's reference then finds the holder empty.
    if (child) (void)worker::detail::take_child(child);
}

Worker& Worker::operator=(Worker&& other) noexcept {
    // Without this test, self-assignment would kill the process it is meant to keep.
    if (this != &other) {
        if (child) (void)worker::detail::take_child(child);
        writer = std::move(other.writer);
        reader = std::move(other.reader);
        child = std::move(other.child);
        // The id counter belongs to the process taken over, so its numbering goes on where it was.
        next_id = other.next_id;
    }
    return *this;
}

// The presence of "ready" decides, not its value, and it wins over "fatal". JSON that is no
// object, such as 42, gives a verdict that is not ready and has no reason.
std::optional<ReadyLine> read_ready_line(std::string_view line) {
    auto value = util::parse_json_strict(line);
    if (!value) return std::nullopt;
    ReadyLine verdict;
    if (value->is_object()) {
        verdict.ready = value->contains("ready");
        auto fatal = value->find("fatal");
        if (!verdict.ready && fatal != value->end() && fatal->is_string()) verdict.fatal = fatal->get<std::string>();
    }
    return verdict;
}

std::optional<fs::path> find_bridge(const std::optional<fs::path>& resource_dir) {
    // A set variable is final: a relative value gives none and does not fall back to the resource
    // folder.
    if (const char* configured = std::getenv("DREVON_KICAD_BRIDGE_DIR")) {
        fs::path path(configured);
        if (path.is_absolute()) return path;
        return std::nullopt;
    }
    if (resource_dir && !resource_dir->empty()) {
        auto path = *resource_dir / "kicad-bridge";
        if (path.is_absolute()) return path;
    }
    return std::nullopt;
}

std::optional<fs::path> find_python() {
    // This override is final too; a path that is not a regular file does not start the bundle
    // search.
    if (const char* configured = std::getenv("DREVON_KICAD_PYTHON")) return usable_python(configured);
    if (auto found = usable_python(fs::path("/Applications") / BUNDLE_PYTHON)) return found;
    if (const char* home = std::getenv("HOME")) return usable_python(fs::path(home) / "Applications" / BUNDLE_PYTHON);
    return std::nullopt;
}

ConnectorError setup_error() {
    return not_running("KiCad could not start. Use a supported KiCad 10 installation and update the Zelvo desktop "
                       "connector.");
}

runtime::Task<Result<worker::Launched<Worker>>> start_runner(std::optional<fs::path> bridge, RunnerConfig config) {
    if (!bridge || !is_existing_file(*bridge / "manifest.json")) {
        co_return std::unexpected(not_running("Update the Zelvo desktop connector to a build that includes KiCad."));
    }
    auto python = find_python();
    if (!python) co_return std::unexpected(not_running("Install KiCad 10 on this computer, then reconnect in Zelvo."));

    platform::ProcessOptions options;
    options.program = python->string();
    // -I keeps the user's Python environment variables and site folder out; -B stops Python from
    // writing bytecode files.
    options.arguments = {"-I", "-B", plain_path(*bridge / "runner.py").string()};
    auto executor = co_await runtime::current_executor();
    auto spawned = platform::ChildProcess::spawn(
        executor, options, {platform::Stdio::pipe(), platform::Stdio::pipe(), platform::Stdio::pipe()});
    if (!spawned) {
        log::warn(LOG_TARGET, "KiCad runner did not start: {}", spawned.error().layers().back());
        co_return std::unexpected(setup_error());
    }
    auto input = spawned->take_stdin();
    auto output = spawned->take_stdout();
    if (!input || !output) co_return std::unexpected(setup_error());
    // Started before the wait for the ready line: with nobody reading, a full pipe would block the
    // runner.
    if (auto errors = spawned->take_stderr()) {
        runtime::spawn_detached(executor, drain_stderr(std::move(*errors), config.stderr_line_limit));
    }

    auto process = std::make_shared<worker::ProcessHandle>();
    process->child = std::move(*spawned);
    // From here on an early return destroys this Worker, which ends the process.
    Worker runner(std::move(*input), std::move(*output), process, config.stdout_line_limit);

    auto reading = runtime::timeout(config.ready_limit, runner.reader.next());
    auto first = co_await std::move(reading);
    if (!first) co_return std::unexpected(not_running("KiCad's Python took too long to start."));
    // In order: a read error, the end of the output, and a line cut at the limit, whose JSON would
    // be incomplete.
    if (!*first || !**first || (**first)->cut) co_return std::unexpected(setup_error());
    auto verdict = read_ready_line((**first)->text);
    if (!verdict) co_return std::unexpected(setup_error());
    // The move leaves the local Worker without a child, so its destructor does not stop the runner
    // just started.
    if (verdict->ready) co_return worker::Launched<Worker>{std::move(runner), process};
    log::warn(LOG_TARGET, "KiCad runner could not start: {}", verdict->fatal);
    if (verdict->fatal.empty()) co_return std::unexpected(setup_error());
    co_return std::unexpected(not_running(verdict->fatal));
}

}  // namespace drevon_connector_core::connectors::kicad
