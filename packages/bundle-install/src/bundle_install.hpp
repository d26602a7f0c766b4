#pragma once
// Installing an application bundle from a package that an unprivileged process
// handed over. The two programs that run as root (the installer's root tool and
// the updater's root helper) and the updater itself share this, so the rules for
// what a package may put on disk live in one place:
// - the package is read once, with the invoking user's read rights, into a
//   sealed private copy (regular files only, size capped) before anything of it
//   is looked at;
// - folders are opened component by component without following links, and the
//   folders a root program works in must belong to root and be writable by no
//   one else, all the way down from "/";
// - entries are unpacked relative to a folder descriptor, never by path: every
//   destination is made of checked names, nothing is written through a link;
// - modes are capped (0755 folders and executables, 0644 other files), the total
//   unpacked size is capped, and links must stay inside their own top-level item;
// - an installed item is replaced by one exchange, so it is whole at every moment.
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::bundle_install {

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Writes all of `data` to `fd`, again after a signal; false on an error.
bool write_all(int fd, const char* data, std::size_t size);

// ---- Running as root for another user ------------------------------------

// The signals a terminal sends its jobs, which root programs ignore.
inline constexpr std::array<int, 6> TERMINAL_SIGNALS = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP};

// Puts the process state that pkexec carries over from the caller (execve
// keeps it all) in a known form: every signal at its default action and none
// blocked, but for TERMINAL_SIGNALS and SIGXFSZ, which are ignored (a write
// past a file-size limit then fails with EFBIG instead of ending the program);
// a signal left pending is dropped; the interval timers disarmed; no core
// dumps; umask 022; the limits on file size, processor time and memory raised
// to unlimited, on open files set to 1024 and on the stack to 8 MiB. A limit
// that cannot be raised (root without CAP_SYS_RESOURCE) and is below what an
// install needs is an error naming it, before anything else has changed. Called first thing in
// main, in a single-threaded process.
std::expected<void, std::string> reset_process_state();

// Leaves the caller's terminal: ignores TERMINAL_SIGNALS and starts a session
// of its own, so keys typed on the caller's terminal neither stop nor end a
// root program part-way through. A program that leads its process group (as a
// shell starts a command) cannot start a session: it goes on in a child that
// does, while the program itself only waits and ends with the child's exit
// status. Called right after reset_process_state, in a single-threaded process.
void leave_callers_terminal();

// ---- Children of a root program -----------------------------------------

// A child process this program forked, waited for with a deadline. A child
// that runs as another user can be stopped by that user, and one that hangs
// would hold the root program with it: a child that stops, or is still running
// at the deadline, is killed instead of waited for.
class Child {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // How long a killed child is waited for before it is left to the system.
    static constexpr std::chrono::seconds REAP_LIMIT{5};

    // Takes a child that fork just answered.
    explicit Child(pid_t pid);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running is killed and reaped.
    ~Child();

    pid_t pid() const { return pid_; }

    enum class End {
        exited,     // `code` is its exit status
        signalled,  // `code` is the signal that ended it
        stopped,    // it stopped (a signal from its user, say) and was killed
        late,       // it was still running at the deadline and was killed
        vanished,   // it could not be waited for (something else reaped it)
    };
    struct Outcome {
        End how = End::exited;
        int code = 0;
        bool operator==(const Outcome&) const = default;
    };

    // Waits until `fd` can be read (input, or its other end closed), or the
    // child ends or stops, or the deadline passes. Answers true for input; on
    // false, `outcome()` says how the child ended (a stopped or late one is
    // killed first), and what it wrote before it ended can still be read.
    bool wait_for_input(int fd, Deadline deadline);
    // Waits for the child to end until `deadline`: a child that stops, or runs
    // past the deadline, is killed.
    Outcome finish(Deadline deadline);
    // Kills the child now (when it has not ended) and reaps it.
    Outcome end_now();
    // How it ended, once it has.
    std::optional<Outcome> outcome() const { return outcome_; }

private:
    // Takes in whatever happened to the child, without waiting.
    void look();
    void kill_and_reap(End why);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<Outcome> outcome_;
};

// Text for a child's end, as "ended with status 3", "was ended by signal 9
// (Killed)", "was stopped", "ran out of time".
std::string describe(const Child::Outcome& outcome);

// For a child just forked that is to run as another user: moves `kept` to
// descriptor 3, puts `null` (/dev/null, opened before the fork) on 0-2 and
// closes every other descriptor, so nothing of this process can be reached
// through the child. Async-signal-safe; answers false when a step failed.
bool keep_only_descriptor(int kept, int null);

// ---- Reading the package -------------------------------------------------

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{1} << 30;   // 1 GiB
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t{2} << 30;  // 2 GiB
// A bundle holds a few thousand entries; a package of empty headers compresses
// so well that a small one could otherwise make millions of files.
inline constexpr std::uint64_t MAX_ENTRIES = 100'000;
// Folders cost far more to make and to remove than files: a bundle has a few
// hundred, and a package of bare folders must still end within seconds.
inline constexpr std::uint64_t MAX_FOLDERS = 10'000;

// The package's bytes as they were when copied: a sealed anonymous memory file,
// mapped read-only. Nothing (not even this process) can change it afterwards.
class SealedCopy {
public:
    SealedCopy() = default;
    SealedCopy(SealedCopy&& other) noexcept;
    SealedCopy& operator=(SealedCopy&& other) noexcept;
    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;
    ~SealedCopy();
    std::string_view bytes() const { return {data_, size_}; }
    int fd() const { return fd_.get(); }

    // Seals the memory file `copy` holding `size` bytes and maps it read-only.
    static std::expected<SealedCopy, std::string> seal(UniqueFd copy, std::size_t size);

private:
    UniqueFd fd_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Opens `path` without following a final link and without blocking (a FIFO or a
// device is refused before anything is read), refuses anything but a regular
// file, and copies at most `max_bytes` into a sealed copy. With `reader` (other
// than this process's own user), a child process that has become that user
// entirely (user id, primary and supplementary groups, no capabilities left)
// opens the file and hands the descriptor back; this process's rights never
// change. A child that user stops, or that is not done within 30 seconds, is
// killed and the package refused.
std::expected<SealedCopy, std::string> sealed_copy(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes = MAX_PACKAGE_BYTES,
                                                   std::optional<uid_t> reader = std::nullopt);

// A sealed copy of bytes already in memory (the updater's downloaded package).
std::expected<SealedCopy, std::string> sealed_copy_of_bytes(std::string_view bytes);

// Whose rights read the package, from pkexec's PKEXEC_UID: that user when it is
// a plain decimal user id, nobody else's but our own when it is unset (run
// directly by root), and an error when it is set to anything else.
std::expected<std::optional<uid_t>, std::string> package_reader(const char* pkexec_uid_variable);

// ---- Folders -------------------------------------------------------------

// Whether what `fd` opened (a file or a folder, shown as `shown`) belongs to
// root and can be written by neither its group nor others.
std::expected<void, std::string> only_root_can_change(int fd, const std::string& shown);

// Opens an absolute folder name by name from "/", following no link. Each
// folder on the way, and the folder itself, must be a real folder owned by
// root and writable by neither group nor others; a sticky folder writable by
// all (such as /tmp) is accepted on the way when the next folder is root's. The
// last folder itself is never accepted when others can write it.
std::expected<UniqueFd, std::string> open_root_owned_folder(const std::filesystem::path& absolute);

// Opens (making it, mode 0755, when missing) the folder `name` inside `parent`,
// not following a link, and applies the same ownership rule to it.
std::expected<UniqueFd, std::string> open_or_make_root_owned_folder(int parent, const std::string& name);

// Makes a fresh private folder (0700) named `prefix` + random characters inside
// `parent`; answers its name and an open descriptor of it.
struct PrivateFolder {
    std::string name;
    UniqueFd fd;
};
std::expected<PrivateFolder, std::string> make_private_folder(int parent, std::string_view prefix);

// The file in a bundle's Contents that records its version.
inline constexpr const char* BUNDLE_VERSION_FILE = "version.txt";

// An installed bundle's folders, opened without following links.
struct OpenBundle {
    UniqueFd folder;
    UniqueFd contents;  // <bundle>/Contents
    UniqueFd programs;  // <bundle>/Contents/MacOS
};

// Opens the bundle `name` in `parent` (whose own chain the caller has checked)
// for a program that root runs from it: the bundle folder, Contents,
// Contents/MacOS, `program` in it and Contents/version.txt must each belong to
// root and be writable by neither group nor others, and none may be a link.
std::expected<OpenBundle, std::string> open_root_owned_bundle(int parent, const std::string& name,
                                                             const std::string& program);

// Removes `name` in `parent` and, when it is a folder, everything under it,
// without ever following a link or climbing through "..": every parent stays
// open while what is below it goes. Run as root, what lies in a folder that
// another user can change is removed by a child process with that user's
// rights only (root programs are single-threaded, so they may fork), since
// that user could move folders in and out of it meanwhile; such a child that
// its user stops, or that is not done within a minute, is killed, and what it
// had not removed stays. Answers false when something stayed (a tree deeper
// than 256 folders is left below that depth).
bool remove_tree(int parent, const std::string& name);

// Removes every entry of `parent` whose name begins with `prefix` (the private
// folders that an earlier run left behind when it was stopped).
void remove_stale(int parent, std::string_view prefix);

// ---- Unpacking -----------------------------------------------------------

// How many names deep an entry may lie below the destination (the prefix
// folder not counted): the connector's own deepest path is far below it, and
// every folder on an entry's way costs work and an inode.
inline constexpr std::size_t MAX_NAME_DEPTH = 64;
// How many folder names unpacking may step through in all: the folders opened
// on the way to entries (about one per folder for a package in the usual
// order) and each name taken following links, where each link is unpacked and
// again in the finished tree. A small package whose entries jump between deep
// folders, or whose links wander down and up long chains, could otherwise keep
// a root program busy for minutes.
inline constexpr std::uint64_t MAX_NAME_STEPS = 1'000'000;

struct UnpackRules {
    // Entries must lie under this first folder ("Applications/"), which is
    // stripped; an entry naming exactly that folder is skipped. Empty: none.
    std::string prefix;
    // Strict: a name with an empty, "." or ".." component is refused (a trailing
    // "/" is allowed). Lenient: empty and "." components are dropped and a name
    // that reduces to nothing is skipped; ".." is always refused.
    bool strict_names = true;
    // The most the regular files (counted by their declared sizes, so a sparse
    // entry counts whole) and the links' targets may hold together.
    std::uint64_t max_unpacked_bytes = MAX_UNPACKED_BYTES;
    // The most entries (of any kind, skipped ones too) the package may hold,
    // together with the folders made because entries lie beneath them.
    std::uint64_t max_entries = MAX_ENTRIES;
    // The most folders the package may make, its own and those on the way.
    std::uint64_t max_folders = MAX_FOLDERS;
};

// How a refusal begins when a package asks for more than the limits allow.
inline constexpr const char* TOO_MUCH_FOR_AN_INSTALL =
    "the package asks for more memory or work than an install may use";

// Unpacks the gzip-compressed tar `archive` into the folder `destination`, a
// fresh empty folder (whatever it holds counts as unpacked). Refuses, and stops
// at, the first entry that breaks a rule: a name outside the rules or more than
// MAX_NAME_DEPTH names deep, an entry of a kind no bundle holds (anything but a
// regular file, a folder, a symbolic link or a hard link: devices, FIFOs,
// sockets, sparse files, GNU dumpdirs, multi-volume pieces), a decompressed
// stream longer than the entries' declared bytes and a small allowance for
// their headers (so data skipped unseen is capped too), a hard link to anything
// but a regular file unpacked before it (or carrying data), a symbolic link that
// is absolute, empty, or, followed through what was unpacked with it, leads out
// of its own top-level item (checked again once everything is unpacked), an
// entry beneath a link, the size and entry caps, and names and links that take
// more than MAX_NAME_STEPS steps. Answers the top-level items in the order first
// seen. On failure what was unpacked stays for the caller to remove.
std::expected<std::vector<std::string>, std::string> unpack(std::string_view archive, int destination,
                                                            const UnpackRules& rules);
// The same, reading the package through the descriptor `package` (from its start).
std::expected<std::vector<std::string>, std::string> unpack_from(int package, int destination,
                                                                 const UnpackRules& rules);

// Unpacks the sealed copy `package` by `unpack`'s rules, in this process: the
// updater, which runs as the user, and the fuzz targets, which follow the
// parser's coverage.
std::expected<std::vector<std::string>, std::string> unpack_here(const SealedCopy& package, int destination,
                                                                 const UnpackRules& rules);
// The limits of the child that unpacks for a root program. Counting what the
// unpacker sees cannot bound what libarchive does before it sees it (a sparse
// map read whole into a list, data skipped unseen); the kernel can.
// The most address space the unpacking may add to what the child held when it
// started (the parent's mapping of the package dropped): a fixed ceiling,
// whatever the package. The connector's own package needs a few megabytes.
inline constexpr std::uint64_t UNPACK_MEMORY_CEILING = std::uint64_t{64} << 20;
// Processor time: the largest package the caps allow takes a few seconds.
inline constexpr unsigned UNPACK_CPU_SECONDS = 60;
// Time in all, for a slow disk under the largest package.
inline constexpr std::chrono::seconds UNPACK_DEADLINE{600};
// The folders kept open on the way to entries and while links are followed
// and checked, each at most MAX_NAME_DEPTH deep, with room to spare.
inline constexpr unsigned UNPACK_OPEN_FILES = 512;

// Unpacks the sealed copy `package` as `unpack` does, in a child process under
// the kernel's limits above (and a file-size limit at the unpacked-bytes cap),
// so that no package, whatever libarchive makes of it, takes a root program
// past them. The child reads the copy through its descriptor and answers the
// top-level items (or why it stopped) over a pipe; a child that hits a limit,
// dies or answers nothing is TOO_MUCH_FOR_AN_INSTALL. Under AddressSanitizer,
// whose shadow memory no address-space limit leaves room for, memory is not
// limited. For a single-threaded process, as the root programs are.
std::expected<std::vector<std::string>, std::string> unpack_in_child(const SealedCopy& package, int destination,
                                                                     const UnpackRules& rules);
// Which of the two a root program's install uses; tests and fuzz targets choose.
using UnpackStep = std::function<std::expected<std::vector<std::string>, std::string>(
    const SealedCopy& package, int destination, const UnpackRules& rules)>;

// Folders and executables keep at most rwxr-xr-x, other files rw-r--r--.
mode_t capped_mode(mode_t perm, bool folder);

// ---- Putting items in place ----------------------------------------------

// The steps that putting items in place takes, each answering 0 or an errno
// value; tests record them or put a failure or a stop in the middle in place of
// the system's.
struct Renames {
    // renameat2(RENAME_EXCHANGE)
    std::function<int(int from_dir, const std::string& from, int to_dir, const std::string& to)> exchange;
    // renameat2(RENAME_NOREPLACE)
    std::function<int(int from_dir, const std::string& from, int to_dir, const std::string& to)> move;
    // syncfs: everything written to the file system holding `folder` reaches the disk
    std::function<int(int folder)> flush_file_system;
    // fsync of one folder: its entries reach the disk
    std::function<int(int folder)> flush_folder;
};
Renames system_renames();

// Puts each item of `staging` in place in `target`: an item that exists there
// changes places with the fresh one in one exchange (the old one is then in
// `staging`); a new one is moved in. What was unpacked is flushed to the disk
// first, so a power cut cannot leave new names over files whose data never
// reached it; `target` is flushed afterwards, before the caller removes the old
// items. When a step fails, the items already placed change back, so `target`
// holds what it held before.
std::expected<void, std::string> place_items(int staging, int target, const std::vector<std::string>& items,
                                             const Renames& renames = system_renames());

}  // namespace zelvo::bundle_install
