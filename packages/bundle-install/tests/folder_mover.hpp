#pragma once
// A user who races a root program's removal of a tree: holding descriptors into
// the tree from before, they move one of its folders out to a place of their
// own as soon as root has begun to clear it. A removal that climbed back
// through ".." would then land in the folders above that place.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::bundle_install::testing {

inline uid_t nobody_id() {
    const passwd* record = ::getpwnam("nobody");
    return record ? record->pw_uid : 65534;
}

// Makes `count` empty files in `folder`: enough of them keeps root busy
// clearing it for the mover to act meanwhile.
inline void fill_with_files(const std::filesystem::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = ::open((folder / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
}

class FolderMover {
public:
    // Moves `parent`/`name` (a folder filled by fill_with_files(…, `count`)) to
    // `place`/`name` as nobody, once one of its files is gone. The descriptors
    // are taken now, as root, as a user would have taken them while the tree
    // was theirs to reach.
    FolderMover(const std::filesystem::path& parent, const std::string& name, const std::filesystem::path& place,
                int count) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int from = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
            const int folder = ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY);
            const int to = ::open(place.c_str(), O_RDONLY | O_DIRECTORY);
            const uid_t user = nobody_id();
            if (from < 0 || folder < 0 || to < 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
                ::_exit(3);
            (void)!::write(ready[1], "r", 1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (std::chrono::steady_clock::now() < give_up) {
                for (int i = 0; i < count; i += count / 64 + 1) {
                    if (::faccessat(folder, std::to_string(i).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
                        ::_exit(::renameat(from, name.c_str(), to, name.c_str()) == 0 ? 0 : 2);
                }
            }
            ::_exit(4);
        }
        ::close(ready[1]);
        char byte = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    FolderMover(const FolderMover&) = delete;
    FolderMover& operator=(const FolderMover&) = delete;
    ~FolderMover() { moved(); }

    // Whether the mover is in place, holding its descriptors as nobody.
    bool ready() const { return ready_; }

    // Waits for the mover; answers whether it moved the folder.
    bool moved() {
        if (pid_ <= 0) return outcome_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        outcome_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return outcome_;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    bool outcome_ = false;
};

// Every path under `folder` but those under `except`, sorted.
inline std::vector<std::string> paths_under(const std::filesystem::path& folder, const std::filesystem::path& except) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto path = entry.path().string();
        if (!path.starts_with(except.string())) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace zelvo::bundle_install::testing
