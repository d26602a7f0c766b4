#pragma once
// A file descriptor owned by one place: closed when it goes out of scope
// unless released, moved but never copied.
#include <unistd.h>

#include <utility>

namespace drevon_connector_core::util {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close_if_open();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { close_if_open(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void close_if_open() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd_ = -1;
};

}  // namespace drevon_connector_core::util
