// Folders opened by descriptor, the ownership rule of the folders a root
// program works in, private folders, and removing trees without following links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string os_text(int code) { return std::strerror(code); }

// Whether a folder may be trusted not to change under a root program: root's,
// and writable by nobody else. A sticky folder writable by others (/tmp) lets
// them add names but not move root's, so it is fine on the way down when the
// next folder is checked in turn.
std::expected<void, std::string> check_owner(int fd, const std::string& shown, bool last) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected("couldn't look at " + shown + ": " + os_text(errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(shown + " is not a folder");
    if (info.st_uid != 0) return std::unexpected(shown + " does not belong to root");
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && (last || (info.st_mode & S_ISVTX) == 0))
        return std::unexpected(shown + " can be written by users other than root");
    return {};
}

std::expected<UniqueFd, std::string> open_folder_at(int parent, const std::string& name, const std::string& shown) {
    UniqueFd fd(::openat(parent, name.c_str(), FOLDER_FLAGS));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(shown + " is not a real folder");
        return std::unexpected("couldn't open " + shown + ": " + os_text(errno));
    }
    return fd;
}

// The names below an absolute path; none may be "." or "..".
std::expected<std::vector<std::string>, std::string> names_below_root(const std::filesystem::path& absolute) {
    const std::string text = absolute.string();
    if (text.empty() || text.front() != '/') return std::unexpected("the folder " + text + " is not an absolute name");
    std::vector<std::string> names;
    std::size_t start = 1;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const auto name = text.substr(start, end - start);
        if (name == "." || name == "..") return std::unexpected("the folder " + text + " is not a plain name");
        if (!name.empty()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

std::string random_suffix() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string suffix;
    for (std::size_t i = 0; i < sizeof bytes; ++i) suffix += ALPHABET[bytes[i] % (sizeof ALPHABET - 1)];
    return suffix;
}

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

}  // namespace

std::expected<UniqueFd, std::string> open_root_owned_folder(const std::filesystem::path& absolute) {
    auto names = names_below_root(absolute);
    if (!names) return std::unexpected(names.error());
    UniqueFd current(::open("/", FOLDER_FLAGS));
    if (!current) return std::unexpected("couldn't open /: " + os_text(errno));
    std::string shown = "/";
    if (auto checked = check_owner(current.get(), shown, names->empty()); !checked) return std::unexpected(checked.error());
    for (std::size_t i = 0; i < names->size(); ++i) {
        shown = (shown == "/" ? "/" : shown + "/") + (*names)[i];
        auto next = open_folder_at(current.get(), (*names)[i], shown);
        if (!next) return std::unexpected(next.error());
        if (auto checked = check_owner(next->get(), shown, i + 1 == names->size()); !checked)
            return std::unexpected(checked.error());
        current = std::move(*next);
    }
    return current;
}

std::expected<UniqueFd, std::string> open_or_make_root_owned_folder(int parent, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected("the folder name " + name + " is not a plain name");
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected("couldn't make the folder " + name + ": " + os_text(errno));
    auto fd = open_folder_at(parent, name, name);
    if (!fd) return std::unexpected(fd.error());
    if (auto checked = check_owner(fd->get(), name, true); !checked) return std::unexpected(checked.error());
    return fd;
}

std::expected<PrivateFolder, std::string> make_private_folder(int parent, std::string_view prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = std::string(prefix) + random_suffix();
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected("couldn't make a private folder: " + os_text(errno));
        }
        UniqueFd fd(::openat(parent, name.c_str(), FOLDER_FLAGS));
        struct stat info {};
        if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) {
            return std::unexpected("couldn't open the private folder " + name);
        }
        // Held for the folder's life: a later run's clean-up leaves a live folder alone.
        ::flock(fd.get(), LOCK_EX | LOCK_NB);
        return PrivateFolder{std::move(name), std::move(fd)};
    }
    return std::unexpected("couldn't make a private folder with a fresh name");
}

bool remove_tree(int parent, const std::string& name) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;

    // Depth first with one descriptor at a time: a folder is entered by name and
    // left through "..", so a deep tree needs no descriptor per level. Nobody
    // else can change a tree that lies in a private folder, so ".." is its parent.
    struct Level {
        std::string name;
        std::vector<std::string> folders;
        std::size_t next = 0;
    };
    bool complete = true;
    UniqueFd current(::openat(parent, name.c_str(), FOLDER_FLAGS));
    if (!current) return false;
    auto first = clear_files(current.get());
    complete &= first.complete;
    std::vector<Level> levels{{name, std::move(first.folders)}};
    while (!levels.empty()) {
        auto& level = levels.back();
        if (level.next < level.folders.size()) {
            const std::string child = level.folders[level.next++];
            UniqueFd inner(::openat(current.get(), child.c_str(), FOLDER_FLAGS));
            if (!inner) {
                complete = false;
                continue;
            }
            current = std::move(inner);
            auto listing = clear_files(current.get());
            complete &= listing.complete;
            levels.push_back({child, std::move(listing.folders)});
            continue;
        }
        const std::string done = level.name;
        levels.pop_back();
        if (levels.empty()) {
            current = UniqueFd();
            if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0) complete = false;
            break;
        }
        UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up) return false;
        current = std::move(up);
        if (::unlinkat(current.get(), done.c_str(), AT_REMOVEDIR) != 0) complete = false;
    }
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
