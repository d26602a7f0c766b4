#include "util/atomic_write.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace drevon_connector_core::util {
namespace fs = std::filesystem;
namespace {

ErrorChain os_error(int code, std::string context) {
    return ErrorChain(std::system_category().message(code)).context(std::move(context));
}

bool is_folder(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `folder` and every missing folder above it with mode 0700; existing
// folders are left as they are. Returns 0 or the errno of the failure.
int create_folders(const fs::path& folder) {
    if (folder.empty() || is_folder(folder)) return 0;
    const fs::path parent = folder.parent_path();
    if (parent != folder) {
        if (const int err = create_folders(parent)) return err;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return 0;
    const int err = errno;
    if (err == EEXIST && is_folder(folder)) return 0;  // made by someone else meanwhile
    return err;
}

// Closes the descriptor when the write ends, whichever way.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("json.tmp");
    return temp;
}

std::expected<void, ErrorChain> write_atomic(const fs::path& target, std::string_view bytes) {
    // A bare file name lives in the working folder; "/" or "" have no parent at all.
    if (!target.has_filename()) {
        return std::unexpected(ErrorChain("config path has no parent directory"));
    }
    const fs::path folder = target.parent_path();
    if (const int err = create_folders(folder)) {
        return std::unexpected(os_error(err, fmt::format("failed to create config dir {}", folder.string())));
    }

    const fs::path temp = atomic_temp_path(target);
    auto replaced = replace_file(target, temp, bytes, 0600);
    if (!replaced) {
        const ReplaceError& failure = replaced.error();
        switch (failure.step) {
            case ReplaceStep::create:
                return std::unexpected(os_error(failure.error, fmt::format("failed to create {}", temp.string())));
            case ReplaceStep::write:
                return std::unexpected(os_error(failure.error, fmt::format("failed to write {}", temp.string())));
            case ReplaceStep::sync:
                return std::unexpected(os_error(failure.error, fmt::format("failed to sync {}", temp.string())));
            case ReplaceStep::rename:
                return std::unexpected(
                    os_error(failure.error, fmt::format("failed to move {} into place", temp.string())));
        }
    }
    return {};
}

std::expected<void, ReplaceError> replace_file(const fs::path& target, const fs::path& temp, std::string_view bytes,
                                               mode_t mode) {
    ::unlink(temp.c_str());  // a leftover of an interrupted write; usually there is none

    FileCloser file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (file.fd < 0) return std::unexpected(ReplaceError{ReplaceStep::create, errno});
    // The umask may have taken bits away from `mode`.
    if (::fchmod(file.fd, mode) != 0) return std::unexpected(ReplaceError{ReplaceStep::create, errno});
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReplaceError{ReplaceStep::write, errno});
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd) != 0) return std::unexpected(ReplaceError{ReplaceStep::sync, errno});
    ::close(file.fd);
    file.fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(ReplaceError{ReplaceStep::rename, errno});
    // Make the rename itself durable. The new file is already in place, so a
    // failure here is not reported: the caller must not think the old content stayed.
    const fs::path folder = target.parent_path();
    FileCloser dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

}  // namespace drevon_connector_core::util
