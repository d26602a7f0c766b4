#pragma once
// Child programs of the installer, always started from an argument vector,
// never through a shell.
#include <cstddef>
#include <string>
#include <vector>

namespace zelvo_installer {

// How a child ended.
struct RunOutcome {
    enum class Kind { exited, signalled, spawn_failed };
    Kind kind = Kind::spawn_failed;
    int code = 0;        // exit status, or the signal number
    // Why the spawn failed; or what the child wrote to its standard error, where
    // that was kept (ChildErrors::kept).
    std::string detail;
    friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

// The privileged run's result as the model sees it. pkexec exits 126 when the
// user dismissed the authentication dialog; everything else that is not a clean
// exit 0 (127 = not authorised or pkexec's own error, the tool's own failures,
// a signal, a spawn failure) is a failure.
enum class InstallResult { success, cancelled, failure };
InstallResult classify(const RunOutcome& outcome);
// A text description of the outcome for the failure log line, with the child's
// own words where they were kept.
std::string describe(const RunOutcome& outcome);

// Where a child's standard error goes: to this process's own, or kept for the
// outcome (pkexec says there why it could not ask, e.g. that no authentication
// agent runs). At most MAX_KEPT_ERROR_BYTES of it are kept.
enum class ChildErrors { shared, kept };
inline constexpr std::size_t MAX_KEPT_ERROR_BYTES = 4096;

// Runs `argv` (argv[0] an absolute path) and waits for it to end.
RunOutcome run_program(const std::vector<std::string>& argv, ChildErrors errors = ChildErrors::shared);

// Starts `argv` detached from this process (its own session, not our child, so
// it outlives us and never becomes a zombie of ours). True once the program
// was executed; false with `error` when it could not be.
bool spawn_detached(const std::vector<std::string>& argv, std::string& error);

}  // namespace zelvo_installer
