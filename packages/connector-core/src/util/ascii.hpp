#pragma once
// ASCII-only case folding for protocol text (schemes, host names, header
// names, hexadecimal digests); other bytes are left as they are.
#include <algorithm>
#include <string>
#include <string_view>

namespace drevon_connector_core::util {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

inline bool iequals_ascii(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace drevon_connector_core::util
