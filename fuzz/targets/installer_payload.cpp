// The installer's root tool on any package bytes: whatever it accepts lands
// only under the target's Applications folder, with capped modes and links that
// stay inside their own item, and nothing temporary is left. The target lies in
// a private folder of its own, so anything written beside it shows.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_target.hpp"
#include "payload_install.hpp"

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& folder) {
    const auto relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

void check_installed(const fs::path& applications) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(applications, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (error) std::abort();
        const auto& path = it->path();
        if (path.filename().string().starts_with(".zelvo-")) std::abort();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) std::abort();
        if (S_ISLNK(info.st_mode)) {
            // A link resolves (where it resolves at all) inside its own item.
            const auto item = applications / path.lexically_relative(applications).begin()->string();
            const auto resolved = fs::weakly_canonical(path, error);
            if (!error && !inside(resolved, fs::canonical(item, error))) std::abort();
            continue;
        }
        if ((info.st_mode & 07022) != 0) std::abort();
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) std::abort();
    }
}

}  // namespace

FUZZ_TARGET(installer_payload) {
    static const fs::path outer = [] {
        std::string pattern = (fs::temp_directory_path() / "fuzz-installer-payload-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    const fs::path target = outer / "target";
    std::error_code error;
    fs::create_directory(target, error);
    // Unpacked in this process, so the fuzzer sees the parser's coverage.
    const auto package = zelvo::bundle_install::sealed_copy_of_bytes(zelvo_fuzz::as_text(data, size));
    if (!package) std::abort();
    (void)zelvo_installer::tool::install_payload(*package, target, zelvo::bundle_install::system_renames(),
                                                 zelvo::bundle_install::unpack_here);

    for (const auto& item : fs::directory_iterator(outer, error)) {
        if (item.path() != target) std::abort();
    }
    for (const auto& item : fs::directory_iterator(target, error)) {
        if (item.path().filename() != "Applications") std::abort();
    }
    check_installed(target / "Applications");
    fs::remove_all(target / "Applications", error);
}
