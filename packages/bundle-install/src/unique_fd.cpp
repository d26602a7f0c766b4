/*
 * Closes an owned descriptor exactly when it is non-negative, and writes whole buffers despite
 * short writes.
 */
#include <unistd.h>

#include <cerrno>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // A self-move would otherwise close the descriptor and keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // If 40 of 100 bytes went out, the next write sends the remaining 60.
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace zelvo::bundle_install
