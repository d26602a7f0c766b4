#pragma once
// Child processes without a shell: an argument vector, the program looked up on
// the search path, standard streams as pipes, files, the null device or
// inherited. A child is always reaped: killed and waited for when its owner
// drops it, so no zombie is ever left behind.
//
// Exit is observed through a pidfd when the kernel has one (Linux 5.3+) and by
// polling otherwise; neither blocks the reactor thread.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "runtime/task.hpp"
#include "util/error_chain.hpp"

namespace drevon_connector_core::platform {

using runtime::Duration;
using runtime::Executor;
using runtime::Task;
using PipeStream = boost::asio::posix::stream_descriptor;

// What to run. `program` is found on the search path (PATH, taken from
// `environment` when it sets one) unless it contains a '/'. Arguments reach the
// child exactly as given: nothing is split, quoted or expanded.
struct ProcessOptions {
    std::string program;
    std::vector<std::string> arguments;
    // The child's working folder; the connector's own when none.
    std::optional<std::filesystem::path> working_folder;
    // Variables added to (or replacing those of) the inherited environment.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Where one standard stream of a child goes.
struct Stdio {
    enum class Kind { null, pipe, inherit, file };
    Kind kind = Kind::null;
    std::filesystem::path file;  // Kind::file: read for stdin, appended to (created 0600) for output

    static Stdio null() { return {Kind::null, {}}; }
    static Stdio pipe() { return {Kind::pipe, {}}; }
    static Stdio inherit() { return {Kind::inherit, {}}; }
    static Stdio to_file(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code == 0; }
    // "exit status 2" or "killed by signal 9 (Killed)".
    std::string describe() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ProcessOutput {
    ExitStatus status;
    std::string standard_output;
    std::string standard_error;
};

// The root cause of the error a time limit gives; test with `is_timed_out`.
inline constexpr std::string_view TIMED_OUT = "timed out";
bool is_timed_out(const util::ErrorChain& error);

// One running child process with a single owner. Dropping it kills the child
// (SIGKILL) if it still runs and reaps it in the background.
// `kill`, `try_wait` and `wait_for` may be called from any thread; one `wait`
// at a time.
class ChildProcess {
public:
    struct Streams {
        Stdio in = Stdio::null();
        Stdio out = Stdio::null();
        Stdio err = Stdio::inherit();
    };

    // Starts the child; its pipes are bound to `executor`. Fails when the
    // program is not found, a file cannot be opened or the spawn fails.
    static std::expected<ChildProcess, util::ErrorChain> spawn(Executor executor, const ProcessOptions& options,
                                                               Streams streams);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const;

    // The parent's ends of the pipes asked for (none otherwise, or once taken).
    // Closing the stdin stream gives the child end of input.
    std::optional<PipeStream> take_stdin();
    std::optional<PipeStream> take_stdout();
    std::optional<PipeStream> take_stderr();

    // Sends SIGKILL. Does nothing once the child has been reaped.
    std::expected<void, util::ErrorChain> kill();
    // The exit status if the child has ended (reaping it), none while it runs.
    std::expected<std::optional<ExitStatus>, util::ErrorChain> try_wait();
    // Waits for the end of the child and reaps it. Cancellable: an aborted wait
    // throws operation_aborted and leaves the child as it was.
    Task<std::expected<ExitStatus, util::ErrorChain>> wait();
    // Blocks the calling thread for at most `limit`; for callers that already run
    // on the blocking pool. None when the child still runs at the end.
    std::expected<std::optional<ExitStatus>, util::ErrorChain> wait_for(Duration limit);

    struct State;  // shared with the background reaper

private:
    ChildProcess() = default;
    void release() noexcept;

    std::shared_ptr<State> state_;
    std::optional<PipeStream> stdin_;
    std::optional<PipeStream> stdout_;
    std::optional<PipeStream> stderr_;
};

// Reads lines from a long-lived child's output pipe. A line ends at a line
// feed, and a carriage return before it is dropped; the last line may end at the
// end of the stream instead. A line longer than `max_line` bytes keeps only its
// first `max_line` bytes and is marked cut: the rest is read and discarded, so a
// child that never writes a line feed cannot make the reader grow without bound.
class LineReader {
public:
    struct Line {
        std::string text;
        bool cut = false;
    };

    LineReader(PipeStream stream, std::size_t max_line);

    // The next line; none at the end of the stream. One call at a time; a call
    // that was cancelled leaves the reader fit only to be dropped.
    Task<std::expected<std::optional<Line>, util::ErrorChain>> next();

    std::size_t max_line() const { return max_line_; }

private:
    std::optional<Line> take_line();

    PipeStream stream_;
    std::size_t max_line_;
    std::string pending_;       // read but not yet handed out
    std::size_t scanned_ = 0;   // how much of `pending_` is known to hold no line feed
    bool discarding_ = false;   // inside an over-long line, past what was kept
    bool pending_cut_ = false;  // the line in `pending_` was already cut
    bool ended_ = false;
};

// Runs a short command to its end: stdin from the null device, stdout and
// stderr captured. When `limit` passes first the child is killed and reaped and
// the error is TIMED_OUT; when the calling task is aborted the child is killed too.
Task<std::expected<ProcessOutput, util::ErrorChain>> run_process(ProcessOptions options, Duration limit);

// Where `program` would be run from: itself when it contains a '/', else the
// first executable regular file of that name on `search_path` (PATH syntax;
// empty entries are skipped rather than meaning the working folder).
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view search_path);

}  // namespace drevon_connector_core::platform
