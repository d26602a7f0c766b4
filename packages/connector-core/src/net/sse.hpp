#pragma once
// Reading a Server-Sent-Events stream as it arrives: the stream's bytes are
// decoded as UTF-8 across piece boundaries (a character split between two pieces
// is decoded whole; invalid bytes become U+FFFD), carriage returns are deleted,
// and the text is cut into events after each blank line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drevon_connector_core::net {

class SseEventSplitter {
public:
    // Decodes one piece of the stream and appends it to the buffer.
    void feed(std::string_view bytes);
    // The next complete event: everything up to and including the first "\n\n"
    // of the buffer, which is removed from it. None while no blank line is buffered.
    std::optional<std::string> next_event();
    // At the end of the stream: what is left in the buffer (possibly empty, possibly
    // without a closing blank line). An unfinished character becomes U+FFFD.
    std::string finish();

private:
    void append_decoded(std::string_view bytes);

    std::string held_;    // the first bytes of a character that the next piece completes
    std::string buffer_;  // decoded text, CRs removed
    std::size_t start_ = 0;  // where the buffered text begins (events before it are taken)
    std::size_t scanned_ = 0;  // "\n\n" searched up to here
};

// The data of one event: the value of each line beginning with "data:" (less one
// space right after the colon), joined with '\n'. Every other line is ignored.
std::string sse_event_data(std::string_view event);

}  // namespace drevon_connector_core::net
