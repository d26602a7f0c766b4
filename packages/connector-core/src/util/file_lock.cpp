/*
 * Takes an exclusive flock without waiting and returns a move-only handle that owns the
 * descriptor. A move leaves -1 in its source, so each descriptor has one owner and is closed once.
 */
#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace drevon_connector_core::util {

// The friend through which try_lock_file, a free function, reaches the private constructor.
struct FileLockAccess {
    static FileLock make(int fd) { return FileLock(fd); }
};

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Frees the lock held so far before taking over the other one.
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<FileLock, FileLockError> try_lock_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(FileLockError{FileLockFailure::open_failed, errno});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(FileLockError{FileLockFailure::not_locked, error});
    }
    return FileLockAccess::make(fd);
}

}  // namespace drevon_connector_core::util
