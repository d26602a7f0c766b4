/*
 * Turns dotted version texts into lists of numbers and compares those, so 1.10 ranks above 1.9.
 * One bad part spoils the whole text, and version_lower then answers false.
 */
#include "fusion_setup/version.hpp"

#include <charconv>

namespace drevon_connector_core::fusion_setup {

namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
    // Only one plus is dropped: "+5" gives 5, while "++5" and a lone "+" give none.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char ch : part) {
        if (ch < '0' || ch > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;  // too large
    return value;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version_number(std::string_view text) {
    std::vector<std::uint64_t> parts;
    for (;;) {
        auto dot = text.find('.');
        // Without a further dot, `dot` is npos and substr takes the rest. "1." therefore ends in
        // an empty part and gives none.
        auto part = parse_part(text.substr(0, dot));
        if (!part) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

bool version_lower(std::string_view copy, std::string_view payload) {
    auto copy_number = parse_version_number(copy);
    auto payload_number = parse_version_number(payload);
    // Lexicographic order of the part lists is exactly "a proper prefix is lower".
    return copy_number && payload_number && *copy_number < *payload_number;
}

}  // namespace drevon_connector_core::fusion_setup
