/*
 * Copies a folder recursively, accepting just regular files and folders, and stops at the first
 * failure. What was copied up to then stays on disk, so the caller has to remove the destination,
 * as install_own does with its stage folder.
 */
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "fusion_setup/install.hpp"
#include "fusion_setup/texts.hpp"

namespace drevon_connector_core::fusion_setup {

namespace fs = std::filesystem;

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
    // The destination must be new: a leftover folder would mix old files in.
    if (::mkdir(to.c_str(), 0777) != 0) {
        return std::unexpected(fmt::format("create {}: {}", to.string(), std::generic_category().message(errno)));
    }
    std::error_code error;
    fs::directory_iterator listing(from, error);
    if (error) return std::unexpected(fmt::format("read {}: {}", from.string(), error.message()));
    for (fs::directory_iterator end; listing != end; listing.increment(error)) {
        if (error) return std::unexpected(fmt::format("read {}: {}", from.string(), error.message()));
        const auto& source = listing->path();
        const auto target = to / source.filename();
        // symlink_status does not follow links, so a link to a file or folder is refused below
        // instead of having its target copied.
        auto type = listing->symlink_status(error).type();
        if (error) return std::unexpected(fmt::format("read {}: {}", source.string(), error.message()));
        if (type == fs::file_type::regular) {
            fs::copy_file(source, target, fs::copy_options::none, error);
            if (error) return std::unexpected(fmt::format("copy {}: {}", source.string(), error.message()));
        } else if (type == fs::file_type::directory) {
            // The nested call creates the subfolder itself, so it must not be made here first.
            auto copied = copy_tree(source, target);
            if (!copied) return copied;
        } else {
            return std::unexpected(std::string(texts::PAYLOAD_LINK));
        }
    }
    // A failed increment turns the iterator into the end one, which leaves the loop before its
    // body runs; without this check a partly read folder would pass as fully copied.
    if (error) return std::unexpected(fmt::format("read {}: {}", from.string(), error.message()));
    return {};
}

}  // namespace drevon_connector_core::fusion_setup
