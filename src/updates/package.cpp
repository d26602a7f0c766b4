#include "package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

namespace drevon_connector_lib::updates {
namespace fs = std::filesystem;
namespace {

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};

// A relative path without "." or ".." escapes: every component is a plain name.
bool is_plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (const auto& part : fs::path(path)) {
        if (part == "..") return false;
    }
    return true;
}

// Whether a link at `entry` (relative to the unpack folder) pointing at `target`
// stays inside that folder.
bool link_stays_inside(std::string_view entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    const auto resolved = (fs::path(entry).parent_path() / target).lexically_normal();
    if (resolved.empty()) return false;
    const auto first = *resolved.begin();
    return first != ".." && resolved != ".";
}

std::string archive_text(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown archive error";
}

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

    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return std::unexpected("the package is damaged: " + archive_text(reader.get()));

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (!is_plain_relative(name)) return std::unexpected("the package holds an unsafe path: " + name);

        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return std::unexpected("the package holds a special file: " + name);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(name, target))
                return std::unexpected("the package holds a link leaving the bundle: " + name);
        }
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            if (!is_plain_relative(hardlink))
                return std::unexpected("the package holds a link leaving the bundle: " + name);
            archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
        }
        // Names were checked to be plain relative paths; the absolute path is ours.
        archive_entry_set_pathname(entry, (destination / name).c_str());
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

std::expected<void, std::string> swap_bundle(const fs::path& installed, const fs::path& fresh) {
    std::random_device random;
    const auto aside = installed.parent_path() /
                       (".zelvo-previous-" + std::to_string(random()) + "-" + installed.filename().string());
    if (::rename(installed.c_str(), aside.c_str()) != 0)
        return std::unexpected("couldn't move the installed bundle aside: " + std::string(std::strerror(errno)));
    if (::rename(fresh.c_str(), installed.c_str()) != 0) {
        const std::string cause = std::strerror(errno);
        if (::rename(aside.c_str(), installed.c_str()) != 0)
            return std::unexpected("couldn't put the new bundle in place (" + cause +
                                   ") nor the old one back: it stays at " + aside.string());
        return std::unexpected("couldn't put the new bundle in place: " + cause);
    }
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return {};
}

}  // namespace drevon_connector_lib::updates
