#pragma once
// The program's log: standard output and "<product>.log" in the per-user log
// folder, rotated at 40,000 bytes keeping only the current file.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace drevon_connector_lib::logging {

inline constexpr std::size_t LOG_FILE_LIMIT = 40'000;

// Creates the folder when missing and opens the file.
std::expected<void, std::string> configure(const std::filesystem::path& log_dir, std::size_t file_limit = LOG_FILE_LIMIT);

}  // namespace drevon_connector_lib::logging
