// Reading the package once into a sealed private copy.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

std::string os_text(int code) { return std::strerror(code); }

// For as long as it lives, file access is checked against another user's rights
// (user id, primary and supplementary groups); the caller's come back when it
// is dropped. Only the file-system ids change, so the process stays what it
// was for everything else, and nobody can signal or trace it meanwhile.
class BorrowedRights {
public:
    static std::expected<BorrowedRights, std::string> adopt(uid_t user) {
        struct passwd record {};
        struct passwd* found = nullptr;
        std::string buffer(16 * 1024, '\0');
        if (::getpwuid_r(user, &record, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::unexpected("the invoking user " + std::to_string(user) + " is not known to this system");
        std::vector<gid_t> groups(64);
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
                return std::unexpected("couldn't read the invoking user's groups");
        }
        groups.resize(static_cast<std::size_t>(count));

        BorrowedRights rights;
        const int saved_count = ::getgroups(0, nullptr);
        if (saved_count < 0) return std::unexpected("couldn't read this process's groups: " + os_text(errno));
        rights.saved_groups_.resize(static_cast<std::size_t>(saved_count));
        if (::getgroups(saved_count, rights.saved_groups_.data()) < 0)
            return std::unexpected("couldn't read this process's groups: " + os_text(errno));
        if (::setgroups(groups.size(), groups.data()) != 0)
            return std::unexpected("couldn't take the invoking user's groups: " + os_text(errno));
        rights.groups_changed_ = true;
        rights.saved_gid_ = static_cast<gid_t>(::setfsgid(found->pw_gid));
        rights.saved_uid_ = static_cast<uid_t>(::setfsuid(user));
        rights.ids_changed_ = true;
        // setfsuid answers the previous id whether or not it changed anything.
        if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user ||
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != found->pw_gid)
            return std::unexpected("couldn't take the invoking user's rights");
        return rights;
    }

    BorrowedRights(BorrowedRights&& other) noexcept
        : saved_groups_(std::move(other.saved_groups_)),
          saved_uid_(other.saved_uid_),
          saved_gid_(other.saved_gid_),
          groups_changed_(std::exchange(other.groups_changed_, false)),
          ids_changed_(std::exchange(other.ids_changed_, false)) {}
    BorrowedRights& operator=(BorrowedRights&&) = delete;

    ~BorrowedRights() {
        if (ids_changed_) {
            ::setfsuid(saved_uid_);
            ::setfsgid(saved_gid_);
        }
        if (groups_changed_) ::setgroups(saved_groups_.size(), saved_groups_.data());
    }

private:
    BorrowedRights() = default;
    std::vector<gid_t> saved_groups_;
    uid_t saved_uid_ = 0;
    gid_t saved_gid_ = 0;
    bool groups_changed_ = false;
    bool ids_changed_ = false;
};

std::expected<UniqueFd, std::string> open_package(const std::filesystem::path& path, std::optional<uid_t> reader) {
    // Non-blocking, so a FIFO or a device is refused by its type below instead of
    // holding the open; no final link, so the name is the file itself.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    if (!reader || *reader == ::geteuid()) {
        UniqueFd fd(::open(path.c_str(), flags));
        if (!fd) return std::unexpected("couldn't open the package " + path.string() + ": " + os_text(errno));
        return fd;
    }
    auto rights = BorrowedRights::adopt(*reader);
    if (!rights) return std::unexpected(rights.error());
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected("couldn't open the package " + path.string() + ": " + os_text(errno));
    return fd;
}

std::expected<UniqueFd, std::string> new_memory_file() {
    UniqueFd fd(::memfd_create("zelvo-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return std::unexpected("couldn't make a private copy of the package: " + os_text(errno));
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

SealedCopy::SealedCopy(SealedCopy&& other) noexcept
    : fd_(std::move(other.fd_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SealedCopy& SealedCopy::operator=(SealedCopy&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
        fd_ = std::move(other.fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SealedCopy::~SealedCopy() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
}

std::expected<SealedCopy, std::string> SealedCopy::seal(UniqueFd copy, std::size_t size) {
    // Nothing can change the copy from here on, not even through this descriptor.
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return std::unexpected("couldn't seal the private copy: " + os_text(errno));
    SealedCopy sealed;
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, copy.get(), 0);
        if (mapped == MAP_FAILED) return std::unexpected("couldn't map the private copy: " + os_text(errno));
        sealed.data_ = static_cast<const char*>(mapped);
        sealed.size_ = size;
    }
    sealed.fd_ = std::move(copy);
    return sealed;
}

std::expected<SealedCopy, std::string> sealed_copy(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                   std::optional<uid_t> reader) {
    auto source = open_package(path, reader);
    if (!source) return std::unexpected(source.error());
    struct stat info {};
    if (::fstat(source->get(), &info) != 0) return std::unexpected("couldn't read the package: " + os_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected("the package " + path.string() + " is not a regular file");
    const auto too_large = "the package " + path.string() + " is larger than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::unexpected(too_large);

    auto copy = new_memory_file();
    if (!copy) return std::unexpected(copy.error());
    std::vector<char> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(source->get(), buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("couldn't read the package: " + os_text(errno));
        }
        // The file may grow while it is read: the limit holds for what is read.
        total += static_cast<std::uint64_t>(got);
        if (total > max_bytes) return std::unexpected(too_large);
        if (!write_all(copy->get(), buffer.data(), static_cast<std::size_t>(got)))
            return std::unexpected("couldn't copy the package: " + os_text(errno));
    }
    return SealedCopy::seal(std::move(*copy), static_cast<std::size_t>(total));
}

std::expected<SealedCopy, std::string> sealed_copy_of_bytes(std::string_view bytes) {
    auto copy = new_memory_file();
    if (!copy) return std::unexpected(copy.error());
    if (!write_all(copy->get(), bytes.data(), bytes.size()))
        return std::unexpected("couldn't copy the package: " + os_text(errno));
    return SealedCopy::seal(std::move(*copy), bytes.size());
}

std::expected<std::optional<uid_t>, std::string> package_reader(const char* pkexec_uid_variable) {
    if (!pkexec_uid_variable) return std::nullopt;
    const std::string_view text(pkexec_uid_variable);
    uid_t user = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), user);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || user == static_cast<uid_t>(-1))
        return std::unexpected(std::string("PKEXEC_UID does not name a user"));
    return user;
}

}  // namespace zelvo::bundle_install
