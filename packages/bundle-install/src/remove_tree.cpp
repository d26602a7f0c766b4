// Removing trees without following links and without climbing through "..".
//
// A root program removes trees that may hold folders another user can change:
// an old bundle that a user had moved into root's Applications, say. That user
// may hold descriptors into it from before and move a folder out while it is
// being cleared, so a removal that climbed back through ".." would land in the
// user's place and go on removing there. Here every parent stays open on a
// stack, and root walks only folders that root alone can change; anything below
// a folder someone else can change is removed by a child process that has that
// someone's rights and nothing more.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than any bundle ever unpacked; a tree deeper still is left as it is
// below this depth, so the descriptors held stay few.
constexpr std::size_t MAX_REMOVE_DEPTH = 256;
// How long a folder's owner may take to clear it. Tens of thousands of files go
// in a few seconds, and a stop is noticed at once; what is left past this
// stays for the next run, so a user cannot hold a root program here.
constexpr std::chrono::seconds CLEAR_AS_USER_LIMIT{60};

struct Listing {
    std::vector<std::string> folders;
    bool complete = true;
};

// Removes everything in `folder` that is not a folder; answers the folders.
Listing clear_files(int folder) {
    Listing listing;
    const int copy = ::dup(folder);
    if (copy < 0) return {{}, false};
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return {{}, false};
    }
    ::rewinddir(dir);
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                listing.complete = false;
                continue;
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        (type == DT_DIR ? listing.folders : files).push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : files) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) listing.complete = false;
    }
    return listing;
}

// Whose rights remove what lies in a folder that someone besides root can
// change: its owner's, or, for a folder of root's that others may write,
// nobody's with the folder's group.
struct Rights {
    uid_t user;
    gid_t group;
};

std::optional<Rights> rights_to_clear(const struct stat& folder) {
    if (::geteuid() != 0) return std::nullopt;  // no more rights than anyone's
    const bool others_write = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (folder.st_uid != 0) return Rights{folder.st_uid, folder.st_gid};
    if (!others_write) return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    return Rights{nobody ? nobody->pw_uid : 65534, folder.st_gid};
}

bool clear_folder(int folder);

// Clears `folder` in a child process that holds `rights` and only `folder` of
// this process's descriptors. Root programs are single-threaded, so the child
// may do what the parent does. Its user can stop it: a stopped or late child is
// killed, and what it left stays.
bool clear_folder_as(int folder, const Rights& rights) {
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!keep_only_descriptor(folder, null.get()) || ::setgroups(1, &rights.group) != 0 ||
            ::setresgid(rights.group, rights.group, rights.group) != 0 ||
            ::setresuid(rights.user, rights.user, rights.user) != 0 || ::geteuid() != rights.user)
            ::_exit(1);
        // Taking the ids reset this: nobody may trace the child or borrow its
        // descriptors through /proc.
        if (::prctl(PR_SET_DUMPABLE, 0) != 0) ::_exit(1);
        ::_exit(clear_folder(3) ? 0 : 1);
    }
    Child child(pid);
    return child.finish(std::chrono::steady_clock::now() + CLEAR_AS_USER_LIMIT) ==
           Child::Outcome{Child::End::exited, 0};
}

// Removes everything inside `top`, deepest first, holding every parent open.
bool clear_folder(int top) {
    struct Level {
        std::string name;
        UniqueFd fd;  // none for the top, which the caller holds
        std::vector<std::string> folders;
        std::size_t next = 0;
    };
    auto first = clear_files(top);
    bool complete = first.complete;
    std::vector<Level> levels;
    levels.push_back({"", UniqueFd(), std::move(first.folders)});
    auto fd_of = [top](const Level& level) { return level.fd ? level.fd.get() : top; };
    while (!levels.empty()) {
        auto& level = levels.back();
        if (level.next == level.folders.size()) {
            // Emptied: removed through its parent, which is still open below it.
            const std::string done = std::move(level.name);
            levels.pop_back();
            if (!levels.empty() && ::unlinkat(fd_of(levels.back()), done.c_str(), AT_REMOVEDIR) != 0)
                complete = false;
            continue;
        }
        const int here = fd_of(level);
        const std::string child = level.folders[level.next++];
        UniqueFd inner(::openat(here, child.c_str(), FOLDER_FLAGS));
        struct stat info {};
        if (!inner || ::fstat(inner.get(), &info) != 0) {
            complete = false;
            continue;
        }
        if (const auto rights = rights_to_clear(info)) {
            complete &= clear_folder_as(inner.get(), *rights);
        } else if (levels.size() < MAX_REMOVE_DEPTH) {
            auto listing = clear_files(inner.get());
            complete &= listing.complete;
            levels.push_back({child, std::move(inner), std::move(listing.folders)});
            continue;
        } else {
            complete = false;
            continue;
        }
        if (::unlinkat(here, child.c_str(), AT_REMOVEDIR) != 0) complete = false;
    }
    return complete;
}

}  // namespace

bool remove_tree(int parent, const std::string& name) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
    UniqueFd top(::openat(parent, name.c_str(), FOLDER_FLAGS));
    if (!top || ::fstat(top.get(), &info) != 0) return false;
    const auto rights = rights_to_clear(info);
    bool complete = rights ? clear_folder_as(top.get(), *rights) : clear_folder(top.get());
    top = UniqueFd();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) complete = false;
    return complete;
}

void remove_stale(int parent, std::string_view prefix) {
    const int copy = ::dup(parent);
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return;
    }
    ::rewinddir(dir);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && name != "." && name != "..") stale.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale) {
        // A folder another run still works in holds its lock: leave it.
        UniqueFd folder(::openat(parent, name.c_str(), FOLDER_FLAGS));
        if (folder && ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        remove_tree(parent, name);
    }
}

}  // namespace zelvo::bundle_install
