#pragma once
// A user who stops every process of theirs that a root program runs, over and
// over, as soon as it takes their ids: the root program must not wait for it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "folder_mover.hpp"

namespace zelvo::bundle_install::testing {

class UserStopper {
public:
    // Stops, as nobody, the processes of the process group `group` (a root
    // program that leads it) until dropped. Sent as nobody, the signal reaches
    // only nobody's processes, and only in that group.
    explicit UserStopper(pid_t group) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[1]);
            const uid_t user = nobody_id();
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(3);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            pollfd dropped{ends[0], POLLIN, 0};
            while (::poll(&dropped, 1, 0) == 0 && std::chrono::steady_clock::now() < give_up)
                ::kill(-group, SIGSTOP);
            // What it left stopped (when the root program was killed instead
            // of ending) goes with it.
            ::kill(-group, SIGKILL);
            ::_exit(0);
        }
        ::close(ends[0]);
        dropped_ = ends[1];
    }
    UserStopper(const UserStopper&) = delete;
    UserStopper& operator=(const UserStopper&) = delete;
    ~UserStopper() {
        if (dropped_ >= 0) ::close(dropped_);
        if (pid_ > 0)
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
    }

private:
    pid_t pid_ = -1;
    int dropped_ = -1;
};

}  // namespace zelvo::bundle_install::testing
