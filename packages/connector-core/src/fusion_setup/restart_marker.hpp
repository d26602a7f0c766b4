#pragma once
// The restart marker: ids of the Fusion processes that ran when the add-in
// last changed. While one of them runs, Fusion must restart to load the change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drevon_connector_core::fusion_setup {

// Every white-space separated token that is an unsigned 32-bit decimal number.
std::vector<std::uint32_t> parse_restart_ids(std::string_view bytes);

// Replaces the marker with the ids, separated by single blanks, no line end.
std::expected<void, std::string> write_restart_marker(const std::filesystem::path& autodesk,
                                                      const std::vector<std::uint32_t>& ids);

// Deletes the marker when it still lists `seen` (another process may have
// rewritten it since); errors are ignored.
void remove_spent_marker(const std::filesystem::path& autodesk, const std::vector<std::uint32_t>& seen);

}  // namespace drevon_connector_core::fusion_setup
