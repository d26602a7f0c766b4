#pragma once
// Whole-file reads and writes for test fixtures.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace drevon_connector_core::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` as the whole file, creating the folders above it.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace drevon_connector_core::testing
