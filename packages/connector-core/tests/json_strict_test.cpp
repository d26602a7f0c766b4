/*
 * Feeds texts to parse_json_strict() and checks the two ways it can answer: a parsed value, or an
 * error text in place of one. For accepted documents nlohmann's own json::parse() or the stored
 * number type serves as the yardstick. For refused ones the tests look for a fragment of the error
 * and also bound what it may contain. The tests share no state and can run in any order; the
 * larger inputs are built by small lambdas beside their checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json_strict.hpp"

using drevon_connector_core::util::parse_json_strict;
using nlohmann::json;

TEST(JsonStrict, reads_well_formed_documents_like_the_plain_parser) {
    // The two long integers are the ends of the 64-bit ranges, 2^64-1 unsigned and -2^63 signed,
    // so both must still be stored as integers.
    const char* cases[] = {
        R"({"a": [1, -2, 3.5, true, null, "x"], "b": {"c": {}}})",
        "  [ ]\n\t",
        R"("caf\u00e9 \ud83d\ude00")",
        "18446744073709551615",
        "-9223372036854775808",
        "\"\xE2\x80\xA6\"",
    };
    for (const char* text : cases) {
        auto parsed = parse_json_strict(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, json::parse(text)) << text;
    }
}

TEST(JsonStrict, rejects_malformed_and_ambiguous_documents) {
    struct Case {
        std::string text;
        std::string error_part;
    };
    // The raw byte cases are invalid UTF-8: \xFF can start no character, and \xC0\xAF is an
    // overlong form of "/".
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", "duplicate key `a`"},
        {R"([{"x": {"deep": 1, "deep": 1}}])", "duplicate key `deep`"},
        {R"({"a": 1} x)", "parse error"},
        {R"({"a": 1}{})", "parse error"},
        {"", "parse error"},
        {"   ", "parse error"},
        {"[1,]", "parse error"},
        {"{'a': 1}", "parse error"},
        {"[1] // comment", "parse error"},
        {"\"\xFF\"", "parse error"},
        {"\"\xC0\xAF\"", "parse error"},
        {"\"\xED\xA0\x80\"", "parse error"},  // an encoded surrogate
        {R"("\ud800")", "parse error"},       // a lone surrogate escape
        {"1e999", "number overflow"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_strict(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text << " -> " << parsed.error();
        // The library's own exception prefix must be stripped before the message reaches a caller.
        EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    }
}

TEST(JsonStrict, same_key_in_sibling_objects_is_not_a_duplicate) {
    // In the third object the inner "a" is read before the outer one, so the keys seen so far have
    // to be kept per object and taken up again when a nested object closes.
    auto parsed = parse_json_strict(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}, "a": 4}])");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ((*parsed)[2]["a"], 4);
}

TEST(JsonStrict, nesting_limit_counts_arrays_and_objects) {
    // Even levels open an array and odd ones an object, and the second loop closes them in
    // reverse: nested(3) gives [{"k":[1]}].
    auto nested = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += (i % 2 == 0) ? "[" : "{\"k\":";
        text += "1";
        for (std::size_t i = depth; i-- > 0;) text += (i % 2 == 0) ? "]" : "}";
        return text;
    };
    EXPECT_TRUE(parse_json_strict(nested(128)).has_value());
    auto too_deep = parse_json_strict(nested(129));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error(), "nesting deeper than 128 levels");
    EXPECT_TRUE(parse_json_strict(nested(3), 3).has_value());
    EXPECT_FALSE(parse_json_strict(nested(4), 3).has_value());
    // Far beyond the limit: no stack exhaustion, just the error.
    EXPECT_FALSE(parse_json_strict(std::string(100000, '[')).has_value());
}

TEST(JsonStrict, integers_beyond_64_bits_become_floats) {
    auto big = parse_json_strict("[18446744073709551616, -9223372036854775809]");
    ASSERT_TRUE(big.has_value()) << big.error();
    EXPECT_TRUE((*big)[0].is_number_float());
    EXPECT_TRUE((*big)[1].is_number_float());
    auto max = parse_json_strict("18446744073709551615");
    ASSERT_TRUE(max.has_value());
    EXPECT_TRUE(max->is_number_unsigned());
}

TEST(JsonStrict, a_raw_nul_byte_rejects_the_document_wherever_it_stands) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after \0. Without it the first text would end at the NUL and be
    // a well-formed document.
    const std::string cases[] = {
        "{\"type\":\"welcome\",\"deviceId\":\"d\"}\0GARBAGE"s,
        "[\"a\"]\0]"s,
        "\0{}"s,
        "{\"a\":\"x\0y\"}"s,
    };
    for (const auto& text : cases) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(text);
        EXPECT_NE(parsed.error().find("NUL"), std::string::npos) << parsed.error();
    }
}

TEST(JsonStrict, error_texts_never_quote_more_than_a_little_of_the_input) {
    // Together 306 bytes, more than the 250 an error may have, so quoting it whole fails on length
    // alone.
    const std::string secret = "SECRET" + std::string(300, 'x');
    const std::string cases[] = {
        R"({"deviceToken":")" + secret,             // the string never ends
        R"({"deviceToken":")" + secret + "\x01\"}",  // a control character inside it
        R"({"a":1,")" + secret + R"(":1,")" + secret + R"(":2})",  // a duplicate key
        "[" + secret + "]",                            // a broken literal
        std::string(100000, '[') + secret,
        "[1" + std::string(1000, '0') + "e999999]",  // a number too large, quoted by the parser
    };
    for (const auto& text : cases) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_LE(parsed.error().size(), 250u) << parsed.error();
        // A run of 70 x's shows that a long piece was quoted, even where the whole message stays
        // under the size bound.
        EXPECT_EQ(parsed.error().find(std::string(70, 'x')), std::string::npos) << parsed.error();
        EXPECT_EQ(parsed.error().find("last read"), std::string::npos) << parsed.error();
    }
}

TEST(JsonStrict, a_document_may_not_expand_far_beyond_its_own_size) {
    // repeated("{}", 3) gives [{},{},{}].
    auto repeated = [](std::string_view item, std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += ',';
            text += item;
        }
        return text + "]";
    };
    // Empty objects cost the DOM tens of bytes per byte of text.
    for (std::string_view item : {"{}", R"({"a":{}})"}) {
        // With "{}" this is about 600 kB of text: 200000 items of two bytes, the commas and the
        // brackets.
        auto parsed = parse_json_strict(repeated(item, 200000));
        ASSERT_FALSE(parsed.has_value()) << item;
        EXPECT_NE(parsed.error().find("too large"), std::string::npos) << parsed.error();
    }
    // Ordinary documents of the same length are fine, and so are small ones of anything.
    for (std::string_view item : {R"({"name":"value","n":12})", R"({"a":1,"b":2})", R"({"x":1.5,"y":2.25,"z":0})",
                                  "[1,2]", "[]", R"("")", "12"}) {
        auto parsed = parse_json_strict(repeated(item, 200000));
        EXPECT_TRUE(parsed.has_value()) << item << ": " << parsed.error();
    }
    // The same item that is refused above passes at 500 copies, so the bound must not punish small
    // documents for their ratio alone.
    EXPECT_TRUE(parse_json_strict(repeated("{}", 500)).has_value());
}
