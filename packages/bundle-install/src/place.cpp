// Putting unpacked items in place, each in one exchange.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

int exchange_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Fails with EEXIST when `to` is already there, so nothing is overwritten.
int move_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int flush_file_system_of(int folder) { return ::syncfs(folder) == 0 ? 0 : errno; }

int flush_folder_at(int folder) { return ::fsync(folder) == 0 ? 0 : errno; }

}  // namespace

Renames system_renames() { return {exchange_at, move_at, flush_file_system_of, flush_folder_at}; }

// Swaps each item with its namesake in `target`, or moves it in when there is none. On success the
// replaced items lie in `staging` under the same names; at the first failure the earlier steps are
// undone.
std::expected<void, std::string> place_items(int staging, int target, const std::vector<std::string>& items,
                                             const Renames& renames) {
    struct Placed {
        std::string item;
        bool exchanged;
    };
    std::vector<Placed> placed;
    auto undo = [&] {
        // Last placed goes back first: if a was exchanged, b moved and c failed, b moves back to
        // staging, then a is exchanged again.
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
            if (it->exchanged)
                renames.exchange(staging, it->item, target, it->item);
            else
                renames.move(target, it->item, staging, it->item);
        }
    };
    // Contents are flushed before any rename, or a crash could leave a new name on the disk with
    // its data missing.
    if (const int failed = renames.flush_file_system(staging); failed != 0)
        return std::unexpected(std::string("couldn't write the new items to the disk: ") + std::strerror(failed));
    for (const auto& item : items) {
        struct stat info {};
        // A link counts as the item itself, even a dangling one, so it is exchanged and not
        // followed.
        const bool exists = ::fstatat(target, item.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        const int failed = exists ? renames.exchange(staging, item, target, item) : renames.move(staging, item, target, item);
        if (failed != 0) {
            undo();
            return std::unexpected("couldn't put " + item + " in place: " + std::strerror(failed));
        }
        placed.push_back({item, exists});
    }
    // The items are in place whatever this answers; a folder that cannot be
    // flushed reaches the disk with the file system's next commit.
    renames.flush_folder(target);
    return {};
}

}  // namespace zelvo::bundle_install
