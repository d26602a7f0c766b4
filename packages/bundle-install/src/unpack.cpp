// Unpacking a gzip-compressed tar relative to a folder descriptor. Every entry's
// destination is made of checked names, each folder on its way is opened
// without following a link, and files are created exclusively, so nothing the
// package holds can write outside the folder or through a link it planted.
//
// The work is bounded along with the bytes: a name is at most MAX_NAME_DEPTH
// names deep, every folder made counts as an entry, the folders on the way are
// kept open from one entry to the next (and while a link is followed) instead
// of being opened again from the top, and stepping through folders, on the way
// to entries and along links, has one budget for the whole package.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <span>

#include "bundle_install.hpp"
#include "gzip_reader.hpp"

namespace zelvo::bundle_install {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Longer names could not be opened by path once installed.
constexpr std::size_t MAX_NAME_BYTES = 4096;
// How many links one resolution may follow, as the kernel allows.
constexpr int MAX_LINK_HOPS = 40;
// A folder that only lies on the way to an entry: no entry says otherwise.
constexpr mode_t WAY_FOLDER_MODE = 0755;
// What the tar stream may hold besides the bytes its entries declare: each
// entry's headers (a pax header with a name and a link target of
// MAX_NAME_BYTES each fits) and padding, and once the archive's end and the
// reader's look-ahead. Anything more (skipped data, header upon header) is
// work that nothing would count.
constexpr std::uint64_t HEADER_BYTES_PER_ENTRY = 16 * 1024;
constexpr std::uint64_t STREAM_SLACK_BYTES = 1024 * 1024;

using Names = std::vector<std::string>;

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::string os_text(int code) { return std::strerror(code); }

std::string out_of_memory() { return std::string(TOO_MUCH_FOR_AN_INSTALL) + ": its unpacking ran out of memory"; }

// What an entry is when it is none of the kinds a bundle holds (a regular
// file, a folder, a symbolic link or a hard link); empty when it is one.
// libarchive reports a GNU dumpdir as a folder that carries data, a sparse
// file as a regular file with a map, and a multi-volume piece with no type.
std::string foreign_kind(archive_entry* entry) {
    if (archive_entry_hardlink(entry)) return {};
    const bool carries_data = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0;
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return archive_entry_sparse_count(entry) > 0 ? "a sparse file" : "";
    case AE_IFDIR:
        return carries_data ? "a GNU dumpdir (a folder entry carrying data)" : "";
    case AE_IFLNK:
        return {};
    case AE_IFCHR:
        return "a character device";
    case AE_IFBLK:
        return "a block device";
    case AE_IFIFO:
        return "a FIFO";
    case AE_IFSOCK:
        return "a socket";
    default:
        return "an entry of no known type (a multi-volume piece, say)";
    }
}

std::string out_of_steps() {
    return "the package takes more than " + std::to_string(MAX_NAME_STEPS) +
           " steps through its folders and links to unpack";
}

// The names of a link's target, without "." and empty ones.
Names target_names(std::string_view path) {
    Names names;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

enum class NameVerdict { ok, skip, refuse };

// Splits an entry's name into its names under the destination (the prefix
// folder taken off), by the rules. An empty result with `ok` cannot happen.
NameVerdict split_name(std::string_view raw, const UnpackRules& rules, Names& names) {
    names.clear();
    if (raw.empty() || raw.size() > MAX_NAME_BYTES || raw.front() == '/') return NameVerdict::refuse;
    if (rules.strict_names) {
        while (raw.size() > 1 && raw.back() == '/') raw.remove_suffix(1);
    }
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        const auto name = raw.substr(start, end - start);
        start = end + 1;
        if (name == ".." || name.size() > NAME_MAX) return NameVerdict::refuse;
        if (name.empty() || name == ".") {
            if (rules.strict_names) return NameVerdict::refuse;
            continue;
        }
        names.emplace_back(name);
    }
    if (!rules.prefix.empty()) {
        const auto prefix = target_names(rules.prefix);
        if (names.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), names.begin()))
            return NameVerdict::refuse;
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
    }
    if (names.size() > MAX_NAME_DEPTH) return NameVerdict::refuse;
    return names.empty() ? NameVerdict::skip : NameVerdict::ok;
}

// One open folder on the way down from the destination.
struct Level {
    std::string name;
    UniqueFd fd;
};
// A folder below the destination as the open folders from the top down to it
// (none: the destination itself).
using Chain = std::vector<Level>;

std::string shown_name(const Chain& chain, const std::string& name) {
    std::string text;
    for (const auto& level : chain) text += level.name + '/';
    if (name.empty() && !text.empty()) text.pop_back();
    return text + name;
}

enum class LinkVerdict { inside, leaves, out_of_steps };

// What an explicit folder entry asks for its folder, applied once everything
// is unpacked.
struct FolderFix {
    mode_t mode;
    std::optional<timespec> modified;
};

class Unpacker {
public:
    Unpacker(int destination, const UnpackRules& rules) : destination_(destination), rules_(rules) {}

    std::expected<std::vector<std::string>, std::string> run(GzipReader& input);

private:
    static la_ssize_t read_tar(archive* reader, void* self, const void** buffer);
    // The most bytes the tar stream may have held so far.
    std::uint64_t stream_allowance() const;
    // Why libarchive stopped: the stream's own refusal, memory, or damage.
    std::string failure(archive* reader, const char* what) const;
    std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry, const Names& names,
                                                  const std::string& shown);
    std::expected<void, std::string> count_entry();
    std::expected<void, std::string> count_folder();
    std::expected<void, std::string> count_bytes(std::uint64_t bytes);
    int fd_at(std::size_t depth) const { return depth == 0 ? destination_ : cursor_[depth - 1].fd.get(); }
    std::size_t shared_depth(std::span<const std::string> folder) const;
    // Moves the cursor to the folder `folder`, making (and counting) the
    // folders on the way that are missing.
    std::expected<void, std::string> move_cursor(std::span<const std::string> folder, const std::string& shown);
    // The folder `folder` opened without making anything; an empty descriptor
    // when a name on the way is missing or not a real folder.
    std::expected<UniqueFd, std::string> open_existing(std::span<const std::string> folder);
    // Takes one step of the package's budget; false once it is spent.
    bool take_step();
    std::expected<UniqueFd, std::string> make_way_folder(int parent, const std::string& name, const std::string& shown);
    // Makes room for a new entry at `name` in `parent`: an older file or link of
    // that name goes, a folder stays and refuses the entry.
    std::expected<void, std::string> clear_place(int parent, const std::string& name, const std::string& shown);
    std::expected<void, std::string> write_data(archive* reader, int file, std::int64_t declared,
                                                const std::string& shown);
    LinkVerdict link_stays_inside(const Chain& chain, const std::string& link);
    std::expected<void, std::string> judge_link(const Chain& chain, const std::string& link, const std::string& shown);
    template <class Child, class Leave>
    std::expected<void, std::string> walk(Child child, Leave leave) const;
    std::expected<void, std::string> check_links();
    std::expected<void, std::string> fix_folders() const;

    int destination_;
    const UnpackRules& rules_;
    GzipReader* input_ = nullptr;
    // Why the stream was cut off, when it was.
    std::string stream_refusal_;
    std::uint64_t entries_ = 0;
    std::uint64_t folders_ = 0;
    std::uint64_t unpacked_bytes_ = 0;
    std::uint64_t steps_left_ = MAX_NAME_STEPS;
    bool made_links_ = false;
    // The folder the previous entry went into, and every folder above it, open.
    Chain cursor_;
    std::vector<std::string> items_;
    // By device and inode: a folder is never removed while unpacking, so its
    // identity stays its own.
    std::map<std::pair<dev_t, ino_t>, FolderFix> folder_fixes_;
};

std::uint64_t Unpacker::stream_allowance() const {
    return unpacked_bytes_ + (entries_ + 1) * HEADER_BYTES_PER_ENTRY + STREAM_SLACK_BYTES;
}

la_ssize_t Unpacker::read_tar(archive* reader, void* self, const void** buffer) {
    auto& unpacker = *static_cast<Unpacker*>(self);
    auto chunk = unpacker.input_->next();
    if (!chunk) {
        unpacker.stream_refusal_ = chunk.error();
    } else if (unpacker.input_->produced() > unpacker.stream_allowance()) {
        unpacker.stream_refusal_ = std::string(TOO_MUCH_FOR_AN_INSTALL) +
                                   ": its tar stream holds more than its entries account for (" +
                                   std::to_string(unpacker.input_->produced()) + " bytes)";
    } else {
        *buffer = chunk->data();
        return static_cast<la_ssize_t>(chunk->size());
    }
    archive_set_error(reader, EIO, "%s", unpacker.stream_refusal_.c_str());
    return -1;
}

std::string Unpacker::failure(archive* reader, const char* what) const {
    if (!stream_refusal_.empty()) return stream_refusal_;
    if (archive_errno(reader) == ENOMEM) return out_of_memory();
    const char* text = archive_error_string(reader);
    return "the package is damaged: " + std::string(text ? text : what);
}

std::expected<void, std::string> Unpacker::count_folder() {
    if (folders_ == rules_.max_folders)
        return std::unexpected("the package makes more than " + std::to_string(rules_.max_folders) + " folders");
    ++folders_;
    return {};
}

std::expected<void, std::string> Unpacker::count_entry() {
    if (entries_ == rules_.max_entries)
        return std::unexpected("the package holds more than " + std::to_string(rules_.max_entries) + " entries");
    ++entries_;
    return {};
}

std::expected<void, std::string> Unpacker::count_bytes(std::uint64_t bytes) {
    unpacked_bytes_ += bytes;
    if (unpacked_bytes_ > rules_.max_unpacked_bytes)
        return std::unexpected("the package unpacks to more than " + std::to_string(rules_.max_unpacked_bytes) +
                               " bytes");
    return {};
}

bool Unpacker::take_step() {
    if (steps_left_ == 0) return false;
    --steps_left_;
    return true;
}

std::size_t Unpacker::shared_depth(std::span<const std::string> folder) const {
    std::size_t shared = 0;
    while (shared < cursor_.size() && shared < folder.size() && cursor_[shared].name == folder[shared]) ++shared;
    return shared;
}

// Consecutive entries mostly lie in the same folders: only the names past the
// ones shared with the previous entry are opened, so a package in the usual
// order opens each folder about once; one whose entries jump between deep
// folders spends the step budget. A folder is never removed or replaced while
// unpacking, so an open one still bears its name.
std::expected<void, std::string> Unpacker::move_cursor(std::span<const std::string> folder, const std::string& shown) {
    cursor_.erase(cursor_.begin() + static_cast<std::ptrdiff_t>(shared_depth(folder)), cursor_.end());
    for (std::size_t i = cursor_.size(); i < folder.size(); ++i) {
        if (!take_step()) return std::unexpected(out_of_steps());
        const int parent = fd_at(i);
        const auto& name = folder[i];
        UniqueFd next(::openat(parent, name.c_str(), FOLDER_FLAGS));
        if (!next && errno == ENOENT) {
            auto made = make_way_folder(parent, name, shown);
            if (!made) return std::unexpected(made.error());
            next = std::move(*made);
        } else if (!next) {
            if (errno == ELOOP || errno == ENOTDIR)
                return std::unexpected("the package holds an entry beneath a link or a file: " + shown);
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        }
        cursor_.push_back({name, std::move(next)});
    }
    return {};
}

std::expected<UniqueFd, std::string> Unpacker::open_existing(std::span<const std::string> folder) {
    const std::size_t shared = shared_depth(folder);
    UniqueFd current(::dup(fd_at(shared)));
    for (std::size_t i = shared; current && i < folder.size(); ++i) {
        if (!take_step()) return std::unexpected(out_of_steps());
        current = UniqueFd(::openat(current.get(), folder[i].c_str(), FOLDER_FLAGS));
    }
    return current;
}

// A folder made because an entry lies beneath it counts as an entry, so a
// few deep names cannot make more than the cap; its mode is set now, as no
// entry of its own says otherwise (a later one that does is applied at the end).
std::expected<UniqueFd, std::string> Unpacker::make_way_folder(int parent, const std::string& name,
                                                               const std::string& shown) {
    if (auto counted = count_entry(); !counted) return std::unexpected(counted.error());
    if (auto counted = count_folder(); !counted) return std::unexpected(counted.error());
    if (::mkdirat(parent, name.c_str(), 0700) != 0)
        return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    UniqueFd made(::openat(parent, name.c_str(), FOLDER_FLAGS));
    if (!made || ::fchmod(made.get(), WAY_FOLDER_MODE) != 0)
        return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    return made;
}

std::expected<void, std::string> Unpacker::clear_place(int parent, const std::string& name, const std::string& shown) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    }
    if (S_ISDIR(info.st_mode)) return std::unexpected("the package holds an entry in place of a folder: " + shown);
    if (::unlinkat(parent, name.c_str(), 0) != 0)
        return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    return {};
}

std::expected<void, std::string> Unpacker::write_data(archive* reader, int file, std::int64_t declared,
                                                      const std::string& shown) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int status;
    while ((status = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared))
            return std::unexpected("the package is damaged: " + shown + " holds more than its size");
        const char* data = static_cast<const char*>(block);
        while (size > 0) {
            const ssize_t put = ::pwrite(file, data, size, offset);
            if (put < 0) {
                if (errno == EINTR) continue;
                return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
            }
            data += put;
            size -= static_cast<std::size_t>(put);
            offset += put;
        }
    }
    if (status != ARCHIVE_EOF) return std::unexpected(failure(reader, "unreadable data"));
    // Sparse files end in a hole that no block wrote.
    if (::ftruncate(file, declared) != 0) return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    return {};
}

std::expected<void, std::string> Unpacker::unpack_entry(archive* reader, archive_entry* entry, const Names& names,
                                                        const std::string& shown) {
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);

    const std::span<const std::string> folder(names.begin(), names.end() - 1);
    if (auto moved = move_cursor(folder, shown); !moved) return moved;
    const int parent = cursor_.empty() ? destination_ : cursor_.back().fd.get();
    const std::string& name = names.back();
    std::optional<timespec> modified;
    if (archive_entry_mtime_is_set(entry))
        modified = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};

    if (hardlink) {
        Names target;
        if (split_name(hardlink, rules_, target) != NameVerdict::ok)
            return std::unexpected("the package holds a link leaving the bundle: " + shown);
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            return std::unexpected("the package holds a hard link with data: " + shown);
        // Everything in the destination was unpacked by this call, so a regular
        // file at the target's name is one unpacked before this entry.
        const auto target_folder = open_existing(std::span<const std::string>(target.begin(), target.end() - 1));
        if (!target_folder) return std::unexpected(target_folder.error());
        struct stat info {};
        if (!*target_folder ||
            ::fstatat(target_folder->get(), target.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            return std::unexpected("the package holds a hard link to no file unpacked before it: " + shown);
        if (auto cleared = clear_place(parent, name, shown); !cleared) return cleared;
        if (::linkat(target_folder->get(), target.back().c_str(), parent, name.c_str(), 0) != 0)
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        return {};
    }

    if (type == AE_IFDIR) {
        struct stat info {};
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
            if (::unlinkat(parent, name.c_str(), 0) != 0)
                return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        }
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
            if (auto counted = count_folder(); !counted) return counted;
        } else if (errno != EEXIST) {
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        }
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        folder_fixes_[{info.st_dev, info.st_ino}] = {capped_mode(archive_entry_perm(entry), true), modified};
        return {};
    }

    if (auto cleared = clear_place(parent, name, shown); !cleared) return cleared;

    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || *target == '\0' || *target == '/')
            return std::unexpected("the package holds a link leaving the bundle: " + shown);
        if (auto counted = count_bytes(std::strlen(target)); !counted) return counted;
        if (::symlinkat(target, parent, name.c_str()) != 0)
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        made_links_ = true;
        return judge_link(cursor_, name, shown);
    }

    const std::int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared < 0) return std::unexpected("the package is damaged: " + shown + " has a negative size");
    if (auto counted = count_bytes(static_cast<std::uint64_t>(declared)); !counted) return counted;
    UniqueFd file(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    if (auto written = write_data(reader, file.get(), declared, shown); !written) return written;
    if (::fchmod(file.get(), capped_mode(archive_entry_perm(entry), false)) != 0)
        return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    if (modified) {
        const timespec times[2] = {{0, UTIME_OMIT}, *modified};
        ::futimens(file.get(), times);
    }
    return {};
}

// Whether the link `link` in the folder `chain` leads to its own top-level item
// or somewhere below it, followed through the links unpacked so far as the
// kernel would follow them. A name that is not there (yet) ends the walk: what
// follows it must then not climb. The folders walked through stay open (pushed
// on the way down, dropped on ".."), so each name costs a lookup or two however
// deep it lies; every name taken is a step of the package's budget.
LinkVerdict Unpacker::link_stays_inside(const Chain& chain, const std::string& link) {
    if (chain.empty()) return LinkVerdict::leaves;  // a link in place of a whole item
    // Where the walk is: the first `kept` folders of `chain`, then the ones
    // entered since. An entered name that is not a folder one can open holds an
    // empty descriptor: nothing lies beneath it, but ".." leaves it again.
    std::size_t kept = chain.size();
    std::vector<UniqueFd> entered;
    // The names still to take, the next one last.
    Names todo = {link};
    int hops = 0;
    auto climbs = [&todo] { return std::find(todo.begin(), todo.end(), "..") != todo.end(); };
    std::array<char, MAX_NAME_BYTES> target{};
    while (!todo.empty()) {
        if (!take_step()) return LinkVerdict::out_of_steps;
        auto name = std::move(todo.back());
        todo.pop_back();
        if (name == "..") {
            if (kept + entered.size() <= 1) return LinkVerdict::leaves;  // above the item
            if (!entered.empty())
                entered.pop_back();
            else
                --kept;
            continue;
        }
        const int folder = entered.empty() ? chain[kept - 1].fd.get() : entered.back().get();
        struct stat info {};
        if (folder < 0 || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return climbs() ? LinkVerdict::leaves : LinkVerdict::inside;
        if (!S_ISLNK(info.st_mode)) {
            entered.emplace_back(S_ISDIR(info.st_mode) ? ::openat(folder, name.c_str(), FOLDER_FLAGS) : -1);
            continue;
        }
        if (++hops > MAX_LINK_HOPS) return LinkVerdict::leaves;
        const auto length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return LinkVerdict::leaves;
        const std::string_view text(target.data(), static_cast<std::size_t>(length));
        if (text.front() == '/') return LinkVerdict::leaves;
        const auto parts = target_names(text);
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    }
    return LinkVerdict::inside;
}

std::expected<void, std::string> Unpacker::judge_link(const Chain& chain, const std::string& link,
                                                      const std::string& shown) {
    switch (link_stays_inside(chain, link)) {
        case LinkVerdict::inside:
            return {};
        case LinkVerdict::leaves:
            return std::unexpected("the package holds a link leaving the bundle: " + shown);
        case LinkVerdict::out_of_steps:
            return std::unexpected(out_of_steps());
    }
    return {};
}

// Goes through the unpacked tree depth first without following a link, with
// the folders above the current one open: `child(chain, name, is_link)` sees
// every name that is not a folder, `leave(chain)` every folder once all below
// it is done.
template <class Child, class Leave>
std::expected<void, std::string> Unpacker::walk(Child child, Leave leave) const {
    // Each folder is listed through a descriptor of its own, so the ones kept in
    // `chain` (and the caller's) are only ever used by name.
    auto list = [](int folder) {
        const int copy = ::openat(folder, ".", FOLDER_FLAGS);
        Dir dir(copy >= 0 ? ::fdopendir(copy) : nullptr);
        if (!dir && copy >= 0) ::close(copy);
        return dir;
    };
    auto failed = [](const Chain& chain, const std::string& name) {
        return std::unexpected("couldn't finish unpacking " + shown_name(chain, name) + ": " + os_text(errno));
    };
    Chain chain;
    std::vector<Dir> listings;
    listings.push_back(list(destination_));
    if (!listings.back()) return failed(chain, ".");
    while (!listings.empty()) {
        const int here = chain.empty() ? destination_ : chain.back().fd.get();
        errno = 0;
        const dirent* entry = ::readdir(listings.back().get());
        if (!entry) {
            if (errno != 0) return failed(chain, ".");
            if (auto left = leave(chain); !left) return left;
            listings.pop_back();
            if (!chain.empty()) chain.pop_back();
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        bool is_link = entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(here, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failed(chain, name);
            is_folder = S_ISDIR(info.st_mode);
            is_link = S_ISLNK(info.st_mode);
        }
        if (!is_folder) {
            if (auto seen = child(chain, name, is_link); !seen) return seen;
            continue;
        }
        UniqueFd inner(::openat(here, name.c_str(), FOLDER_FLAGS));
        Dir listing = inner ? list(inner.get()) : nullptr;
        if (!listing) return failed(chain, name);
        chain.push_back({name, std::move(inner)});
        listings.push_back(std::move(listing));
    }
    return {};
}

// A later entry can change where an earlier link leads: every link in the
// finished tree is followed again.
std::expected<void, std::string> Unpacker::check_links() {
    return walk(
        [this](const Chain& chain, const std::string& name, bool is_link) -> std::expected<void, std::string> {
            if (!is_link) return {};
            return judge_link(chain, name, shown_name(chain, name));
        },
        [](const Chain&) -> std::expected<void, std::string> { return {}; });
}

// Folder modes and times are set last, each folder after everything below it,
// so a folder that ends up read-only could still be filled.
std::expected<void, std::string> Unpacker::fix_folders() const {
    return walk([](const Chain&, const std::string&, bool) -> std::expected<void, std::string> { return {}; },
                [this](const Chain& chain) -> std::expected<void, std::string> {
                    if (chain.empty()) return {};  // the destination: its mode is the caller's
                    const int folder = chain.back().fd.get();
                    struct stat info {};
                    if (::fstat(folder, &info) == 0) {
                        const auto fix = folder_fixes_.find({info.st_dev, info.st_ino});
                        if (fix == folder_fixes_.end()) return {};
                        if (::fchmod(folder, fix->second.mode) == 0) {
                            if (fix->second.modified) {
                                const timespec times[2] = {{0, UTIME_OMIT}, *fix->second.modified};
                                ::futimens(folder, times);
                            }
                            return {};
                        }
                    }
                    return std::unexpected("couldn't finish unpacking " + shown_name(chain, "") + ": " +
                                           os_text(errno));
                });
}

std::expected<std::vector<std::string>, std::string> Unpacker::run(GzipReader& input) {
    input_ = &input;
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    if (!reader) return std::unexpected(out_of_memory());
    // Tar alone: the gzip layer is ours, so every byte the reader takes is counted.
    archive_read_support_format_tar(reader.get());
    if (archive_read_open(reader.get(), this, nullptr, &Unpacker::read_tar, nullptr) != ARCHIVE_OK) {
        if (!stream_refusal_.empty()) return std::unexpected(stream_refusal_);
        const char* text = archive_error_string(reader.get());
        return std::unexpected("the package is not a gzip-compressed tar archive: " +
                               std::string(text ? text : "unreadable"));
    }
    Names names;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return std::unexpected(failure(reader.get(), "unreadable header"));
        if (auto counted = count_entry(); !counted) return std::unexpected(counted.error());
        const char* raw = archive_entry_pathname(entry);
        const std::string shown = raw ? raw : "";
        // Before anything else, the entry's own data included, is taken of it.
        if (const auto kind = foreign_kind(entry); !kind.empty())
            return std::unexpected("the package holds " + kind + ", which a bundle never holds: " + shown);
        const auto verdict = split_name(shown, rules_, names);
        if (verdict == NameVerdict::refuse) return std::unexpected("the package holds an unsafe path: " + shown);
        if (verdict == NameVerdict::skip) {
            // The destination (or the prefix folder) itself: its mode is the caller's.
            if (archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry)) continue;
            return std::unexpected("the package holds an unsafe path: " + shown);
        }
        // Nothing is ever removed for good while unpacking, so an item is new
        // exactly when its name is not there yet.
        struct stat info {};
        if (::fstatat(destination_, names.front().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
            items_.push_back(names.front());
        }
        if (auto unpacked = unpack_entry(reader.get(), entry, names, shown); !unpacked)
            return std::unexpected(unpacked.error());
    }
    cursor_.clear();
    if (made_links_) {
        if (auto checked = check_links(); !checked) return std::unexpected(checked.error());
    }
    if (!folder_fixes_.empty()) {
        if (auto fixed = fix_folders(); !fixed) return std::unexpected(fixed.error());
    }
    return items_;
}

}  // namespace

mode_t capped_mode(mode_t perm, bool folder) {
    if (folder || (perm & 0111) != 0) return perm & 0755;
    return perm & 0644;
}

std::expected<std::vector<std::string>, std::string> unpack(std::string_view archive, int destination,
                                                            const UnpackRules& rules) {
    GzipReader input(archive, -1);
    Unpacker unpacker(destination, rules);
    return unpacker.run(input);
}

std::expected<std::vector<std::string>, std::string> unpack_from(int package, int destination,
                                                                 const UnpackRules& rules) {
    GzipReader input({}, package);
    Unpacker unpacker(destination, rules);
    return unpacker.run(input);
}

std::expected<std::vector<std::string>, std::string> unpack_here(const SealedCopy& package, int destination,
                                                                 const UnpackRules& rules) {
    return unpack(package.bytes(), destination, rules);
}

}  // namespace zelvo::bundle_install
