#pragma once
// UTF-8 helpers. "Characters" here are Unicode scalar values; every cut lands
// on a character boundary, so a cut of valid text is valid text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drevon_connector_core::util {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD
// (the same substitution the WHATWG decoder makes).
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the character at `pos` of valid UTF-8 text and advances `pos` past
// it; none at the end of the text or at an invalid sequence (then `pos` stays).
std::optional<char32_t> next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t ch);

// Number of characters in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `max_chars` characters of valid UTF-8 text (all of it when shorter).
std::string_view take_chars(std::string_view text, std::size_t max_chars);

// The text whole when it has at most `max_chars` characters; otherwise its
// first `max_chars` characters followed by "…" (U+2026).
std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars);

// Unicode White_Space (what a "trim white space" of text means).
bool is_unicode_whitespace(char32_t ch);

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

}  // namespace drevon_connector_core::util
