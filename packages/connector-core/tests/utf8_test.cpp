#include <gtest/gtest.h>

#include <string>

#include "util/utf8.hpp"

using namespace drevon_connector_core::util;

namespace {
const std::string kReplacement = "\xEF\xBF\xBD";
}

TEST(Utf8, lossy_decoding_replaces_each_maximal_invalid_subpart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string R = kReplacement;
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                                  // cut short at the end
        {"\xE2\x82", R},                              // two bytes of a three-byte form: one replacement
        {"\xE2\x82x", R + "x"},
        {"\xC0\xAF", R + R},                          // overlong lead byte is invalid on its own
        {"\xED\xA0\x80", R + R + R},                  // surrogate: lead then two stray continuations
        {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\x80\x80", R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    }
}

TEST(Utf8, cut_counts_characters_not_bytes) {
    EXPECT_EQ(cut_with_ellipsis("abc", 3), "abc");
    EXPECT_EQ(cut_with_ellipsis("abcd", 3), "abc\xE2\x80\xA6");
    EXPECT_EQ(cut_with_ellipsis("", 0), "");
    EXPECT_EQ(cut_with_ellipsis("x", 0), "\xE2\x80\xA6");
    // Three characters of two, three and four bytes.
    const std::string mixed = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(char_count(mixed), 3u);
    EXPECT_EQ(cut_with_ellipsis(mixed, 3), mixed);
    EXPECT_EQ(cut_with_ellipsis(mixed, 2), "\xC3\xA9\xE2\x82\xAC\xE2\x80\xA6");
    EXPECT_EQ(take_chars(mixed, 1), "\xC3\xA9");
}

TEST(Utf8, trim_removes_unicode_white_space_only) {
    EXPECT_EQ(trim_unicode("  \t\n x y \r\n"), "x y");
    EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80" "a" "\xE2\x80\xA8"), "a");  // NBSP, ideographic space, line separator
    EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");           // zero-width space is not white space
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, next_char_and_append_round_trip) {
    const char32_t chars[] = {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'};
    std::string text;
    for (char32_t ch : chars) append_utf8(text, ch);
    std::size_t pos = 0;
    for (char32_t ch : chars) EXPECT_EQ(next_char(text, pos), ch);
    EXPECT_EQ(pos, text.size());
    EXPECT_FALSE(next_char(text, pos).has_value());
}
