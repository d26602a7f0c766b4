#pragma once
// Unpacking a release package (a gzip-compressed tar of the application bundle)
// and swapping the new bundle in for the installed one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace drevon_connector_lib::updates {

// Unpacks `archive` into the existing folder `destination`. Refuses (and stops
// at) an entry with an absolute path or a ".." component, a device, FIFO or
// socket, and a link whose target would leave `destination`. Set-id bits are
// dropped. On failure what was unpacked stays for the caller to remove.
std::expected<void, std::string> extract_package(std::string_view archive, const std::filesystem::path& destination);

// The one application bundle the package held: the single top-level folder of
// `unpacked`, which must contain Contents/MacOS/`executable` as a regular file.
std::expected<std::filesystem::path, std::string> find_bundle(const std::filesystem::path& unpacked,
                                                              std::string_view executable);

// Puts `fresh` in the place of `installed` (both on one file system). The old
// bundle is moved aside first and only removed once the new one is in place;
// when the new one cannot be put there the old one is moved back.
std::expected<void, std::string> swap_bundle(const std::filesystem::path& installed,
                                             const std::filesystem::path& fresh);

}  // namespace drevon_connector_lib::updates
