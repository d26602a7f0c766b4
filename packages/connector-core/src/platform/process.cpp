/*
 * Runs child processes from spawn to reaping and reads what they write, whole or line by line. A
 * child's pid, pidfd and exit status sit in one shared state behind a mutex, and reaping under
 * that mutex records the status, so waits and kills agree on whether the pid still belongs to the
 * child. Dropping a child that has not been reaped kills it and leaves any remaining wait to the
 * blocking pool. The run-to-completion path builds on this: it spawns, reads both outputs to their
 * end, then waits, and kills the child when the limit passes.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace drevon_connector_core::platform {

namespace asio = boost::asio;
using util::ErrorChain;

namespace {

constexpr const char* DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";
// How often exit is polled when the kernel has no pidfd.
constexpr auto POLL_PERIOD = std::chrono::milliseconds(10);

ErrorChain os_error(int error_number) { return ErrorChain(std::strerror(error_number)); }

// Raw status 256 gives code 1, and raw status 9 gives signal 9. A status that is neither an exit
// nor a signal leaves both fields empty, which describe() words as an unknown exit.
ExitStatus decode_status(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// -1 stands for a platform without the call and for a failed call alike; the waits then fall back
// to polling.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // pidfd_open sets close-on-exec on the descriptor it returns.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}


// Writing into the pipe of a child that has gone must give EPIPE, not end the
// connector; children get the default disposition back at spawn.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The inherited environment with `additions` laid over it, as "NAME=value" texts.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [added, value] : additions) {
            if (added == name) replaced = true;
        }
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : additions) {
        // A later addition of the same name wins, as with setenv.
        std::erase_if(entries, [&](const std::string& entry) {
            // The check for '=' right after the name keeps "PATH" from matching "PATHEXT=x". With
            // additions A=1 and A=2 the first pass pushes "A=1", and the second erases it and
            // pushes "A=2".
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers lead into the strings, so `texts` must outlive the result and stay unchanged. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Folders carry execute bits too, so only regular files count; stat follows symbolic links.
// AT_EACCESS asks with the effective ids, the ones exec goes by, instead of the real ones.
bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The parent's and the child's ends of one standard stream.
struct StreamEnds {
    util::UniqueFd parent;
    util::UniqueFd child;  // -1: inherit
};

// Only a pipe fills the parent's end, and `inherit` leaves both empty, so that spawn adds no dup2
// for it. Descriptors are opened close-on-exec, so a program started at the same moment by another
// thread does not keep them.
std::expected<StreamEnds, ErrorChain> open_stream(const Stdio& stdio, bool input) {
    StreamEnds ends;
    switch (stdio.kind) {
        case Stdio::Kind::inherit:
            return ends;
        case Stdio::Kind::null: {
            int fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return std::unexpected(os_error(errno).context("opening /dev/null"));
            ends.child = util::UniqueFd(fd);
            return ends;
        }
        case Stdio::Kind::file: {
            int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND);
            int fd = ::open(stdio.file.c_str(), flags | O_CLOEXEC, 0600);
            if (fd < 0) return std::unexpected(os_error(errno).context(fmt::format("opening {}", stdio.file.string())));
            ends.child = util::UniqueFd(fd);
            return ends;
        }
        case Stdio::Kind::pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno).context("creating a pipe"));
            // fds[0] reads, fds[1] writes.
            ends.parent = util::UniqueFd(input ? fds[1] : fds[0]);
            ends.child = util::UniqueFd(input ? fds[0] : fds[1]);
            return ends;
        }
    }
    return ends;
}

// Frees the spawn attribute objects on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string ExitStatus::describe() const {
    if (code) return fmt::format("exit status {}", *code);
    if (signal) {
        const char* name = ::strsignal(*signal);
        return fmt::format("killed by signal {} ({})", *signal, name ? name : "unknown");
    }
    return "unknown exit";
}

bool is_timed_out(const ErrorChain& error) { return error.layers().back() == TIMED_OUT; }

std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view search_path) {
    if (program.empty()) return std::nullopt;
    // A name with a slash is taken as a path without looking at the file; a wrong one shows up as
    // the error of posix_spawn.
    if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
    std::size_t start = 0;
    // The bound lets the text after the last colon be looked at even when it is empty. "/a::/b"
    // tries "/a", passes over the empty entry and tries "/b"; an empty entry does not stand for
    // the current folder as it does in a shell.
    while (start <= search_path.size()) {
        auto end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        auto folder = search_path.substr(start, end - start);
        if (!folder.empty()) {
            auto candidate = std::filesystem::path(folder) / program;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The child's identity and exit, shared with the background reaper.

struct ChildProcess::State {
    std::mutex mutex;
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the kernel has none
    std::optional<ExitStatus> status;

    ~State() { close_quietly(pidfd); }

    // Reaps the child if it has ended. Call with the mutex held.
    std::expected<std::optional<ExitStatus>, ErrorChain> try_reap_locked() {
        // waitpid gives a status away only once, so the stored one answers each later call. This
        // also keeps a pid that has since been reused from being waited for.
        if (status) return status;
        int raw = 0;
        for (;;) {
            pid_t result = ::waitpid(pid, &raw, WNOHANG);
            if (result == pid) {
                status = decode_status(raw);
                return status;
            }
            if (result == 0) return std::nullopt;
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno).context(fmt::format("waiting for process {}", pid)));
        }
    }
};

std::expected<ChildProcess, ErrorChain> ChildProcess::spawn(Executor executor, const ProcessOptions& options,
                                                            Streams streams) {
    auto fail = [&](ErrorChain error) {
        return std::unexpected(std::move(error).context(fmt::format("could not start \"{}\"", options.program)));
    };

    std::optional<std::string> search_path;
    for (const auto& [name, value] : options.environment) {
        // The PATH the child will get decides where the program is sought, and the last addition
        // wins here as it does in build_environment.
        if (name == "PATH") search_path = value;
    }
    if (!search_path) {
        const char* inherited = std::getenv("PATH");
        search_path = inherited ? inherited : DEFAULT_SEARCH_PATH;
    }
    auto program = find_program(options.program, *search_path);
    if (!program) return fail(ErrorChain("not found on the search path"));

    if (streams.in.kind == Stdio::Kind::pipe) ignore_sigpipe_once();
    auto in = open_stream(streams.in, true);
    if (!in) return fail(in.error());
    auto out = open_stream(streams.out, false);
    if (!out) return fail(out.error());
    auto err = open_stream(streams.err, false);
    if (!err) return fail(err.error());

    SpawnSetup setup;
    // The actions run in the child in the order added: the copies onto 0 to 2 first, then the
    // change of folder, then the closing from 3 up. Closing earlier would take away the sources of
    // the copies.
    const StreamEnds* ends[3] = {&*in, &*out, &*err};
    for (int target = 0; target < 3; ++target) {
        // dup2 clears close-on-exec on the copy, so only these three survive exec.
        if (ends[target]->child) posix_spawn_file_actions_adddup2(&setup.actions, ends[target]->child.get(), target);
    }
    if (options.working_folder) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_folder->c_str());
    }
    // Descriptors the connector opened without close-on-exec (sockets) must not
    // leak into a long-lived child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The child starts with no blocked signals and default dispositions (an
    // ignored SIGPIPE would otherwise survive exec).
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argument_texts;
    // argv[0] is the name as the caller gave it, not the path that was found.
    argument_texts.push_back(options.program);
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    auto argv = pointers(argument_texts);
    auto environment_texts = build_environment(options.environment);
    auto envp = pointers(environment_texts);

    pid_t pid = -1;
    int spawn_error = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes, argv.data(),
                                    envp.data());
    // posix_spawn returns the error number rather than setting errno. A missing folder and a
    // missing program can both give ENOENT, so the folder is named as well.
    if (spawn_error != 0) {
        auto error = os_error(spawn_error);
        if (options.working_folder) {
            error = std::move(error).context(fmt::format("in working folder {}", options.working_folder->string()));
        }
        return fail(std::move(error));
    }

    ChildProcess child;
    child.state_ = std::make_shared<State>();
    child.state_->pid = pid;
    child.state_->pidfd = open_pidfd(pid);
    // The child's ends close here, so a reader sees end of stream when the child exits.
    auto wrap = [&](StreamEnds& ends) -> std::optional<PipeStream> {
        if (!ends.parent) return std::nullopt;
        return PipeStream(executor, ends.parent.release());
    };
    child.stdin_ = wrap(*in);
    child.stdout_ = wrap(*out);
    child.stderr_ = wrap(*err);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : state_(std::move(other.state_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    // Moving from an optional leaves it engaged, so `other` would still seem to hold a stream; the
    // reset makes it empty. The moved shared_ptr is null by itself, which makes a later release()
    // of `other` stop early.
    other.stdin_.reset();
    other.stdout_.reset();
    other.stderr_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.stdin_.reset();
        other.stdout_.reset();
        other.stderr_.reset();
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    auto state = std::move(state_);
    if (!state) return;
    {
        // The status check and the kill happen under one lock, so a wait in another thread cannot
        // reap the child between them and free the pid for reuse.
        std::lock_guard lock(state->mutex);
        if (state->status) return;
        ::kill(state->pid, SIGKILL);
        auto reaped = state->try_reap_locked();
        if (!reaped || *reaped) return;  // reaped now, or not ours to reap
    }
    // A killed child ends within moments; wait for it on the blocking pool so
    // neither this thread nor the reactor is held up. Nobody else can reach the
    // state any more, so a blocking waitpid cannot race another reap.
    asio::post(runtime::blocking_pool(), [state] {
        int raw = 0;
        while (::waitpid(state->pid, &raw, 0) < 0 && errno == EINTR) {
        }
    });
}

int ChildProcess::pid() const { return state_ ? state_->pid : -1; }

std::optional<PipeStream> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeStream> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeStream> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::expected<void, ErrorChain> ChildProcess::kill() {
    if (!state_) return std::unexpected(ErrorChain("no child process"));
    std::lock_guard lock(state_->mutex);
    // Once reaped the pid may belong to someone else: never signal it then.
    if (state_->status) return {};
    // This only sends the signal; the child stays a zombie until a wait reaps it. A child that has
    // ended but is not yet reaped still owns its pid, so the call succeeds then too.
    if (::kill(state_->pid, SIGKILL) != 0) {
        return std::unexpected(os_error(errno).context(fmt::format("killing process {}", state_->pid)));
    }
    return {};
}

std::expected<std::optional<ExitStatus>, ErrorChain> ChildProcess::try_wait() {
    if (!state_) return std::unexpected(ErrorChain("no child process"));
    std::lock_guard lock(state_->mutex);
    return state_->try_reap_locked();
}

// Each round first tries to reap, then sleeps until the pidfd becomes readable, which it does when
// the child ends. Of several waits, one gets the status from waitpid and the others read the
// stored copy. An aborted wait changes nothing in the state, so the child can be waited for again.
Task<std::expected<ExitStatus, ErrorChain>> ChildProcess::wait() {
    // Hold the state itself: the awaiting task must not depend on `this` moving.
    auto state = state_;
    if (!state) co_return std::unexpected(ErrorChain("no child process"));
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            auto reaped = state->try_reap_locked();
            if (!reaped) co_return std::unexpected(reaped.error());
            if (*reaped) co_return **reaped;
        }
        int watch_fd = state->pidfd >= 0 ? ::fcntl(state->pidfd, F_DUPFD_CLOEXEC, 0) : -1;
        if (watch_fd >= 0) {
            // A copy of the pidfd, so concurrent waits each register their own.
            PipeStream watch(executor, watch_fd);
            auto [error] = co_await watch.async_wait(PipeStream::wait_read, asio::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted) runtime::throw_aborted();
            if (error) co_return std::unexpected(ErrorChain(error.message()).context("waiting for a child process"));
        } else {
            asio::steady_timer timer(executor, POLL_PERIOD);
            auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error) runtime::throw_aborted();
        }
    }
}

// Blocks the calling thread, unlike wait(). The first try to reap comes before the clock is looked
// at, so a limit of zero is a plain check.
std::expected<std::optional<ExitStatus>, ErrorChain> ChildProcess::wait_for(Duration limit) {
    if (!state_) return std::unexpected(ErrorChain("no child process"));
    auto deadline = runtime::Clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            auto reaped = state_->try_reap_locked();
            if (!reaped || *reaped) return reaped;
        }
        auto left = deadline - runtime::Clock::now();
        if (left <= Duration::zero()) return std::nullopt;
        // Rounding up matters for the last stretch: 0.4 ms becomes 1 ms, whereas 0 would make poll
        // return at once and the loop spin. The cap of 1000 ms keeps the value within int; 2500 ms
        // left takes polls of up to 1000, 1000 and 500 ms.
        auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (state_->pidfd >= 0) {
            pollfd watch{state_->pidfd, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(std::min<long long>(left_ms, 1000)));
        } else {
            std::this_thread::sleep_for(std::min<Duration>(left, POLL_PERIOD));
        }
    }
}

// ---------------------------------------------------------------------------

namespace {

struct Collected {
    std::string text;
    boost::system::error_code error;
};

// End of stream is the normal end and leaves `error` empty; with another error the text read so
// far is kept beside it.
Task<Collected> read_to_end(PipeStream& stream) {
    Collected result;
    char buffer[8192];
    for (;;) {
        auto [error, count] =
            co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        result.text.append(buffer, count);
        if (error == asio::error::eof) co_return result;
        if (error) {
            result.error = error;
            co_return result;
        }
    }
}

// Both streams are read at the same time: were they read in turn, a child filling the other pipe
// would block and never finish. End of stream arrives only when every holder of a write end has
// closed it, a grandchild included, so the limit has to cover that too.
Task<std::expected<ProcessOutput, ErrorChain>> collect(ChildProcess& child, PipeStream& out, PipeStream& err) {
    using namespace asio::experimental::awaitable_operators;
    auto [stdout_part, stderr_part] = co_await (read_to_end(out) && read_to_end(err));
    for (const auto* part : {&stdout_part, &stderr_part}) {
        if (part->error) co_return std::unexpected(ErrorChain(part->error.message()).context("reading the output"));
    }
    auto status = co_await child.wait();
    if (!status) co_return std::unexpected(status.error());
    co_return ProcessOutput{*status, std::move(stdout_part.text), std::move(stderr_part.text)};
}

// Owns the child: when the task is aborted, unwinding this frame kills it.
Task<std::expected<ProcessOutput, ErrorChain>> finish(ChildProcess child, std::string program, Duration limit) {
    // The dereferences below need both outputs spawned as pipes, which run_process sees to.
    // collect() takes references to these locals, and they stay alive in this frame while it is
    // awaited.
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    auto finished = co_await runtime::timeout(limit, collect(child, *out, *err));
    if (finished) {
        // Returning here after a read error destroys a child that is not yet reaped, which kills
        // it. After success it has been reaped, and the destructor leaves the pid alone.
        if (!*finished) co_return std::unexpected(finished->error().context(fmt::format("running \"{}\"", program)));
        co_return std::move(**finished);
    }
    (void)child.kill();
    (void)co_await child.wait();
    // The answer comes after the kill and the wait above, so the caller does not hear of the
    // time-out while the child is still being ended.
    co_return std::unexpected(ErrorChain(std::string(TIMED_OUT))
                                  .context(fmt::format("\"{}\" did not finish in time", program)));
}

}  // namespace

LineReader::LineReader(PipeStream stream, std::size_t max_line) : stream_(std::move(stream)), max_line_(max_line) {}

std::optional<LineReader::Line> LineReader::take_line() {
    // Bytes before `scanned_` are known to hold no line feed: each byte is looked
    // at once however many reads a long line takes.
    auto end = pending_.find('\n', scanned_);
    if (end == std::string::npos) {
        scanned_ = pending_.size();
        return std::nullopt;
    }
    Line line{{}, pending_cut_};
    if (end + 1 == pending_.size()) {
        // The usual case, and the one that matters for a long line: no copy.
        line.text = std::move(pending_);
        line.text.pop_back();
        pending_.clear();
    } else {
        line.text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
    }
    scanned_ = 0;
    pending_cut_ = false;
    // Applies when the line feed arrived together with the bytes that passed the limit. With a
    // limit of 4, "abcdefg" becomes "abcd" marked as cut, the same result as when next() cuts the
    // line across reads.
    if (line.text.size() > max_line_) {
        line.text.resize(max_line_);
        line.cut = true;
    } else if (!line.cut && !line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
    }
    return line;
}

// Hands out buffered lines before reading again, and gives none once the stream has ended and
// nothing is left. The partial line lives in members, so a wait that is aborted keeps it for the
// next call.
Task<std::expected<std::optional<LineReader::Line>, ErrorChain>> LineReader::next() {
    char buffer[8192];
    for (;;) {
        if (auto line = take_line()) co_return line;
        if (ended_) {
            // `pending_cut_` matters when the limit is 0: the cut line is then empty but still has
            // to be handed out.
            if (pending_.empty() && !pending_cut_) co_return std::nullopt;
            // The last line ended with the stream rather than a line feed.
            pending_ += '\n';
            continue;
        }
        auto [error, count] =
            co_await stream_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) runtime::throw_aborted();
        std::string_view chunk(buffer, count);
        if (discarding_) {
            // Drop everything up to the end of the over-long line.
            auto end = chunk.find('\n');
            if (end == std::string_view::npos) {
                chunk = {};
            } else {
                discarding_ = false;
                // Ends the cut line kept in `pending_`. With a limit of 4, "abcdef" leaves "abcd";
                // a next read of "g\nxy" makes it "abcd\nxy", so the cut line goes out and "xy"
                // starts the next one.
                pending_ += '\n';
                chunk.remove_prefix(end + 1);
            }
        }
        pending_.append(chunk);
        // Only the current (unfinished) line can be over-long here: complete lines
        // are handed out before the next read, so only the new bytes need a look.
        if (pending_.find('\n', scanned_) == std::string::npos) {
            scanned_ = pending_.size();
            // Cutting here bounds the memory: an unfinished line holds at most `max_line_` bytes
            // plus one read.
            if (pending_.size() > max_line_) {
                pending_.resize(max_line_);
                scanned_ = max_line_;
                pending_cut_ = true;
                discarding_ = true;
            }
        }
        if (error == asio::error::eof) {
            ended_ = true;
            discarding_ = false;
        } else if (error) {
            co_return std::unexpected(ErrorChain(error.message()).context("reading a line"));
        }
    }
}

// Input is the null device, so a child that reads it gets end of stream at once. finish() takes
// the child by value, which ties the child's life to that frame from here on.
Task<std::expected<ProcessOutput, ErrorChain>> run_process(ProcessOptions options, Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto spawned = ChildProcess::spawn(executor, options, {Stdio::null(), Stdio::pipe(), Stdio::pipe()});
    if (!spawned) co_return std::unexpected(spawned.error());
    co_return co_await finish(std::move(*spawned), std::move(options.program), limit);
}

}  // namespace drevon_connector_core::platform
