// Unpacking a gzip-compressed tar relative to a folder descriptor. Every entry's
// destination is made of checked names, each folder on its way is opened
// without following a link, and files are created exclusively, so nothing the
// package holds can write outside the folder or through a link it planted.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <set>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Longer names could not be opened by path once installed.
constexpr std::size_t MAX_NAME_BYTES = 4096;
// How many links one resolution may follow, as the kernel allows.
constexpr int MAX_LINK_HOPS = 40;

using Names = std::vector<std::string>;

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string os_text(int code) { return std::strerror(code); }

std::string joined(const Names& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += '/';
        text += name;
    }
    return text;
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
        if (name == "..") return NameVerdict::refuse;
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
    return names.empty() ? NameVerdict::skip : NameVerdict::ok;
}

struct FolderFix {
    Names names;
    mode_t mode;
    std::optional<timespec> modified;
};

class Unpacker {
public:
    Unpacker(int destination, const UnpackRules& rules) : destination_(destination), rules_(rules) {}

    std::expected<std::vector<std::string>, std::string> run(std::string_view bytes);

private:
    std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry, const Names& names,
                                                  const std::string& shown);
    // The folder that holds `names.back()`, made (with the folders above it)
    // when missing; none when a name on the way is not a real folder.
    std::expected<UniqueFd, std::string> open_parent(const Names& names, const std::string& shown);
    // Makes room for a new entry at `name` in `parent`: an older file or link of
    // that name goes, a folder stays and refuses the entry.
    std::expected<void, std::string> clear_place(int parent, const std::string& name, const std::string& shown);
    std::expected<void, std::string> write_data(archive* reader, int file, std::int64_t declared,
                                                const std::string& shown);
    bool link_stays_inside(const Names& link) const;
    std::expected<void, std::string> fix_folders();

    int destination_;
    const UnpackRules& rules_;
    std::uint64_t unpacked_bytes_ = 0;
    std::vector<std::string> items_;
    std::set<std::string> items_seen_;
    std::set<std::string> regular_files_;
    std::vector<Names> links_;
    std::vector<FolderFix> folders_;
};

std::expected<UniqueFd, std::string> Unpacker::open_parent(const Names& names, const std::string& shown) {
    UniqueFd current(::dup(destination_));
    if (!current) return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    Names walked;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const auto& name = names[i];
        walked.push_back(name);
        UniqueFd next(::openat(current.get(), name.c_str(), FOLDER_FLAGS));
        if (!next && errno == ENOENT) {
            if (::mkdirat(current.get(), name.c_str(), 0700) != 0)
                return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
            folders_.push_back({walked, 0755, std::nullopt});
            next = UniqueFd(::openat(current.get(), name.c_str(), FOLDER_FLAGS));
        }
        if (!next) {
            if (errno == ELOOP || errno == ENOTDIR)
                return std::unexpected("the package holds an entry beneath a link or a file: " + shown);
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        }
        current = std::move(next);
    }
    return current;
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
    if (status != ARCHIVE_EOF) {
        const char* text = archive_error_string(reader);
        return std::unexpected("the package is damaged: " + std::string(text ? text : "unreadable data"));
    }
    // Sparse files end in a hole that no block wrote.
    if (::ftruncate(file, declared) != 0) return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    return {};
}

std::expected<void, std::string> Unpacker::unpack_entry(archive* reader, archive_entry* entry, const Names& names,
                                                        const std::string& shown) {
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // Tar gives a hard link no file type of its own (0, or a regular file), so it
    // is judged first.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return std::unexpected("the package holds a special file: " + shown);

    auto parent = open_parent(names, shown);
    if (!parent) return std::unexpected(parent.error());
    const std::string& name = names.back();
    const auto key = joined(names);
    std::optional<timespec> modified;
    if (archive_entry_mtime_is_set(entry))
        modified = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};

    if (hardlink) {
        Names target;
        if (split_name(hardlink, rules_, target) != NameVerdict::ok)
            return std::unexpected("the package holds a link leaving the bundle: " + shown);
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            return std::unexpected("the package holds a hard link with data: " + shown);
        const auto target_key = joined(target);
        if (!regular_files_.contains(target_key))
            return std::unexpected("the package holds a hard link to no file unpacked before it: " + shown);
        auto target_parent = open_parent(target, shown);
        if (!target_parent) return std::unexpected(target_parent.error());
        struct stat info {};
        if (::fstatat(target_parent->get(), target.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            return std::unexpected("the package holds a hard link to no file unpacked before it: " + shown);
        if (auto cleared = clear_place(parent->get(), name, shown); !cleared) return cleared;
        if (::linkat(target_parent->get(), target.back().c_str(), parent->get(), name.c_str(), 0) != 0)
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        regular_files_.insert(key);
        return {};
    }

    if (type == AE_IFDIR) {
        struct stat info {};
        if (::fstatat(parent->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
            if (::unlinkat(parent->get(), name.c_str(), 0) != 0)
                return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        }
        if (::mkdirat(parent->get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        regular_files_.erase(key);
        folders_.push_back({names, capped_mode(archive_entry_perm(entry), true), modified});
        return {};
    }

    if (auto cleared = clear_place(parent->get(), name, shown); !cleared) return cleared;
    regular_files_.erase(key);

    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || *target == '\0' || *target == '/')
            return std::unexpected("the package holds a link leaving the bundle: " + shown);
        if (::symlinkat(target, parent->get(), name.c_str()) != 0)
            return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
        if (!link_stays_inside(names)) return std::unexpected("the package holds a link leaving the bundle: " + shown);
        links_.push_back(names);
        return {};
    }

    const std::int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared < 0) return std::unexpected("the package is damaged: " + shown + " has a negative size");
    unpacked_bytes_ += static_cast<std::uint64_t>(declared);
    if (unpacked_bytes_ > rules_.max_unpacked_bytes)
        return std::unexpected("the package unpacks to more than " + std::to_string(rules_.max_unpacked_bytes) +
                               " bytes");
    UniqueFd file(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    if (auto written = write_data(reader, file.get(), declared, shown); !written) return written;
    if (::fchmod(file.get(), capped_mode(archive_entry_perm(entry), false)) != 0)
        return std::unexpected("couldn't unpack " + shown + ": " + os_text(errno));
    if (modified) {
        const timespec times[2] = {{0, UTIME_OMIT}, *modified};
        ::futimens(file.get(), times);
    }
    regular_files_.insert(key);
    return {};
}

// Whether the link `link` (its names under the destination) leads to its own
// top-level item or somewhere below it, followed through the links unpacked so
// far as the kernel would follow them. A name that is not there (yet) ends the
// walk: what follows it must then not climb.
bool Unpacker::link_stays_inside(const Names& link) const {
    if (link.size() < 2) return false;  // a link in place of a whole item
    Names at(link.begin(), link.end() - 1);
    std::deque<std::string> todo = {link.back()};
    int hops = 0;
    auto climbs = [&todo] { return std::find(todo.begin(), todo.end(), "..") != todo.end(); };
    while (!todo.empty()) {
        auto name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            if (at.size() <= 1) return false;  // above the item
            at.pop_back();
            continue;
        }
        // Open what `at` names, one real folder after another.
        UniqueFd folder(::dup(destination_));
        bool missing = false;
        for (const auto& part : at) {
            UniqueFd next(::openat(folder.get(), part.c_str(), FOLDER_FLAGS));
            if (!next) {
                missing = true;
                break;
            }
            folder = std::move(next);
        }
        struct stat info {};
        if (missing || ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return !climbs();
        if (!S_ISLNK(info.st_mode)) {
            at.push_back(std::move(name));
            continue;
        }
        if (++hops > MAX_LINK_HOPS) return false;
        std::string target(MAX_NAME_BYTES, '\0');
        const auto length = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
        target.resize(static_cast<std::size_t>(length));
        if (target.front() == '/') return false;
        const auto parts = target_names(target);
        todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return true;
}

// Folder modes and times are set last, deepest first, so a folder that ends up
// read-only could still be filled.
std::expected<void, std::string> Unpacker::fix_folders() {
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const FolderFix& a, const FolderFix& b) { return a.names.size() > b.names.size(); });
    for (const auto& fix : folders_) {
        const auto shown = joined(fix.names);
        UniqueFd folder(::dup(destination_));
        for (const auto& part : fix.names) {
            UniqueFd next(::openat(folder.get(), part.c_str(), FOLDER_FLAGS));
            if (!next) return std::unexpected("couldn't finish unpacking " + shown + ": " + os_text(errno));
            folder = std::move(next);
        }
        if (::fchmod(folder.get(), fix.mode) != 0)
            return std::unexpected("couldn't finish unpacking " + shown + ": " + os_text(errno));
        if (fix.modified) {
            const timespec times[2] = {{0, UTIME_OMIT}, *fix.modified};
            ::futimens(folder.get(), times);
        }
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> Unpacker::run(std::string_view bytes) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        const char* text = archive_error_string(reader.get());
        return std::unexpected("the package is not a gzip-compressed tar archive: " +
                               std::string(text ? text : "unreadable"));
    }
    Names names;
    archive_entry* entry = nullptr;
    for (std::uint64_t entries = 0;; ++entries) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) {
            const char* text = archive_error_string(reader.get());
            return std::unexpected("the package is damaged: " + std::string(text ? text : "unreadable header"));
        }
        if (entries == rules_.max_entries)
            return std::unexpected("the package holds more than " + std::to_string(rules_.max_entries) + " entries");
        const char* raw = archive_entry_pathname(entry);
        const std::string shown = raw ? raw : "";
        const auto verdict = split_name(shown, rules_, names);
        if (verdict == NameVerdict::refuse) return std::unexpected("the package holds an unsafe path: " + shown);
        if (verdict == NameVerdict::skip) {
            // The destination (or the prefix folder) itself: its mode is the caller's.
            if (archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry)) continue;
            return std::unexpected("the package holds an unsafe path: " + shown);
        }
        if (items_seen_.insert(names.front()).second) items_.push_back(names.front());
        if (auto unpacked = unpack_entry(reader.get(), entry, names, shown); !unpacked)
            return std::unexpected(unpacked.error());
    }
    // A later entry can change where an earlier link leads: every link is
    // followed again through the finished tree.
    for (const auto& link : links_) {
        if (!link_stays_inside(link)) return std::unexpected("the package holds a link leaving the bundle: " + joined(link));
    }
    if (auto fixed = fix_folders(); !fixed) return std::unexpected(fixed.error());
    return items_;
}

}  // namespace

mode_t capped_mode(mode_t perm, bool folder) {
    if (folder || (perm & 0111) != 0) return perm & 0755;
    return perm & 0644;
}

std::expected<std::vector<std::string>, std::string> unpack(std::string_view archive, int destination,
                                                            const UnpackRules& rules) {
    Unpacker unpacker(destination, rules);
    return unpacker.run(archive);
}

}  // namespace zelvo::bundle_install
