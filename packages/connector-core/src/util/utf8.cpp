/*
 * Validates, decodes, encodes, cuts and trims UTF-8 text. Validation and both kinds of decoding
 * rest on one scanner, which measures the sequence at a position and reports a bad one as a
 * negative length. Trimming goes through the single-character decoder. Counting and cutting do not
 * decode: they look for bytes that are not continuation bytes (10xxxxxx), so their results hold
 * for valid text.
 */
#include "util/utf8.hpp"

namespace drevon_connector_core::util {
namespace {

// Length of the valid sequence starting at `pos`, or the length of the maximal
// invalid subpart to replace (as a negative number).
int sequence_length(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range allowed for the second byte
    // C0 and C1 could begin only overlong forms of ASCII, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;          // no overlong forms
        else if (lead == 0xED) hi = 0x9F;     // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;          // no overlong forms
        else if (lead == 0xF4) hi = 0x8F;     // nothing above U+10FFFF
    } else {
        // A stray continuation byte, C0, C1 or F5 to FF cannot begin a sequence, so it is one
        // invalid unit by itself.
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) return -i;
        const unsigned char b = byte(pos + i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        // The failing byte is left out of the count because it may begin a character of its own.
        // For E2 82 41 the loop stops at i = 2 and returns -2, and the next scan reads 41 as "A".
        if (b < min || b > max) return -i;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const int len = sequence_length(bytes, pos);
        if (len < 0) return false;
        pos += static_cast<std::size_t>(len);
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    // A starting size, not a bound: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const int len = sequence_length(bytes, pos);
        if (len > 0) {
            out.append(bytes.substr(pos, static_cast<std::size_t>(len)));
            pos += static_cast<std::size_t>(len);
        } else {
            out += "\xEF\xBF\xBD";
            pos += static_cast<std::size_t>(-len);
        }
    }
    return out;
}

std::optional<char32_t> next_char(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const int len = sequence_length(text, pos);
    if (len < 0) return std::nullopt;
    const auto byte = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    char32_t ch = 0;
    switch (len) {
        case 1: ch = byte(0); break;
        case 2: ch = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
        // The lead byte gives 4 bits and each continuation byte 6. E2 82 AC yields 0x2000 | 0x80 |
        // 0x2C = U+20AC.
        case 3: ch = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
        default:
            ch = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
    pos += static_cast<std::size_t>(len);
    return ch;
}

// Expects a scalar value and makes no check for surrogates or the upper limit. U+00E9 takes the
// two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t ch) {
    if (ch < 0x80) {
        out += static_cast<char>(ch);
    } else if (ch < 0x800) {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
        out += static_cast<char>(0xE0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (ch >> 18));
        out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    }
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view take_chars(std::string_view text, std::size_t max_chars) {
    std::size_t seen = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
            // The cut waits for the first byte of the character after the last one wanted, so
            // continuation bytes stay with their character. With a limit of 2, "aéb" is cut at
            // byte 3. The result is a view into the caller's text.
            if (seen == max_chars) return text.substr(0, pos);
            ++seen;
        }
    }
    return text;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars) {
    const std::string_view head = take_chars(text, max_chars);
    std::string out(head);
    // The head is a prefix, so a shorter byte length means something was cut. The ellipsis comes
    // on top of the limit: the result may have one character more than `max_chars`.
    if (head.size() < text.size()) out += "\xE2\x80\xA6";
    return out;
}

bool is_unicode_whitespace(char32_t ch) {
    return (ch >= 0x09 && ch <= 0x0D) || ch == 0x20 || ch == 0x85 || ch == 0xA0 || ch == 0x1680 ||
           (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 || ch == 0x202F ||
           ch == 0x205F || ch == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t pos = start;
        const auto ch = next_char(text, pos);
        if (!ch || !is_unicode_whitespace(*ch)) break;
        start = pos;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back from the last byte to the lead byte of its character, but not past the start
        // already trimmed.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        std::size_t pos = begin;
        const auto ch = next_char(text, pos);
        // The decoder sees the whole text, so the character must end exactly at `end` to count as
        // the last one; stray continuation bytes stop the trim here.
        if (!ch || pos != end || !is_unicode_whitespace(*ch)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

}  // namespace drevon_connector_core::util
