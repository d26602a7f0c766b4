#pragma once
// Texts that came from the service (request ids, slugs, methods, error texts)
// go into log lines through `log_text`, so that no peer can forge or split a
// log line with line breaks or terminal control sequences.
#include <string>
#include <string_view>

namespace drevon_connector_core::relay {

// The text with invalid UTF-8 replaced by U+FFFD, the backslash doubled, and
// every control character (C0, DEL, C1) written as an escape: "\n", "\r",
// "\t", or "\xNN" / "\u{NN}".
std::string log_text(std::string_view text);

}  // namespace drevon_connector_core::relay
