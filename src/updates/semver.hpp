#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts),
// ordered by precedence: the build part never counts, a pre-release sorts
// before its release, and pre-release identifiers compare numerically when both
// are numbers, else by bytes.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drevon_connector_lib::updates {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::string build;
};

// None for anything that is not a complete semantic version (leading zeros in
// numbers, empty identifiers, numbers past 64 bits, stray characters).
std::optional<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace drevon_connector_lib::updates
