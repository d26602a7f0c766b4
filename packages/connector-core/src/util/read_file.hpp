#pragma once
// Reading a small file whole, straight through the descriptor so that a folder
// or an unreadable file fails instead of reading as empty.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace drevon_connector_core::util {

// Configuration and cache files are small; anything larger is not one of ours.
inline constexpr std::size_t MAX_SMALL_FILE_BYTES = 4 * 1024 * 1024;

// The whole file's bytes, or the errno of the open or read that failed. Only a
// regular file (links followed) is read: a FIFO, device or socket fails with
// EINVAL without blocking, a folder with EISDIR, and a file over `max_bytes`
// with EFBIG.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::size_t max_bytes = MAX_SMALL_FILE_BYTES);

// The same from a descriptor the caller opened (and still owns), for callers
// that must know which file they read.
std::expected<std::string, int> read_open_file(int fd, std::size_t max_bytes = MAX_SMALL_FILE_BYTES);

}  // namespace drevon_connector_core::util
