/*
 * Starts programs with fork and execv, either waited for (run_program) or detached through a
 * second fork (spawn_detached), and turns their endings into results and text. Both use a
 * close-on-exec pipe to tell a failed exec from a program that ran: the child writes its errno
 * there on failure, and a successful exec closes the pipe without data.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvo_installer {
namespace {

// The pointers borrow the strings' storage, so argv must stay alive and unchanged while they are
// used. execv requires the closing null.
std::vector<char*> argument_pointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Reads the errno a child wrote before exec failed; 0 when exec succeeded (the
// close-on-exec pipe closed without data).
int exec_error(int read_end) {
    int code = 0;
    ssize_t got;
    do got = ::read(read_end, &code, sizeof code);
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof code) ? code : 0;
}

void report_and_exit(int write_end) {
    // errno is copied first, before another call can change it. _exit skips the exit handlers and
    // stdio buffers inherited from the parent.
    const int code = errno;
    [[maybe_unused]] auto ignored = ::write(write_end, &code, sizeof code);
    _exit(127);
}

struct ClosedAtEnd {
    int fd = -1;
    ~ClosedAtEnd() {
        if (fd >= 0) ::close(fd);
    }
};

// The first MAX_KEPT_ERROR_BYTES of what the child wrote, without the trailing line breaks.
std::string read_kept_errors(int file) {
    std::string text(MAX_KEPT_ERROR_BYTES, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        // The child's descriptor shares this file's offset, which its writes have moved to the
        // end, so reading needs explicit positions from 0.
        const ssize_t got = ::pread(file, text.data() + used, text.size() - used, static_cast<off_t>(used));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

InstallResult classify(const RunOutcome& outcome) {
    // The kind is tested first because a spawn failure carries code 0, which would otherwise pass
    // for success.
    if (outcome.kind != RunOutcome::Kind::exited) return InstallResult::failure;
    if (outcome.code == 0) return InstallResult::success;
    if (outcome.code == 126) return InstallResult::cancelled;
    return InstallResult::failure;
}

std::string describe(const RunOutcome& outcome) {
    // Adds the detail only when there is one: status 127 with detail "x" gives "the install
    // command exited with status 127: x".
    const auto with_detail = [&outcome](std::string text) {
        if (!outcome.detail.empty()) text += ": " + outcome.detail;
        return text;
    };
    switch (outcome.kind) {
        case RunOutcome::Kind::exited:
            return with_detail("the install command exited with status " + std::to_string(outcome.code));
        case RunOutcome::Kind::signalled:
            return with_detail("the install command was ended by signal " + std::to_string(outcome.code));
        case RunOutcome::Kind::spawn_failed: return with_detail("the install command could not be started");
    }
    return "unknown outcome";
}

RunOutcome run_program(const std::vector<std::string>& argv, ChildErrors errors) {
    if (argv.empty()) return {RunOutcome::Kind::spawn_failed, 0, "no program"};
    // An anonymous file, not a pipe: the child never waits for a reader, and what
    // it wrote is read once it has ended.
    ClosedAtEnd kept;
    if (errors == ChildErrors::kept) {
        kept.fd = ::memfd_create("child-errors", MFD_CLOEXEC);
        if (kept.fd < 0)
            return {RunOutcome::Kind::spawn_failed, 0,
                    std::string("couldn't keep the child's standard error: ") + std::strerror(errno)};
    }
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {RunOutcome::Kind::spawn_failed, 0, std::strerror(errno)};
    // Built before the fork, because in a multithreaded process the child must not allocate:
    // another thread may have held the allocator's lock.
    auto pointers = argument_pointers(argv);
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved because the close calls may overwrite errno.
        const int code = errno;
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return {RunOutcome::Kind::spawn_failed, 0, std::strerror(code)};
    }
    if (pid == 0) {
        ::close(pipe_ends[0]);
        // The duplicate on standard error does not inherit close-on-exec, so it survives execv
        // while the original descriptor closes.
        if (kept.fd >= 0 && ::dup2(kept.fd, STDERR_FILENO) < 0) report_and_exit(pipe_ends[1]);
        ::execv(pointers[0], pointers.data());
        report_and_exit(pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    // Blocks until the exec has succeeded or failed. The parent's write end has to be closed
    // before this, or the read would never reach end of file.
    const int failed_exec = exec_error(pipe_ends[0]);
    ::close(pipe_ends[0]);
    int raw = 0;
    // The child is reaped even after a failed exec, so it leaves no zombie.
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return {RunOutcome::Kind::spawn_failed, 0, std::strerror(errno)};
    }
    // Checked before the status, since a failed exec would otherwise look like a program that
    // exited with 127.
    if (failed_exec != 0) return {RunOutcome::Kind::spawn_failed, 0, argv[0] + ": " + std::strerror(failed_exec)};
    const std::string said = kept.fd >= 0 ? read_kept_errors(kept.fd) : std::string();
    if (WIFSIGNALED(raw)) return {RunOutcome::Kind::signalled, WTERMSIG(raw), said};
    return {RunOutcome::Kind::exited, WEXITSTATUS(raw), said};
}

bool spawn_detached(const std::vector<std::string>& argv, std::string& error) {
    if (argv.empty()) {
        error = "no program";
        return false;
    }
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    auto pointers = argument_pointers(argv);
    const pid_t middle = ::fork();
    if (middle < 0) {
        error = std::strerror(errno);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return false;
    }
    if (middle == 0) {
        // The intermediate child starts a new session and leaves at once, so the
        // program is adopted by init and never waits on us.
        ::close(pipe_ends[0]);
        ::setsid();
        const pid_t program = ::fork();
        if (program < 0) report_and_exit(pipe_ends[1]);
        // This exit lets the parent's waitpid return while the program runs on.
        if (program > 0) _exit(0);
        // The signal mask is inherited across fork and exec, so it is emptied to start the program
        // with no signals blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(pointers[0], pointers.data());
        report_and_exit(pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    // Reaches end of file once the intermediate child has exited and the program's exec has closed
    // the last write end; a failure of either the second fork or the exec arrives here as an
    // errno.
    const int failed = exec_error(pipe_ends[0]);
    ::close(pipe_ends[0]);
    // Reaps only the intermediate child; how the program itself ends is not observed.
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {}
    if (failed != 0) {
        error = argv[0] + ": " + std::strerror(failed);
        return false;
    }
    return true;
}

}  // namespace zelvo_installer
