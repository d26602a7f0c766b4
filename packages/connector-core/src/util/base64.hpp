#pragma once
// Standard base64 (RFC 4648 alphabet, with padding).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drevon_connector_core::util {

std::size_t base64_length(std::size_t bytes);
std::string base64(std::string_view bytes);
// The decoded bytes; none unless the text is whole groups of four characters of
// the alphabet with padding only at its end and no stray bits.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace drevon_connector_core::util
