#pragma once
// Add-in version numbers: dot-separated unsigned 64-bit decimal parts, each
// with an optional leading "+". Texts such as "unknown" or "1.2-beta" are not
// numbers, and a copy carrying one is never judged older.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drevon_connector_core::fusion_setup {

// The version a manifest's text names: its "version" when that is a string,
// else "unknown"; none when the text is not a JSON object whose "id" is
// exactly this add-in's.
std::optional<std::string> manifest_version(std::string_view text);

// The parts, or none when any part is empty, holds anything but digits after
// its optional "+", or does not fit 64 bits.
std::optional<std::vector<std::uint64_t>> parse_version_number(std::string_view text);

// Both texts are version numbers and `copy` is lower: parts compare from the
// left, and a proper prefix is lower (1.2 < 1.2.0).
bool version_lower(std::string_view copy, std::string_view payload);

}  // namespace drevon_connector_core::fusion_setup
