// The installer's /proc reading: a status text's user id and a command line's
// program name, then the running-application check on that name.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "running_apps.hpp"

using namespace zelvo_installer;

FUZZ_TARGET(installer_proc) {
    const auto text = zelvo_fuzz::as_text(data, size);
    (void)effective_uid_of(text);
    const auto name = program_name_from_cmdline(text);
    if (name && (name->empty() || name->find('/') != std::string::npos)) std::abort();
    const auto refusal = running_refusal({{std::nullopt, name}}, InstallerIdentity{});
    if (refusal && name != "Fusion360" && name != "Autodesk Fusion") std::abort();
}
