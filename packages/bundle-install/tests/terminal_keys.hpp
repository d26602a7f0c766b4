#pragma once
// A root program run as a job on a terminal of its own, the way a caller's
// terminal runs what pkexec starts, with the keys that stop (^Z) and end (^C,
// ^\) a foreground job typed while it works. The test holds the terminal's
// master side; a keeper process leads the terminal's session and waits for the
// program, reporting how it ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace zelvo::bundle_install::testing {

// Where the program sits on its terminal: leading the foreground job (as a shell
// starts a command), or inside the foreground job of whatever started it there.
enum class Placement { leads_the_job, inside_the_job };

struct TerminalRun {
    // Empty when the keys reached the program while it worked and it then ended
    // by itself; otherwise what went wrong (killed, stopped, ended too soon).
    std::string fault;
    int exit_code = -1;
    // Whether the program, or the child it went on in, was in a session other
    // than the terminal's while it worked.
    bool left_the_session = false;
    // Everything the terminal showed: the program's output and the keys' echo.
    std::string shown;
};

namespace detail {

// The fields of /proc/<pid>/stat after the command name: [0] is the state,
// [3] the session, [19] the start time. Empty once the process is gone.
inline std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    std::vector<std::string> fields;
    if (name_end == std::string::npos) return fields;
    std::istringstream rest(text.substr(name_end + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields.size() > 19 ? fields : std::vector<std::string>{};
}

// Whether `fd` has something to read (or has reached its end) within `milliseconds`.
inline bool readable(int fd, int milliseconds) {
    pollfd wanted{fd, POLLIN, 0};
    return ::poll(&wanted, 1, milliseconds) > 0;
}

// Adds what the terminal shows within `milliseconds` to `shown`. False once
// nothing more can show: every process has closed the terminal.
inline bool take_output(int master, std::string& shown, int milliseconds) {
    char buffer[4096];
    while (readable(master, milliseconds)) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) return false;
        shown.append(buffer, static_cast<std::size_t>(got));
        milliseconds = 0;
    }
    return true;
}

// Whether `program`, or a child of it, is in a session other than `keeper`'s.
inline bool works_in_another_session(pid_t program, pid_t keeper) {
    const auto elsewhere = [keeper](pid_t pid) {
        const auto fields = stat_fields(pid);
        return !fields.empty() && fields[3] != std::to_string(keeper);
    };
    if (elsewhere(program)) return true;
    std::ifstream children("/proc/" + std::to_string(program) + "/task/" + std::to_string(program) + "/children");
    for (pid_t child = 0; children >> child;)
        if (elsewhere(child)) return true;
    return false;
}

inline void do_nothing(int) {}

// The keeper: leads the terminal's session, starts the program in it, reports
// the program's id and then its wait status (killing it if it stopped).
[[noreturn]] inline void keep_terminal(const char* terminal, Placement placement, char* const* argv,
                                       char* const* envp, int report) {
    ::setsid();
    const int tty = ::open(terminal, O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(1);
    termios modes{};
    ::tcgetattr(tty, &modes);
    // Each key is echoed; NOFLSH keeps one key's signal from discarding the
    // echo of the one before.
    modes.c_lflag |= ISIG | ICANON | ECHO | ECHOCTL | NOFLSH;
    ::tcsetattr(tty, TCSANOW, &modes);
    // The keeper outlives the keys; the program gets the default actions back
    // with exec, as anything a shell starts does.
    struct sigaction caught {};
    caught.sa_handler = do_nothing;
    ::sigemptyset(&caught.sa_mask);
    for (const int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP}) ::sigaction(signal, &caught, nullptr);

    const pid_t program = ::fork();
    if (program == 0) {
        if (placement == Placement::leads_the_job) {
            // As a shell does: a process group of its own, put in the foreground.
            ::setpgid(0, 0);
            sigset_t quiet, before;
            ::sigemptyset(&quiet);
            ::sigaddset(&quiet, SIGTTOU);
            ::sigprocmask(SIG_BLOCK, &quiet, &before);
            ::tcsetpgrp(tty, ::getpid());
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
        }
        for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    (void)::write(report, &program, sizeof program);
    int status = 0;
    while (::waitpid(program, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
        ::kill(program, SIGKILL);
        while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    (void)::write(report, &status, sizeof status);
    ::_exit(0);
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace detail

// Runs `argv` (argv[0] an absolute path) with exactly `environment` on a fresh
// terminal, waits until `at_work` answers true, types ^C, ^Z and ^\ on the
// terminal, and waits for the program to end. The keys count only when they
// reached the program before it ended: a program that ended first is a fault
// too, so a run that tested nothing never passes. `limit` bounds each wait.
inline TerminalRun type_keys_while_it_works(std::vector<std::string> argv, std::vector<std::string> environment,
                                            Placement placement, const std::function<bool()>& at_work,
                                            std::chrono::seconds limit = std::chrono::seconds(100)) {
    using Clock = std::chrono::steady_clock;
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        run.fault = "couldn't open a terminal: " + std::string(std::strerror(errno));
        return run;
    }
    const std::string terminal = ::ptsname(master);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(master);
        run.fault = "couldn't make a pipe";
        return run;
    }
    auto args = detail::pointers(argv);
    auto envp = detail::pointers(environment);
    const pid_t keeper = ::fork();
    if (keeper == 0) detail::keep_terminal(terminal.c_str(), placement, args.data(), envp.data(), report[1]);
    ::close(report[1]);

    pid_t program = -1;
    int status = 0;
    bool ended = false;
    // Sets `ended` once the keeper has reported how the program ended.
    auto wait_for_end = [&](Clock::time_point until) {
        while (!ended && Clock::now() < until) {
            detail::take_output(master, run.shown, 0);
            if (!detail::readable(report[0], 10)) continue;
            if (::read(report[0], &status, sizeof status) != sizeof status) break;
            ended = true;
        }
    };
    if (::read(report[0], &program, sizeof program) != sizeof program) {
        run.fault = "the terminal's keeper did not start the program";
    } else {
        auto deadline = Clock::now() + limit;
        while (!at_work()) {
            if (detail::readable(report[0], 0)) {
                wait_for_end(deadline);
                run.fault = "the program ended before it was at work";
                break;
            }
            if (Clock::now() > deadline) {
                run.fault = "the program was not at work within the time limit";
                break;
            }
            detail::take_output(master, run.shown, 1);
        }
        if (run.fault.empty()) {
            const auto working = detail::stat_fields(program);
            run.left_the_session = detail::works_in_another_session(program, keeper);
            const char keys[] = {0x03, 0x1a, 0x1c};
            (void)::write(master, keys, sizeof keys);
            // The terminal echoes each key right after it signalled its foreground job.
            deadline = Clock::now() + limit;
            while (Clock::now() < deadline && (run.shown.find("^C") == std::string::npos ||
                                               run.shown.find("^Z") == std::string::npos ||
                                               run.shown.find("^\\") == std::string::npos))
                if (!detail::take_output(master, run.shown, 10)) break;
            const auto after = detail::stat_fields(program);
            const bool worked_on = !working.empty() && !after.empty() && after[19] == working[19] &&
                                   after[0] != "Z" && after[0] != "X";
            wait_for_end(Clock::now() + limit);
            if (!ended)
                run.fault = "the program's end was not reported within the time limit";
            else if (WIFSIGNALED(status))
                run.fault = "the program was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                            ::strsignal(WTERMSIG(status)) + ")";
            else if (WIFSTOPPED(status))
                run.fault = "the program was stopped by signal " + std::to_string(WSTOPSIG(status)) + " (" +
                            ::strsignal(WSTOPSIG(status)) + ")";
            else if (!worked_on)
                run.fault = "the program ended before the keys reached it: it needs more work to test anything";
            else
                run.exit_code = WEXITSTATUS(status);
        }
    }
    if (!ended && program > 0) {
        ::kill(program, SIGKILL);
        wait_for_end(Clock::now() + limit);
    }
    ::close(report[0]);
    ::close(master);
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return run;
}

}  // namespace zelvo::bundle_install::testing
