// Putting a root program's process state in a known form. pkexec resets
// neither the caller's signal actions and mask, nor its interval timers, nor
// its resource limits, and execve keeps them all: any of them could end the
// program part-way, leaving half an install behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

// An install takes seconds of processor time; an hour covers the slowest
// machine many times over.
constexpr rlim_t PROCESSOR_SECONDS = 60 * 60;
// Removing a tree holds up to 256 folders open and unpacking about 200; 1024
// (the usual default) leaves room for the rest: standard streams, the package
// copy, syslog, the pipes to children.
constexpr rlim_t OPEN_FILES = 1024;
// The package copy (up to 1 GiB) is mapped, besides the program, its libraries
// and libarchive's buffers.
constexpr rlim_t MEMORY_BYTES = rlim_t{4} << 30;
// The usual default; the programs' deepest calls (libarchive, buffers of 64 KiB
// on the stack) take well under the least they are let run with.
constexpr rlim_t STACK_BYTES = rlim_t{8} << 20;
constexpr rlim_t LEAST_STACK_BYTES = rlim_t{1} << 20;

struct Limit {
    int resource;
    const char* shown;
    const char* unit;
    rlim_t wanted;  // what the limit is set to
    rlim_t needed;  // the least an install works with
};

constexpr Limit LIMITS[] = {
    {RLIMIT_FSIZE, "the file-size limit (RLIMIT_FSIZE)", "bytes", RLIM_INFINITY, MAX_UNPACKED_BYTES},
    {RLIMIT_CPU, "the processor-time limit (RLIMIT_CPU)", "seconds", RLIM_INFINITY, PROCESSOR_SECONDS},
    {RLIMIT_NOFILE, "the open-file limit (RLIMIT_NOFILE)", "files", OPEN_FILES, OPEN_FILES},
    {RLIMIT_AS, "the address-space limit (RLIMIT_AS)", "bytes", RLIM_INFINITY, MEMORY_BYTES},
    {RLIMIT_DATA, "the data-size limit (RLIMIT_DATA)", "bytes", RLIM_INFINITY, MEMORY_BYTES},
    // A tiny stack ends the program with SIGSEGV part-way; the main stack grows
    // up to the limit in force when it grows, not the one it started with.
    {RLIMIT_STACK, "the stack-size limit (RLIMIT_STACK)", "bytes", STACK_BYTES, LEAST_STACK_BYTES},
};

bool ignored_on_purpose(int signal) {
    return signal == SIGXFSZ || std::ranges::find(TERMINAL_SIGNALS, signal) != TERMINAL_SIGNALS.end();
}

void reset_signals() {
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    // SIGKILL, SIGSTOP and the C library's own signals refuse a new action: they need none.
    for (int signal = 1; signal < NSIG; ++signal) {
        // Ignoring a signal drops it when pending (a timer's, held back by a blocked mask).
        action.sa_handler = SIG_IGN;
        ::sigaction(signal, &action, nullptr);
        action.sa_handler = ignored_on_purpose(signal) ? SIG_IGN : SIG_DFL;
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void disarm_timers() {
    const itimerval off{};
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) ::setitimer(timer, &off, nullptr);
}

// Sets `limit` as wanted. Without the right to raise a hard limit, the soft
// limit goes up to the hard one, which must then be at least what is needed.
std::expected<void, std::string> set_limit(const Limit& limit) {
    const rlimit wanted{limit.wanted, limit.wanted};
    if (::setrlimit(limit.resource, &wanted) == 0) return {};
    const int refused = errno;
    rlimit current{};
    if (::getrlimit(limit.resource, &current) == 0 && current.rlim_max >= limit.needed) {
        current.rlim_cur = current.rlim_max;
        if (::setrlimit(limit.resource, &current) == 0) return {};
    }
    return std::unexpected(std::string(limit.shown) + " of " + std::to_string(current.rlim_max) + " " + limit.unit +
                           " is below the " + std::to_string(limit.needed) +
                           " an install needs and cannot be raised: " + std::generic_category().message(refused));
}

}  // namespace

std::expected<void, std::string> reset_process_state() {
    ::umask(022);
    // Disarmed first, so no timer's signal comes after the signals are reset.
    disarm_timers();
    reset_signals();
    // A root program's core would land in the caller's working folder.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    for (const auto& limit : LIMITS) {
        if (auto set = set_limit(limit); !set) return set;
    }
    return {};
}

}  // namespace zelvo::bundle_install
