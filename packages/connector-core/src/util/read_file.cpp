/*
 * Reads a regular file into a string in 16 KiB pieces, up to a size limit. Opening by path is a
 * thin step over reading from a descriptor. Type and size are checked with fstat on that same
 * descriptor, so the file checked is the file read, even if the path is replaced meanwhile.
 */
#include "util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/unique_fd.hpp"

namespace drevon_connector_core::util {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    // Closes the descriptor on each return below; the reader itself leaves it open.
    const UniqueFd file(fd);
    return read_open_file(fd, max_bytes);
}

// Reading starts at the descriptor's current offset, which need not be the file's beginning, and
// moves it.
std::expected<std::string, int> read_open_file(int fd, std::size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::unexpected(EFBIG);
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the read before it delivered bytes; nothing is lost by asking
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // The file may grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(got) > max_bytes) return std::unexpected(EFBIG);
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace drevon_connector_core::util
