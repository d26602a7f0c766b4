// A release package's bytes (a gzip-compressed tar) unpacked into a fresh
// private folder, then the bundle looked for in it. Whatever the archive holds,
// nothing is written outside that folder, no mode gives more than rwxr-xr-x,
// and every link of an accepted package that leads somewhere leads into the
// bundle it lies in.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_target.hpp"
#include "package.hpp"

namespace fs = std::filesystem;
namespace updates = drevon_connector_lib::updates;

namespace {

bool lies_under(const fs::path& path, const fs::path& root) {
    auto rest = path.lexically_relative(root);
    return !rest.empty() && *rest.begin() != "..";
}

// Checks the unpacked tree; aborts on a broken promise.
void check_tree(const fs::path& folder, bool accepted) {
    std::error_code error;
    const auto outer = folder.parent_path();
    for (fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error), end;
         !error && walk != end; walk.increment(error)) {
        const auto& path = walk->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (!S_ISLNK(info.st_mode) && (info.st_mode & 07022) != 0) std::abort();
        if (!accepted || !S_ISLNK(info.st_mode)) continue;
        std::error_code resolving;
        const auto resolved = fs::canonical(path, resolving);
        if (resolving) continue;  // leads nowhere (yet)
        const auto top = folder / *path.lexically_relative(folder).begin();
        if (resolved != fs::canonical(top, resolving) && !lies_under(resolved, fs::canonical(top, resolving)))
            std::abort();
    }
    // Only the unpack folder sits in the outer one.
    int entries = 0;
    for (const auto& child : fs::directory_iterator(outer, error)) {
        (void)child;
        ++entries;
    }
    if (entries != 1) std::abort();
}

}  // namespace

FUZZ_TARGET(update_package) {
    std::string pattern = (fs::temp_directory_path() / "zelvo-fuzz-package-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fs::path outer(pattern);
    const auto folder = outer / "unpacked";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);

    const bool accepted = updates::extract_package(zelvo_fuzz::as_text(data, size), folder).has_value();
    if (accepted) (void)updates::find_bundle(folder, "drevon-connector");
    check_tree(folder, accepted);

    std::error_code ignored;
    fs::remove_all(outer, ignored);
}
