#pragma once
// Child programs of the installer, always started from an argument vector,
// never through a shell.
#include <string>
#include <vector>

namespace zelvo_installer {

// How a child ended.
struct RunOutcome {
    enum class Kind { exited, signalled, spawn_failed };
    Kind kind = Kind::spawn_failed;
    int code = 0;        // exit status, or the signal number
    std::string detail;  // why the spawn failed
    friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

// The privileged run's result as the model sees it. pkexec exits 126 when the
// user dismissed the authentication dialog; everything else that is not a clean
// exit 0 (127 = not authorised or pkexec's own error, the tool's own failures,
// a signal, a spawn failure) is a failure.
enum class InstallResult { success, cancelled, failure };
InstallResult classify(const RunOutcome& outcome);
// A text description of the outcome for the failure log line.
std::string describe(const RunOutcome& outcome);

// Runs `argv` (argv[0] an absolute path) and waits for it to end.
RunOutcome run_program(const std::vector<std::string>& argv);

// Starts `argv` detached from this process (its own session, not our child, so
// it outlives us and never becomes a zombie of ours). True once the program
// was executed; false with `error` when it could not be.
bool spawn_detached(const std::vector<std::string>& argv, std::string& error);

}  // namespace zelvo_installer
