#include "payload_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace zelvo_installer::tool {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view PREFIX = "Applications/";

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};

std::string system_text(int code) {
    return std::strerror(code);
}

std::string archive_text(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown archive error";
}

// A name without a trailing slash ("Applications/X.app/" names a directory).
std::string_view trimmed(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    return name;
}

// A unique hidden name in `folder` for a temporary or displaced item.
std::expected<fs::path, std::string> make_private_folder(const fs::path& folder) {
    std::string pattern = (folder / ".zelvo-install-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected("couldn't make a folder in " + folder.string() + ": " + system_text(errno));
    return fs::path(pattern);
}

// Moves each fresh top-level item over the installed one; a failure puts back
// every item already moved.
std::expected<void, std::string> move_into_place(const fs::path& staging, const fs::path& applications,
                                                 const std::vector<std::string>& items, const fs::path& displaced) {
    struct Done {
        fs::path installed, fresh, aside;
        bool had_previous;
    };
    std::vector<Done> done;
    auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            ::rename(it->installed.c_str(), it->fresh.c_str());
            if (it->had_previous) ::rename(it->aside.c_str(), it->installed.c_str());
        }
    };
    for (const auto& item : items) {
        Done step{applications / item, staging / item, displaced / item, false};
        struct stat info {};
        if (::lstat(step.installed.c_str(), &info) == 0) {
            if (::rename(step.installed.c_str(), step.aside.c_str()) != 0) {
                const int code = errno;
                undo();
                return std::unexpected("couldn't move " + step.installed.string() + " aside: " + system_text(code));
            }
            step.had_previous = true;
        }
        if (::rename(step.fresh.c_str(), step.installed.c_str()) != 0) {
            const int code = errno;
            if (step.had_previous) ::rename(step.aside.c_str(), step.installed.c_str());
            undo();
            return std::unexpected("couldn't put " + step.installed.string() + " in place: " + system_text(code));
        }
        done.push_back(step);
    }
    return {};
}

// Unpacks every entry into `staging` (names stripped of "Applications/");
// the top-level items in the order first seen.
std::expected<std::vector<std::string>, std::string> unpack(int payload_fd, const fs::path& staging) {
    if (::lseek(payload_fd, 0, SEEK_SET) != 0) return std::unexpected("couldn't read the package: " + system_text(errno));
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_fd(reader.get(), payload_fd, 64 * 1024) != ARCHIVE_OK)
        return std::unexpected("the package is not a gzip-compressed tar archive: " + archive_text(reader.get()));

    std::vector<std::string> items;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return std::unexpected("the package is damaged: " + archive_text(reader.get()));

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name(trimmed(raw_name ? raw_name : ""));
        const auto type = archive_entry_filetype(entry);
        if (name == "Applications" && type == AE_IFDIR) continue;  // the folder itself is the target's
        if (!acceptable_name(name)) return std::unexpected("the package holds an entry outside Applications: " + name);

        // A hard link names an earlier entry, whose own type was checked; tar
        // readers give it no type of its own.
        const char* hardlink = archive_entry_hardlink(entry);
        if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return std::unexpected("the package holds a special file: " + name);
        if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (!link || !link_stays_inside(name, link))
                return std::unexpected("the package holds a link leaving the target: " + name);
        }
        if (hardlink) {
            const std::string linked(trimmed(hardlink));
            if (!acceptable_name(linked)) return std::unexpected("the package holds a link leaving the target: " + name);
            archive_entry_set_hardlink(entry, (staging / linked.substr(PREFIX.size())).c_str());
        }

        const std::string relative = name.substr(PREFIX.size());
        const std::string item = relative.substr(0, relative.find('/'));
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);

        // The name was checked; the absolute path is ours. No set-id or sticky bits.
        archive_entry_set_pathname(entry, (staging / relative).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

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
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return std::unexpected("couldn't finish unpacking: " + archive_text(writer.get()));
    if (items.empty()) return std::unexpected("the package holds no application");
    return items;
}

}  // namespace

bool acceptable_name(std::string_view name) {
    if (!name.starts_with(PREFIX) || name.size() == PREFIX.size()) return false;
    for (const auto& part : fs::path(name.substr(PREFIX.size()))) {
        if (part == ".." || part == "." || part.empty()) return false;
    }
    return true;
}

bool link_stays_inside(std::string_view name, std::string_view link) {
    if (link.empty() || link.front() == '/') return false;
    const auto resolved = (fs::path(name).parent_path() / link).lexically_normal();
    if (resolved.empty() || resolved == ".") return false;
    return *resolved.begin() != "..";
}

std::expected<int, std::string> private_copy(const fs::path& payload) {
    const int source = ::open(payload.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return std::unexpected("couldn't open the package " + payload.string() + ": " + system_text(errno));
    struct stat info {};
    if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(source);
        return std::unexpected("the package " + payload.string() + " is not a regular file");
    }
    const int copy = ::memfd_create("zelvo-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) {
        const int code = errno;
        ::close(source);
        return std::unexpected("couldn't make a private copy of the package: " + system_text(code));
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(source);
            ::close(copy);
            return std::unexpected("couldn't read the package: " + system_text(code));
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(copy, buffer.data() + written, got - written);
            if (put < 0) {
                if (errno == EINTR) continue;
                const int code = errno;
                ::close(source);
                ::close(copy);
                return std::unexpected("couldn't copy the package: " + system_text(code));
            }
            written += put;
        }
    }
    ::close(source);
    // Nothing can change the copy from here on, not even through this descriptor.
    if (::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        const int code = errno;
        ::close(copy);
        return std::unexpected("couldn't seal the private copy: " + system_text(code));
    }
    return copy;
}

std::expected<void, std::string> install_payload(int payload_fd, const fs::path& target) {
    std::error_code error;
    if (!fs::is_directory(target, error)) return std::unexpected("the target " + target.string() + " is not a folder");
    const auto applications = target / "Applications";
    if (::mkdir(applications.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected("couldn't make " + applications.string() + ": " + system_text(errno));

    auto staging = make_private_folder(applications);
    if (!staging) return std::unexpected(staging.error());
    auto displaced = make_private_folder(applications);
    if (!displaced) {
        fs::remove_all(*staging, error);
        return std::unexpected(displaced.error());
    }
    auto items = unpack(payload_fd, *staging);
    std::expected<void, std::string> result;
    if (!items) result = std::unexpected(items.error());
    else result = move_into_place(*staging, applications, *items, *displaced);
    // What is left in either folder is the rejected new copy or the replaced old one.
    fs::remove_all(*staging, error);
    fs::remove_all(*displaced, error);
    return result;
}

}  // namespace zelvo_installer::tool
