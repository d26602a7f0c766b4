// The event-stream reader: the first byte picks where the stream is cut into
// pieces, so characters and blank lines split across pieces are covered. However
// the stream is cut, the events and the rest are the same.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "net/sse.hpp"

namespace net = drevon_connector_core::net;

namespace {

std::vector<std::string> split_events(std::string_view stream, std::size_t piece) {
    net::SseEventSplitter splitter;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        splitter.feed(stream.substr(at, piece));
        while (auto event = splitter.next_event()) events.push_back(std::move(*event));
    }
    events.push_back(splitter.finish());
    for (const auto& event : events) (void)net::sse_event_data(event);
    return events;
}

}  // namespace

FUZZ_TARGET(sse) {
    if (size == 0) return;
    const std::size_t piece = 1 + data[0] % 16;
    const auto stream = zelvo_fuzz::as_text(data + 1, size - 1);
    if (split_events(stream, piece) != split_events(stream, stream.size() + 1)) std::abort();
}
