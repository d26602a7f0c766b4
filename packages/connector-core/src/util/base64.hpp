#pragma once
// Standard base64 (RFC 4648 alphabet, with padding).
#include <cstddef>
#include <string>
#include <string_view>

namespace drevon_connector_core::util {

std::size_t base64_length(std::size_t bytes);
std::string base64(std::string_view bytes);

}  // namespace drevon_connector_core::util
