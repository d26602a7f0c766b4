/*
 * Turns version text into a SemVer or refuses it whole, and orders two parsed versions. Parsing
 * works from the right: the build part after the first plus, then the pre-release after the first
 * dash, then exactly three dotted numbers. Comparison reads numeric identifiers back with the same
 * digit helpers, so it relies on values that parsing has accepted.
 */
#include "semver.hpp"

#include <charconv>

namespace drevon_connector_lib::updates {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // A lone 0 is a number but a leading zero is not: "0" gives 0 and "01" gives none. A value
    // past 64 bits is caught below, as an error from from_chars.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
std::optional<std::vector<std::string>> split_identifiers(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches an empty text, a leading or trailing dot and two dots in a row, since each
        // leaves a part without characters.
        if (part.empty()) return std::nullopt;
        for (char c : part) {
            const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return std::nullopt;
        }
        parts.emplace_back(part);
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The build part must go first because it may hold a dash: in 1.0.0+a-b the dash starts no
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        if (!split_identifiers(build)) return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = split_identifiers(text.substr(dash + 1));
        if (!pre) return std::nullopt;
        for (const auto& part : *pre)
            if (all_digits(part) && !parse_number(part)) return std::nullopt;
        version.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (int index = 0; index < 3; ++index) {
        const auto dot = text.find('.');
        const bool last = index == 2;
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        *fields[index] = *number;
        text = last ? std::string_view{} : text.substr(dot + 1);
    }
    return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // true sorts above false, so 1.0.0 is greater than 1.0.0-rc, and two releases are equal.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        const bool x_number = all_digits(x);
        const bool y_number = all_digits(y);
        if (x_number && y_number) {
            // Dereferencing without a check needs identifiers that parse_semver let through; it
            // refuses digits that parse_number cannot read.
            if (auto c = *parse_number(x) <=> *parse_number(y); c != 0) return c;
        } else if (x_number != y_number) {
            // Numeric identifiers sort before alphanumeric ones.
            return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal the longer list wins: 1.0.0-a sorts before 1.0.0-a.1.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace drevon_connector_lib::updates
