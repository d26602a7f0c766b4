#pragma once
// A root program started the way pkexec starts it: the interval timers, resource
// limits, signal actions and mask and process group its caller set survive
// exec into it. The launcher forks, takes on such a state in the child and
// execs the program there.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::bundle_install::testing {

// What a caller leaves behind.
struct CallerState {
    const char* name = "";
    int timer = -1;  // an interval timer (ITIMER_*) armed for `timer_after`
    std::chrono::milliseconds timer_after{0};
    int limit = -1;  // a resource limit (RLIMIT_*) lowered to `limit_to`
    rlim_t limit_to = 0;
    bool hard_limit_too = false;  // only CAP_SYS_RESOURCE raises a hard limit again
    const char* refusal = "";     // how a root program refuses the limit when it cannot raise it
    bool block_all_signals = false;
    int pending = 0;  // a signal raised while all are blocked, pending at exec
    bool ignore_sigchld_leading_group = false;  // as a shell starts a command
};

// Timers and signal states: the large packages keep the programs at work for
// seconds, past each timer (which must not fire before main even on a loaded
// machine, hence no shorter).
inline std::vector<CallerState> inherited_timers_and_signals() {
    using std::chrono::milliseconds;
    return {
        {.name = "ITIMER_REAL armed for 1 s", .timer = ITIMER_REAL, .timer_after = milliseconds(1000)},
        {.name = "ITIMER_VIRTUAL armed for 0.5 s", .timer = ITIMER_VIRTUAL, .timer_after = milliseconds(500)},
        {.name = "ITIMER_PROF armed for 0.5 s", .timer = ITIMER_PROF, .timer_after = milliseconds(500)},
        {.name = "every signal blocked, SIGALRM pending", .block_all_signals = true, .pending = SIGALRM},
        {.name = "SIGCHLD ignored, leading its process group", .ignore_sigchld_leading_group = true},
    };
}

// Limits lowered below what a large, deep package needs: the soft limit alone,
// or the hard one too.
inline std::vector<CallerState> inherited_limits(bool hard_too) {
    return {
        {.name = hard_too ? "RLIMIT_FSIZE of 1 MiB, soft and hard" : "RLIMIT_FSIZE of 1 MiB, soft",
         .limit = RLIMIT_FSIZE,
         .limit_to = 1 << 20,
         .hard_limit_too = hard_too,
         .refusal = "the file-size limit (RLIMIT_FSIZE) of 1048576 bytes is below"},
        {.name = hard_too ? "RLIMIT_CPU of 1 s, soft and hard" : "RLIMIT_CPU of 1 s, soft",
         .limit = RLIMIT_CPU,
         .limit_to = 1,
         .hard_limit_too = hard_too,
         .refusal = "the processor-time limit (RLIMIT_CPU) of 1 seconds is below"},
        {.name = hard_too ? "RLIMIT_NOFILE of 32, soft and hard" : "RLIMIT_NOFILE of 32, soft",
         .limit = RLIMIT_NOFILE,
         .limit_to = 32,
         .hard_limit_too = hard_too,
         .refusal = "the open-file limit (RLIMIT_NOFILE) of 32 files is below"},
        {.name = hard_too ? "RLIMIT_STACK of 32 KiB, soft and hard" : "RLIMIT_STACK of 32 KiB, soft",
         .limit = RLIMIT_STACK,
         .limit_to = 32 << 10,
         .hard_limit_too = hard_too,
         .refusal = "the stack-size limit (RLIMIT_STACK) of 32768 bytes is below"},
    };
}

// Whether a program that root starts here may raise hard limits.
inline bool root_may_raise_hard_limits() { return ::prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE, 0, 0, 0) == 1; }

namespace detail {

// Out of the bounding and inheritable sets, so root's program lacks it after exec.
inline bool drop_resource_capability() {
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) return false;
    sets[CAP_TO_INDEX(CAP_SYS_RESOURCE)].inheritable &= ~CAP_TO_MASK(CAP_SYS_RESOURCE);
    return ::syscall(SYS_capset, &header, sets) == 0;
}

// In the child between fork and exec: system calls only. The timer goes last,
// so that it counts from exec.
inline bool take_on(const CallerState& state, bool without_resource_capability) {
    if (without_resource_capability && !drop_resource_capability()) return false;
    if (state.limit >= 0) {
        rlimit limit{};
        if (::getrlimit(state.limit, &limit) != 0) return false;
        limit.rlim_cur = state.limit_to;
        if (state.hard_limit_too) limit.rlim_max = state.limit_to;
        if (::setrlimit(state.limit, &limit) != 0) return false;
    }
    if (state.ignore_sigchld_leading_group && (::signal(SIGCHLD, SIG_IGN) == SIG_ERR || ::setpgid(0, 0) != 0))
        return false;
    sigset_t all;
    ::sigfillset(&all);
    if (state.block_all_signals && ::sigprocmask(SIG_SETMASK, &all, nullptr) != 0) return false;
    if (state.pending != 0 && ::raise(state.pending) != 0) return false;
    if (state.timer >= 0) {
        itimerval armed{};
        armed.it_value.tv_sec = state.timer_after.count() / 1000;
        armed.it_value.tv_usec = state.timer_after.count() % 1000 * 1000;
        if (::setitimer(state.timer, &armed, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace detail

struct LaunchEnd {
    std::string fault{};  // the launch failed, or the program ran past the limit and was killed
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string errors{};  // its standard error
};

// Runs `argv` (argv[0] an absolute path) with exactly `environment`, standard
// error to `errors`, in a child that took on `state` (and, when asked, lost
// CAP_SYS_RESOURCE). `limit` only catches a hang.
inline LaunchEnd launch_as_left_by(const CallerState& state, std::vector<std::string> argv,
                                   std::vector<std::string> environment, const std::filesystem::path& errors,
                                   bool without_resource_capability = false,
                                   std::chrono::seconds limit = std::chrono::seconds(100)) {
    const auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (auto& text : texts) result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    };
    auto args = pointers(argv);
    auto envp = pointers(environment);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {.fault = "couldn't make a pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        // What failed, as an errno value; nothing arrives when exec succeeded.
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO &&
            detail::take_on(state, without_resource_capability))
            ::execve(args[0], args.data(), envp.data());
        const int error = errno;
        (void)::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return {.fault = "couldn't fork"};
    }
    LaunchEnd end;
    int error = 0;
    if (::read(report[0], &error, sizeof error) != 0)
        end.fault = std::string("couldn't take on the caller's state: ") + std::strerror(error);
    ::close(report[0]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(child, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            end.fault = "still running at the time limit";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waited < 0) end.fault = "couldn't wait for the program";
    if (waited > 0 && WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    if (waited > 0 && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    std::ifstream in(errors);
    end.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return end;
}

}  // namespace zelvo::bundle_install::testing
