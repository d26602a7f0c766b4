/*
 * Checks header names and values byte by byte, without regard to locale, so that a request can be
 * refused before it is written.
 */
#include "net/header_text.hpp"

#include <algorithm>

namespace drevon_connector_core::net {

namespace {

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](char ch) {
        // As a signed char, a byte from 128 up would be negative and fail the comparison with 32;
        // unsigned, it passes.
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c != 127);
    });
}

}  // namespace drevon_connector_core::net
