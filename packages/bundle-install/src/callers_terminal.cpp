// Leaving the terminal of the user a root program was started for.
#include <signal.h>
#include <unistd.h>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {

void leave_callers_terminal() {
    // Ignored first: a program that leads its process group (as a shell starts
    // one) cannot start a session, and these keep it whole all the same.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (const int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP}) ::sigaction(signal, &ignore, nullptr);
    // Out of the caller's session, the caller can no longer send SIGCONT either,
    // and its terminal no longer signals us at all.
    ::setsid();
}

}  // namespace zelvo::bundle_install
