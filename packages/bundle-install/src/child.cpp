// Children waited for with a deadline. A pidfd wakes the wait as soon as the
// child ends; a short tick notices a stop, which no pidfd reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

using Clock = std::chrono::steady_clock;
// How often a wait looks whether the child stopped.
constexpr std::chrono::milliseconds TICK{20};

// Waits for `fds` until one is ready or `until` (capped at one tick) passes.
void poll_until(pollfd* fds, nfds_t count, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const auto wait = std::clamp(left, std::chrono::milliseconds(0), TICK);
    const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    (void)ready;  // EINTR or a timeout: the caller looks again either way
}

}  // namespace

// Without a pidfd (a kernel before 5.3), the wait looks every tick instead.
Child::Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), outcome_(other.outcome_) {}

Child::~Child() {
    if (pid_ > 0 && !outcome_) end_now();
}

void Child::look() {
    if (outcome_ || pid_ <= 0) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOHANG) != 0) {
        // Nothing to wait for (an inherited SIGCHLD set to be ignored reaps it
        // unseen): it is gone, and nothing says it went well.
        if (errno == ECHILD) outcome_ = Outcome{End::vanished, 0};
        return;
    }
    if (info.si_pid == 0) return;
    switch (info.si_code) {
    case CLD_EXITED:
        outcome_ = Outcome{End::exited, info.si_status};
        return;
    case CLD_KILLED:
    case CLD_DUMPED:
        outcome_ = Outcome{End::signalled, info.si_status};
        return;
    case CLD_STOPPED:
    case CLD_TRAPPED:
        kill_and_reap(End::stopped);
        return;
    default:
        return;
    }
}

void Child::kill_and_reap(End why) {
    ::kill(pid_, SIGKILL);
    const auto until = Clock::now() + REAP_LIMIT;
    for (;;) {
        siginfo_t info{};
        const int waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
        if ((waited == 0 && info.si_pid != 0) || (waited != 0 && errno == ECHILD) || Clock::now() >= until) break;
        pollfd watch{pidfd_.get(), POLLIN, 0};
        poll_until(&watch, pidfd_ ? 1 : 0, until);
    }
    outcome_ = Outcome{why, SIGKILL};
}

bool Child::wait_for_input(int fd, Deadline deadline) {
    for (;;) {
        pollfd watch[2] = {{fd, POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
        // Input goes first: a child that wrote and ended leaves it behind.
        if (::poll(watch, 1, 0) > 0) return true;
        look();
        if (outcome_) return false;
        if (Clock::now() >= deadline) {
            kill_and_reap(End::late);
            return false;
        }
        poll_until(watch, pidfd_ ? 2 : 1, deadline);
    }
}

Child::Outcome Child::finish(Deadline deadline) {
    for (;;) {
        look();
        if (outcome_) return *outcome_;
        if (Clock::now() >= deadline) {
            kill_and_reap(End::late);
            return *outcome_;
        }
        pollfd watch{pidfd_.get(), POLLIN, 0};
        poll_until(&watch, pidfd_ ? 1 : 0, deadline);
    }
}

Child::Outcome Child::end_now() {
    look();
    if (!outcome_) kill_and_reap(End::signalled);
    return *outcome_;
}

bool keep_only_descriptor(int kept, int null) {
    // Both go above 2 first: either may sit on 0-2 when this process began
    // with those closed.
    const int high_kept = ::fcntl(kept, F_DUPFD, 3);
    const int high_null = ::fcntl(null, F_DUPFD, 3);
    if (high_kept < 0 || high_null < 0) return false;
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(high_null, fd) != fd) return false;
    if (::dup2(high_kept, 3) != 3) return false;
    return ::syscall(SYS_close_range, 4U, ~0U, 0U) == 0;
}

std::string describe(const Child::Outcome& outcome) {
    switch (outcome.how) {
    case Child::End::exited:
        return "ended with status " + std::to_string(outcome.code);
    case Child::End::signalled:
        return "was ended by signal " + std::to_string(outcome.code) + " (" + ::strsignal(outcome.code) + ")";
    case Child::End::stopped:
        return "was stopped";
    case Child::End::late:
        return "ran out of time";
    case Child::End::vanished:
        return "could not be waited for";
    }
    return "ended";
}

}  // namespace zelvo::bundle_install
