/*
 * Walks a text one code point at a time and swaps backslashes and control characters for visible
 * escapes, so the result stays on one log line.
 */
#include "relay/log_text.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace drevon_connector_core::relay {

std::string log_text(std::string_view text) {
    const std::string valid = util::is_valid_utf8(text) ? std::string(text) : util::decode_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t pos = 0;
    while (pos < valid.size()) {
        std::size_t start = pos;
        auto ch = util::next_char(valid, pos);
        if (!ch) break;  // cannot happen for valid text
        switch (*ch) {
        // Doubling keeps a backslash followed by n in the input distinct from an escaped line
        // break.
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        default:
            if (*ch < 0x20 || *ch == 0x7F) {
                out += fmt::format("\\x{:02x}", static_cast<unsigned>(*ch));
            } else if (*ch >= 0x80 && *ch <= 0x9F) {
                out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned>(*ch));
            } else {
                // Copies the source bytes between start and pos, which keeps a multi-byte
                // character whole.
                out.append(valid, start, pos - start);
            }
        }
    }
    return out;
}

}  // namespace drevon_connector_core::relay
