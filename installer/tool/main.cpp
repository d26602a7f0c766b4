// zelvo-pkg-install -pkg <package> -target <folder>
// The installer's root tool, run through pkexec: installs the connector package
// into <folder>/Applications. Exit status 0 on success, 1 on failure (with the
// reason on standard error and in syslog), 2 on a wrong command line; never
// 126 or 127, which pkexec keeps for its own outcomes.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "payload_install.hpp"

namespace {

void report(const std::string& text) {
    ::syslog(LOG_ERR, "%s", text.c_str());
    std::fprintf(stderr, "zelvo-pkg-install: %s\n", text.c_str());
}

void note(const std::string& text) {
    ::syslog(LOG_WARNING, "%s", text.c_str());
    std::fprintf(stderr, "zelvo-pkg-install: %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    namespace bi = zelvo::bundle_install;
    // The caller's timers, limits and signal actions reach us through pkexec,
    // and any of them could end the install part-way.
    const auto reset = bi::reset_process_state();
    ::openlog("zelvo-pkg-install", LOG_PID, LOG_USER);
    if (!reset) {
        report(reset.error());
        return 1;
    }
    // pkexec leaves us on the caller's terminal, whose keys would otherwise stop
    // or end the install at any step.
    bi::leave_callers_terminal();
    if (argc != 5 || std::string_view(argv[1]) != "-pkg" || std::string_view(argv[3]) != "-target") {
        std::fprintf(stderr, "usage: zelvo-pkg-install -pkg <package> -target <folder>\n");
        return 2;
    }
    // The package is read with the rights of the user pkexec ran us for, so a
    // file that user could not read cannot be installed.
    const auto reader = bi::package_reader(std::getenv("PKEXEC_UID"));
    if (!reader) {
        report(reader.error());
        return 1;
    }
    const auto copy = bi::sealed_copy(argv[2], bi::MAX_PACKAGE_BYTES, *reader);
    if (!copy) {
        report(copy.error());
        return 1;
    }
    const auto installed = zelvo_installer::tool::install_payload(*copy, argv[4]);
    if (!installed) {
        report(installed.error());
        return 1;
    }
    if (!installed->leftover.empty())
        note("installed; what was left of the replaced copy stays in " + installed->leftover +
             " until the next install");
    return 0;
}
