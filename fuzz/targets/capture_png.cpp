// A capture's PNG bytes from a plug-in, decoded and shrunk: never a crash, and
// what comes back fits the limit and is a PNG of a size on the source's ladder.
#include <algorithm>
#include <cstdlib>

#include "connectors/capture/shrink.hpp"
#include "connectors/plugin_reply.hpp"
#include "fuzz_target.hpp"
#include "util/base64.hpp"

namespace plugin_link = drevon_connector_core::connectors::plugin_link;
namespace capture = drevon_connector_core::connectors::capture;
namespace util = drevon_connector_core::util;

FUZZ_TARGET(capture_png) {
    const std::string_view bytes = zelvo_fuzz::as_text(data, size);
    constexpr std::size_t LIMIT = 4096;
    auto shrunk = plugin_link::shrink_capture(util::base64(bytes), LIMIT);
    if (!shrunk) return;
    if (shrunk->size() > LIMIT) std::abort();
    const auto source = capture::read_png_header(bytes);
    const auto result = capture::read_png_header(util::base64_decode(*shrunk).value_or(""));
    if (!source || !result) std::abort();
    const auto ladder = capture::shrink_ladder(source->width, source->height);
    if (std::find(ladder.begin(), ladder.end(), capture::Size{result->width, result->height}) == ladder.end())
        std::abort();
}
