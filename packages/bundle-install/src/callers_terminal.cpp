// Leaving the terminal of the user a root program was started for.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {

void leave_callers_terminal() {
    // Ignored first, so no key lands between here and the new session.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (const int signal : TERMINAL_SIGNALS) ::sigaction(signal, &ignore, nullptr);
    // Out of the caller's session, the caller can no longer send SIGCONT either,
    // and its terminal no longer signals us at all.
    if (::setsid() >= 0) return;
    // The leader of a process group (as pkexec leaves us when a shell started it)
    // cannot start a session: the work goes on in a child, which can, and this
    // process waits for it and ends as it ends. Should fork fail, the work stays
    // here, in the caller's session with the signals ignored.
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        ::setsid();
        return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(1);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace zelvo::bundle_install
