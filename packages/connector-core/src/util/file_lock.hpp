#pragma once
// Lock files shared between processes that set up the same plug-in folder:
// opened (created 0666 less the umask, never truncated, never deleted) and
// locked with a non-waiting exclusive `flock`. The lock belongs to the open
// file, so it is freed when the handle closes or the process dies.
#include <expected>
#include <filesystem>

namespace drevon_connector_core::util {

class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return fd_ >= 0; }
    // Closes the file, which frees the lock; a no-op when nothing is held.
    void release();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    friend struct FileLockAccess;
    int fd_ = -1;
};

// Why a lock could not be had: the file could not be opened or created, or
// another holder (or a failing flock) refused the lock. `error` is the errno.
enum class FileLockFailure { open_failed, not_locked };
struct FileLockError {
    FileLockFailure failure;
    int error;
};

// Opens `path` for writing (created if missing; non-blocking, so a FIFO put
// there cannot hang the caller) and tries an exclusive lock without waiting.
std::expected<FileLock, FileLockError> try_lock_file(const std::filesystem::path& path);

}  // namespace drevon_connector_core::util
