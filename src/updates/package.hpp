#pragma once
// Unpacking a release package (a gzip-compressed tar of the application bundle)
// and swapping the new bundle in for the installed one.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace drevon_connector_lib::updates {

// Unpacks `archive` into the existing folder `destination`, relative to its
// descriptor. Refuses (and stops at) an entry with an absolute path or a ".."
// component, a device, FIFO or socket, a hard link to anything but a regular
// file unpacked before it (or carrying data), an entry beneath a link, a
// symbolic link that, followed through the links unpacked with it, leads out of
// the top-level folder it lies in, and more than 2 GiB of files. "." and empty
// components are dropped ("./B//C" is "B/C"); an entry naming the destination
// itself is skipped. Modes are kept at most 0755 for folders and executables
// and 0644 for other files, so set-id bits and write access for others are
// dropped. On failure what was unpacked stays for the caller to remove.
std::expected<void, std::string> extract_package(std::string_view archive, const std::filesystem::path& destination);

// The one application bundle the package held: the single top-level folder of
// `unpacked`, which must contain Contents/MacOS/`executable` as a regular file.
std::expected<std::filesystem::path, std::string> find_bundle(const std::filesystem::path& unpacked,
                                                              std::string_view executable);

// The steps a swap takes, each answering 0 or an errno value. Tests record them
// or put failures or a stop in the middle in place of the system's calls.
struct BundleRenames {
    // Exchanges the two entries in one step (renameat2 with RENAME_EXCHANGE).
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
    // Moves the first entry to the second name (rename).
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
    // syncfs: everything written to the file system holding the folder reaches the disk.
    std::function<int(const std::filesystem::path&)> flush_file_system;
    // fsync of one folder: its entries reach the disk.
    std::function<int(const std::filesystem::path&)> flush_folder;
};
BundleRenames system_renames();

// Puts `fresh` in the place of `installed` (both on one file system) and removes
// the old bundle afterwards. What was unpacked is flushed to the disk before the
// swap and the folder holding `installed` after it, before the old bundle goes,
// so a power cut leaves one whole bundle or the other. The two change places in one step, so at any
// moment `installed` holds a whole bundle. Only where the file system refuses
// that exchange is the old bundle moved aside and the new one moved in after
// it (moved back when that fails); the old bundle then stays whole beside the
// installed path, named ".zelvo-previous-…", until the new one is in place.
std::expected<void, std::string> swap_bundle(const std::filesystem::path& installed,
                                             const std::filesystem::path& fresh,
                                             const BundleRenames& renames = system_renames());

}  // namespace drevon_connector_lib::updates
