// Whether an installed bundle is root's through and through where a root
// program's trust rests on it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

// Opens one entry relative to an open folder and checks the descriptor, not the path, so the
// object checked is the one used afterwards. O_NOFOLLOW covers only the last component, so `name`
// must be a single one. O_NONBLOCK keeps a FIFO from stalling the open.
std::expected<UniqueFd, std::string> open_checked(int parent, const std::string& name, int flags,
                                                  const std::string& shown) {
    UniqueFd fd(::openat(parent, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected("couldn't open " + shown + ": " + std::strerror(errno));
    if (auto checked = only_root_can_change(fd.get(), shown); !checked) return std::unexpected(checked.error());
    return fd;
}

// Opening read-only also succeeds on folders and FIFOs, so the type is tested afterwards on the
// open descriptor.
std::expected<void, std::string> check_regular_file(int folder, const std::string& name, const std::string& shown) {
    auto file = open_checked(folder, name, 0, shown);
    if (!file) return std::unexpected(file.error());
    struct stat info {};
    if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(shown + " is not a regular file");
    return {};
}

}  // namespace

// Walks down one level at a time, each folder opened from the descriptor of the one above, so
// renaming a path meanwhile can't lead the walk elsewhere. The caller receives the three folder
// descriptors; the program and the version file are only checked.
std::expected<OpenBundle, std::string> open_root_owned_bundle(int parent, const std::string& name,
                                                             const std::string& program) {
    OpenBundle bundle;
    auto folder = open_checked(parent, name, O_DIRECTORY, name);
    if (!folder) return std::unexpected(folder.error());
    // The move has to come before the next step, which opens "Contents" through bundle.folder.
    bundle.folder = std::move(*folder);
    auto contents = open_checked(bundle.folder.get(), "Contents", O_DIRECTORY, name + "/Contents");
    if (!contents) return std::unexpected(contents.error());
    bundle.contents = std::move(*contents);
    auto programs = open_checked(bundle.contents.get(), "MacOS", O_DIRECTORY, name + "/Contents/MacOS");
    if (!programs) return std::unexpected(programs.error());
    bundle.programs = std::move(*programs);
    if (auto checked = check_regular_file(bundle.programs.get(), program, name + "/Contents/MacOS/" + program); !checked)
        return std::unexpected(checked.error());
    if (auto checked = check_regular_file(bundle.contents.get(), BUNDLE_VERSION_FILE, name + "/Contents/" + BUNDLE_VERSION_FILE);
        !checked)
        return std::unexpected(checked.error());
    return bundle;
}

}  // namespace zelvo::bundle_install
