// Folders opened by descriptor, the ownership rule of the folders a root
// program works in, and private folders.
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

// O_NOFOLLOW refuses a link only in the last component of a name, so the code below opens one name
// at a time, each relative to the descriptor of the folder above it. O_DIRECTORY turns away
// anything that is not a folder, and O_CLOEXEC keeps the descriptors out of programs started by
// exec.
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
    // With mode 1777 and owner root, a folder on the way passes here. As the last folder it falls
    // through to the full rule, which refuses it, as does a sticky folder of any other owner.
    if (info.st_uid == 0 && !last && (info.st_mode & S_ISVTX) != 0) return {};
    return only_root_can_change(fd, shown);
}

// `name` is what gets opened; `shown` only words the errors.
std::expected<UniqueFd, std::string> open_folder_at(int parent, const std::string& name, const std::string& shown) {
    UniqueFd fd(::openat(parent, name.c_str(), FOLDER_FLAGS));
    if (!fd) {
        // Opening a link with these flags can answer either code, and a plain file answers
        // ENOTDIR, so both get the same message.
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(shown + " is not a real folder");
        return std::unexpected("couldn't open " + shown + ": " + os_text(errno));
    }
    return fd;
}

// The names below an absolute path; none may be "." or "..".
std::expected<std::vector<std::string>, std::string> names_below_root(const std::filesystem::path& absolute) {
    // Empty components are dropped: "/opt//zelvo/" gives "opt" and "zelvo", and "/" gives an empty
    // list, which is a valid answer.
    const std::string text = absolute.string();
    if (text.empty() || text.front() != '/') return std::unexpected("the folder " + text + " is not an absolute name");
    std::vector<std::string> names;
    std::size_t start = 1;
    // `start` may equal the size after a trailing "/"; that last round sees an empty name and then
    // ends the loop.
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
    // sizeof counts the closing NUL, so the remainder is taken by 62: byte 64 gives index 2, "c".
    for (std::size_t i = 0; i < sizeof bytes; ++i) suffix += ALPHABET[bytes[i] % (sizeof ALPHABET - 1)];
    return suffix;
}

}  // namespace

// Looks at the descriptor and not at a name, so the answer holds for the very object the caller
// goes on to use. It does not test the kind, which lets it serve files too.
std::expected<void, std::string> only_root_can_change(int fd, const std::string& shown) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected("couldn't look at " + shown + ": " + os_text(errno));
    if (info.st_uid != 0) return std::unexpected(shown + " does not belong to root");
    // 0755 passes; 0775 has the group's write bit and is refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(shown + " can be written by users other than root");
    return {};
}

std::expected<UniqueFd, std::string> open_root_owned_folder(const std::filesystem::path& absolute) {
    auto names = names_below_root(absolute);
    if (!names) return std::unexpected(names.error());
    UniqueFd current(::open("/", FOLDER_FLAGS));
    if (!current) return std::unexpected("couldn't open /: " + os_text(errno));
    std::string shown = "/";
    // For "/" itself there are no names below, so it is the last folder and gets the strict rule.
    if (auto checked = check_owner(current.get(), shown, names->empty()); !checked) return std::unexpected(checked.error());
    for (std::size_t i = 0; i < names->size(); ++i) {
        // The test for "/" avoids a doubled slash: "/", "/opt", "/opt/zelvo".
        shown = (shown == "/" ? "/" : shown + "/") + (*names)[i];
        // Opened relative to the folder just checked, so renaming something higher up cannot
        // switch the walk to another tree.
        auto next = open_folder_at(current.get(), (*names)[i], shown);
        if (!next) return std::unexpected(next.error());
        if (auto checked = check_owner(next->get(), shown, i + 1 == names->size()); !checked)
            return std::unexpected(checked.error());
        current = std::move(*next);
    }
    return current;
}

std::expected<UniqueFd, std::string> open_or_make_root_owned_folder(int parent, const std::string& name) {
    // Only a single component may pass: with a "/" inside, links in the earlier components would
    // be followed.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected("the folder name " + name + " is not a plain name");
    // An existing entry is no error here, since whatever holds the name still has to pass the open
    // and the ownership check below.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected("couldn't make the folder " + name + ": " + os_text(errno));
    auto fd = open_folder_at(parent, name, name);
    if (!fd) return std::unexpected(fd.error());
    // Passed as the last folder, so a sticky folder that others can write is refused.
    if (auto checked = check_owner(fd->get(), name, true); !checked) return std::unexpected(checked.error());
    return fd;
}

std::expected<PrivateFolder, std::string> make_private_folder(int parent, std::string_view prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = std::string(prefix) + random_suffix();
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
            // A taken name is never reused, because the folder must be fresh; another suffix is
            // tried, up to 16 in all. Other errors end the attempt at once.
            if (errno == EEXIST) continue;
            return std::unexpected("couldn't make a private folder: " + os_text(errno));
        }
        UniqueFd fd(::openat(parent, name.c_str(), FOLDER_FLAGS));
        struct stat info {};
        // The folder was made and then opened by name in two steps, so its owner is compared with
        // this process's effective user before it is handed out.
        if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) {
            return std::unexpected("couldn't open the private folder " + name);
        }
        // Held for the folder's life: a later run's clean-up leaves a live folder alone.
        ::flock(fd.get(), LOCK_EX | LOCK_NB);
        // The lock belongs to the open descriptor, so the caller must keep `fd` open for as long
        // as the folder is in use.
        return PrivateFolder{std::move(name), std::move(fd)};
    }
    return std::unexpected("couldn't make a private folder with a fresh name");
}

}  // namespace zelvo::bundle_install
