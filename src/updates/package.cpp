/*
 * Unpacks a release package into a folder, locates the application bundle in it and puts that
 * bundle in the installed one's place. The path find_bundle returns is what swap_bundle expects as
 * `fresh`. The swap reaches the system only through the functions in BundleRenames, apart from
 * removing the old bundle, and system_renames supplies the real ones. Those report failure as an
 * errno value, which swap_bundle uses to choose between giving up and falling back to two renames.
 */
#include "package.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "bundle_install.hpp"

namespace drevon_connector_lib::updates {
namespace fs = std::filesystem;
namespace bi = zelvo::bundle_install;
namespace {

// Both names must already exist, since the kernel trades the entries rather than replacing one.
int exchange_entries(const fs::path& first, const fs::path& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int rename_entry(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Runs `flush` on a descriptor of the folder `folder`.
int with_folder(const fs::path& folder, int (*flush)(int)) {
    // O_DIRECTORY makes the open fail on anything but a folder. The result, errno included, is
    // worked out before `fd` is destroyed, so cleanup cannot change it.
    const bi::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return flush(fd.get()) == 0 ? 0 : errno;
}

int flush_file_system_of(const fs::path& folder) { return with_folder(folder, ::syncfs); }

int flush_folder_at(const fs::path& folder) { return with_folder(folder, ::fsync); }

// The answers of a kernel or file system that cannot exchange two entries.
bool exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

std::string os_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<void, std::string> extract_package(std::string_view bytes, const fs::path& destination) {
    // O_NOFOLLOW refuses a destination whose last component is a symbolic link.
    bi::UniqueFd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return std::unexpected("couldn't open " + destination.string() + ": " + os_text(errno));
    // Release packages are made with "./" and doubled separators now and then:
    // those are dropped; ".." never is.
    const bi::UnpackRules rules{.prefix = "", .strict_names = false};
    auto unpacked = bi::unpack(bytes, folder.get(), rules);
    if (!unpacked) return std::unexpected(unpacked.error());
    return {};
}

std::expected<fs::path, std::string> find_bundle(const fs::path& unpacked, std::string_view executable) {
    std::error_code error;
    fs::path bundle;
    int count = 0;
    for (const auto& child : fs::directory_iterator(unpacked, error)) {
        bundle = child.path();
        ++count;
    }
    if (error) return std::unexpected("couldn't read the unpacked package: " + error.message());
    // `bundle` holds the last child seen, so it means something only when the count is 1; the
    // count is tested first for that reason. symlink_status does not follow links, so a link to a
    // folder is refused too.
    if (count != 1 || fs::symlink_status(bundle, error).type() != fs::file_type::directory)
        return std::unexpected("the package does not hold exactly one application bundle");
    const auto program = bundle / "Contents" / "MacOS" / std::string(executable);
    if (fs::symlink_status(program, error).type() != fs::file_type::regular)
        return std::unexpected("the package's bundle has no program " + std::string(executable));
    return bundle;
}

// The order must match the fields of BundleRenames. The first two share a signature, as do the
// last two, so a mix-up would still compile.
BundleRenames system_renames() { return {exchange_entries, rename_entry, flush_file_system_of, flush_folder_at}; }

std::expected<void, std::string> swap_bundle(const fs::path& installed, const fs::path& fresh,
                                             const BundleRenames& renames) {
    // Must come before any rename: otherwise the new name could reach the disk ahead of the files'
    // contents. A failure here leaves the installed bundle untouched.
    if (const int flushed = renames.flush_file_system(fresh); flushed != 0)
        return std::unexpected("couldn't write the new bundle to the disk: " + os_text(flushed));
    // Once a swap is done it stands, whatever the flush after it answers: the
    // folder then reaches the disk with the file system's next commit.
    const auto place = installed.parent_path();
    const int exchanged = renames.exchange(fresh, installed);
    if (exchanged == 0) {
        // Flushed before the removal, so that the old bundle's deletion does not reach the disk
        // ahead of the exchange.
        renames.flush_folder(place);
        // The old bundle now sits where the new one was unpacked.
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        return {};
    }
    // Only an unsupported exchange leads to the fallback. Other errors, such as EACCES, end the
    // swap with both bundles where they were.
    if (!exchange_unsupported(exchanged))
        return std::unexpected("couldn't put the new bundle in place: " + os_text(exchanged));

    std::random_device random;
    // Staying in the same parent folder keeps the move within one file system, and the random
    // number keeps the name apart from an earlier leftover.
    const auto aside = installed.parent_path() /
                       (".zelvo-previous-" + std::to_string(random()) + "-" + installed.filename().string());
    if (const int moved = renames.rename(installed, aside); moved != 0)
        return std::unexpected("couldn't move the installed bundle aside: " + os_text(moved));
    // Between the two renames nothing exists at the installed path, so a failure here must first
    // try to bring the old bundle back. If that fails as well, the message gives the path where it
    // remains.
    if (const int placed = renames.rename(fresh, installed); placed != 0) {
        if (renames.rename(aside, installed) != 0)
            return std::unexpected("couldn't put the new bundle in place (" + os_text(placed) +
                                   ") nor the old one back: it stays at " + aside.string());
        return std::unexpected("couldn't put the new bundle in place: " + os_text(placed));
    }
    renames.flush_folder(place);
    std::error_code ignored;
    // An error while deleting is ignored, because the new bundle is already in place and the swap
    // has succeeded.
    fs::remove_all(aside, ignored);
    return {};
}

}  // namespace drevon_connector_lib::updates
