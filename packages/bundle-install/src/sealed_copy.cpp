// Reading the package once into a sealed private copy.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

std::string os_text(int code) { return std::strerror(code); }

// How long the invoking user's reading process may take to open the package. A
// local file opens in microseconds; this leaves room for a slow network mount
// and bounds how long that user can hold a root program here.
constexpr std::chrono::seconds OPEN_AS_USER_LIMIT{30};

// The invoking user as a process becomes them: user id, primary group and
// supplementary groups.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

std::expected<Account, std::string> account_of(uid_t user) {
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
    return Account{user, found->pw_gid, std::move(groups)};
}

// How far the child that opens the package as the invoking user got, with the
// errno value where it stopped. The open descriptor travels with `opened`.
struct OpenOutcome {
    enum Step : int { opened, groups_refused, ids_refused, capabilities_kept, open_failed } step = opened;
    int error = 0;
};

// Whether this process still holds any capability. Taking a user's ids drops
// them all, unless securebits inherited from whoever started us say otherwise.
bool holds_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return true;
    for (const auto& set : data)
        if (set.effective != 0 || set.permitted != 0) return true;
    return false;
}

void send_outcome(int channel, OpenOutcome outcome, int fd) {
    iovec part{&outcome, sizeof outcome};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The child's whole life, after fork: system calls only, then _exit. It keeps
// only its end of the channel (on descriptor 3, with /dev/null on 0-2) and
// becomes the invoking user entirely, so the open is checked exactly as that
// user's own would be (no capability lets it past a folder they cannot search,
// nor through another process's /proc entries).
[[noreturn]] void open_in_child(const Account& account, const char* path, int flags, int channel, int null) {
    if (!keep_only_descriptor(channel, null)) ::_exit(1);
    channel = 3;
    OpenOutcome outcome;
    int fd = -1;
    if (::setgroups(account.groups.size(), account.groups.data()) != 0)
        outcome = {OpenOutcome::groups_refused, errno};
    else if (::setresgid(account.gid, account.gid, account.gid) != 0 ||
             ::setresuid(account.uid, account.uid, account.uid) != 0)
        outcome = {OpenOutcome::ids_refused, errno};
    else if (holds_capabilities())
        outcome = {OpenOutcome::capabilities_kept, 0};
    // Taking the ids reset this: the user may not trace the child or borrow
    // its descriptors through /proc.
    else if (::prctl(PR_SET_DUMPABLE, 0) != 0)
        outcome = {OpenOutcome::ids_refused, errno};
    else if ((fd = ::open(path, flags)) < 0)
        outcome = {OpenOutcome::open_failed, errno};
    send_outcome(channel, outcome, fd);
    ::_exit(0);
}

// Takes the child's outcome and the descriptor it sent, without waiting;
// answers how many bytes came.
ssize_t receive_outcome(int channel, OpenOutcome& outcome, UniqueFd& fd) {
    iovec part{&outcome, sizeof outcome};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    while ((got = ::recvmsg(channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); got > 0 && header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header), sizeof received);
            fd = UniqueFd(received);
        }
    return got;
}

// Opens `path` in a child that has become `user`, and takes the descriptor it
// opened back over a socket pair. This process's own rights never change.
std::expected<UniqueFd, std::string> open_as_user(const std::filesystem::path& path, int flags, uid_t user) {
    // Everything that allocates, opens or reads the user databases happens before fork.
    const auto account = account_of(user);
    if (!account) return std::unexpected(account.error());
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return std::unexpected("couldn't start reading the package as the invoking user: " + os_text(errno));
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return std::unexpected("couldn't start reading the package as the invoking user: " + os_text(errno));
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected("couldn't start reading the package as the invoking user: " + os_text(errno));
    if (pid == 0) open_in_child(*account, path.c_str(), flags, theirs.get(), null.get());
    Child child(pid);
    theirs = UniqueFd();

    // The invoking user can stop the child or hold up its open: it is waited
    // for until the deadline only. What it sent before it stopped still counts.
    const auto deadline = std::chrono::steady_clock::now() + OPEN_AS_USER_LIMIT;
    child.wait_for_input(ours.get(), deadline);
    OpenOutcome outcome;
    UniqueFd fd;
    if (receive_outcome(ours.get(), outcome, fd) != static_cast<ssize_t>(sizeof outcome))
        return std::unexpected("couldn't read the package as the invoking user: the reading process " +
                               describe(child.finish(deadline)));
    // It has nothing left to do: it is ended rather than waited for.
    child.end_now();

    switch (outcome.step) {
    case OpenOutcome::opened:
        if (!fd)
            return std::unexpected(
                std::string("couldn't read the package as the invoking user: no descriptor came back"));
        return fd;
    case OpenOutcome::groups_refused:
        return std::unexpected("couldn't take the invoking user's groups: " + os_text(outcome.error));
    case OpenOutcome::open_failed:
        return std::unexpected("couldn't open the package " + path.string() + ": " + os_text(outcome.error));
    case OpenOutcome::ids_refused:
    case OpenOutcome::capabilities_kept:
        break;
    }
    return std::unexpected(std::string("couldn't take the invoking user's rights"));
}

std::expected<UniqueFd, std::string> open_package(const std::filesystem::path& path, std::optional<uid_t> reader) {
    // Non-blocking, so a FIFO or a device is refused by its type below instead of
    // holding the open; no final link, so the name is the file itself.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    if (reader && *reader != ::geteuid()) return open_as_user(path, flags, *reader);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected("couldn't open the package " + path.string() + ": " + os_text(errno));
    return fd;
}

std::expected<UniqueFd, std::string> new_memory_file() {
    UniqueFd fd(::memfd_create("zelvo-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return std::unexpected("couldn't make a private copy of the package: " + os_text(errno));
    return fd;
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
