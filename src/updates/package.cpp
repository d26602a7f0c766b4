#include "package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <vector>

namespace drevon_connector_lib::updates {
namespace fs = std::filesystem;
namespace {

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};

// How many links one resolution may follow, as the kernel allows.
constexpr int MAX_LINK_HOPS = 40;

// A relative path without ".." escapes: every component is a plain name or ".".
bool is_plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (const auto& part : fs::path(path)) {
        if (part == "..") return false;
    }
    return true;
}

// The names of a relative path, without "." and empty ones ("./B//C/" gives B, C).
std::vector<std::string> names_of(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += '/';
        text += name;
    }
    return text;
}

std::optional<std::string> read_link(const fs::path& path) {
    std::string target(4096, '\0');
    const auto length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Whether the link `entry` (its names under `destination`) leads to its own
// top-level folder or somewhere below it, followed through the links unpacked
// so far as the kernel would follow them. A name that is not there (yet) ends
// the walk: what follows it must then not climb.
bool link_stays_in_bundle(const fs::path& destination, const std::vector<std::string>& entry) {
    if (entry.size() < 2) return false;  // a link in place of the bundle itself
    const fs::path root = destination / entry.front();
    std::vector<std::string> at(entry.begin() + 1, entry.end() - 1);
    std::deque<std::string> todo = {entry.back()};
    int hops = 0;
    while (!todo.empty()) {
        auto name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        fs::path here = root;
        for (const auto& part : at) here /= part;
        here /= name;
        struct stat info {};
        if (::lstat(here.c_str(), &info) != 0) {
            return std::find(todo.begin(), todo.end(), "..") == todo.end();
        }
        if (!S_ISLNK(info.st_mode)) {
            at.push_back(std::move(name));
            continue;
        }
        if (++hops > MAX_LINK_HOPS) return false;
        const auto target = read_link(here);
        if (!target || target->empty() || target->front() == '/') return false;
        const auto parts = names_of(*target);
        todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return true;
}

// Folders and executables keep at most rwxr-xr-x, other files rw-r--r--.
mode_t capped_mode(mode_t perm, bool folder) {
    if (folder || (perm & 0111) != 0) return perm & 0755;
    return perm & 0644;
}

std::string archive_text(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown archive error";
}

int exchange_entries(const fs::path& first, const fs::path& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int rename_entry(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The answers of a kernel or file system that cannot exchange two entries.
bool exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

std::string os_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<void, std::string> extract_package(std::string_view bytes, const fs::path& destination) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected("the package is not a gzip-compressed tar archive: " + archive_text(reader.get()));

    // What was unpacked so far: the regular files a hard link may name, and the
    // links to look at again once everything is in place.
    std::set<std::string> regular_files;
    std::vector<std::vector<std::string>> links;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return std::unexpected("the package is damaged: " + archive_text(reader.get()));

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (!is_plain_relative(name)) return std::unexpected("the package holds an unsafe path: " + name);
        const auto names = names_of(name);
        // "." is the unpack folder itself, whose mode is ours to choose.
        if (names.empty()) continue;
        const auto key = joined(names);

        // Tar gives a hard link no file type of its own (libarchive reports 0, or
        // a regular file when the entry carries data), so it is judged first.
        const char* hardlink = archive_entry_hardlink(entry);
        const auto type = archive_entry_filetype(entry);
        if (hardlink) {
            if (!is_plain_relative(hardlink))
                return std::unexpected("the package holds a link leaving the bundle: " + name);
            const auto target = joined(names_of(hardlink));
            struct stat info {};
            if (!regular_files.contains(target) || ::lstat((destination / target).c_str(), &info) != 0 ||
                !S_ISREG(info.st_mode))
                return std::unexpected("the package holds a hard link to no file unpacked before it: " + name);
            archive_entry_set_hardlink(entry, (destination / target).c_str());
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return std::unexpected("the package holds a special file: " + name);
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || *target == '\0' || *target == '/')
                return std::unexpected("the package holds a link leaving the bundle: " + name);
        }
        // Names were checked to be plain relative paths; the absolute path is ours.
        archive_entry_set_pathname(entry, (destination / key).c_str());
        if (type != AE_IFLNK) archive_entry_set_perm(entry, capped_mode(archive_entry_perm(entry), type == AE_IFDIR));

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return std::unexpected("couldn't unpack " + name + ": " + archive_text(writer.get()));
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read;
            while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return std::unexpected("couldn't unpack " + name + ": " + archive_text(writer.get()));
            }
            if (read != ARCHIVE_EOF) return std::unexpected("the package is damaged: " + archive_text(reader.get()));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return std::unexpected("couldn't unpack " + name + ": " + archive_text(writer.get()));

        if (hardlink || type == AE_IFREG) {
            regular_files.insert(key);
        } else {
            regular_files.erase(key);
        }
        if (type == AE_IFLNK && !hardlink) {
            if (!link_stays_in_bundle(destination, names))
                return std::unexpected("the package holds a link leaving the bundle: " + name);
            links.push_back(names);
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return std::unexpected("couldn't finish unpacking: " + archive_text(writer.get()));
    // A later entry can change where an earlier link leads: every link is
    // followed again through the finished tree.
    for (const auto& link : links) {
        if (!link_stays_in_bundle(destination, link))
            return std::unexpected("the package holds a link leaving the bundle: " + joined(link));
    }
    return {};
}

std::expected<fs::path, std::string> find_bundle(const fs::path& unpacked, std::string_view executable) {
    std::error_code error;
    fs::path bundle;
    int count = 0;
    for (const auto& child : fs::directory_iterator(unpacked, error)) {
        bundle = child.path();
        ++count;
    }
    if (error) return std::unexpected("couldn't read the unpacked package: " + error.message());
    if (count != 1 || fs::symlink_status(bundle, error).type() != fs::file_type::directory)
        return std::unexpected("the package does not hold exactly one application bundle");
    const auto program = bundle / "Contents" / "MacOS" / std::string(executable);
    if (fs::symlink_status(program, error).type() != fs::file_type::regular)
        return std::unexpected("the package's bundle has no program " + std::string(executable));
    return bundle;
}

BundleRenames system_renames() { return {exchange_entries, rename_entry}; }

std::expected<void, std::string> swap_bundle(const fs::path& installed, const fs::path& fresh,
                                             const BundleRenames& renames) {
    const int exchanged = renames.exchange(fresh, installed);
    if (exchanged == 0) {
        // The old bundle now sits where the new one was unpacked.
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        return {};
    }
    if (!exchange_unsupported(exchanged))
        return std::unexpected("couldn't put the new bundle in place: " + os_text(exchanged));

    std::random_device random;
    const auto aside = installed.parent_path() /
                       (".zelvo-previous-" + std::to_string(random()) + "-" + installed.filename().string());
    if (const int moved = renames.rename(installed, aside); moved != 0)
        return std::unexpected("couldn't move the installed bundle aside: " + os_text(moved));
    if (const int placed = renames.rename(fresh, installed); placed != 0) {
        if (renames.rename(aside, installed) != 0)
            return std::unexpected("couldn't put the new bundle in place (" + os_text(placed) +
                                   ") nor the old one back: it stays at " + aside.string());
        return std::unexpected("couldn't put the new bundle in place: " + os_text(placed));
    }
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return {};
}

}  // namespace drevon_connector_lib::updates
