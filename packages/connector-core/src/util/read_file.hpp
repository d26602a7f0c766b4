#pragma once
// Reading a small file whole, straight through the descriptor so that a folder
// or an unreadable file fails instead of reading as empty.
#include <expected>
#include <filesystem>
#include <string>

namespace drevon_connector_core::util {

// The whole file's bytes, or the errno of the open or read that failed.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace drevon_connector_core::util
