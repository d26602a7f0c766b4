#pragma once
// What may stand in a request's header lines. A CR or LF in a name or value
// would end the line early and let the rest pass as headers of its own.
#include <string_view>

namespace drevon_connector_core::net {

// A token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~, at least one.
bool is_valid_header_name(std::string_view name);
// Visible characters, spaces and tabs; no other control character (CR, LF, NUL, DEL).
bool is_valid_header_value(std::string_view value);

}  // namespace drevon_connector_core::net
