// The installer's root tool on any package bytes: whatever it accepts lands
// only under the target's Applications folder, and nothing temporary is left.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_target.hpp"
#include "payload_install.hpp"

namespace fs = std::filesystem;

FUZZ_TARGET(installer_payload) {
    static const fs::path target = [] {
        std::string pattern = (fs::temp_directory_path() / "fuzz-installer-payload-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    const int file = ::memfd_create("payload", MFD_CLOEXEC);
    if (file < 0) return;
    for (std::size_t written = 0; written < size;) {
        const auto put = ::write(file, data + written, size - written);
        if (put <= 0) break;
        written += static_cast<std::size_t>(put);
    }
    (void)zelvo_installer::tool::install_payload(file, target);
    ::close(file);
    std::error_code error;
    for (const auto& item : fs::directory_iterator(target, error)) {
        if (item.path().filename() != "Applications") std::abort();
    }
    for (const auto& item : fs::directory_iterator(target / "Applications", error)) {
        if (item.path().filename().string().starts_with(".zelvo-")) std::abort();
    }
    fs::remove_all(target / "Applications", error);
}
