// A capture's PNG bytes from a plug-in, decoded and shrunk: never a crash, and
// what comes back fits the limit.
#include <cstdlib>

#include "connectors/plugin_reply.hpp"
#include "fuzz_target.hpp"
#include "util/base64.hpp"

namespace plugin_link = drevon_connector_core::connectors::plugin_link;

FUZZ_TARGET(capture_png) {
    const std::string text = drevon_connector_core::util::base64(zelvo_fuzz::as_text(data, size));
    constexpr std::size_t LIMIT = 4096;
    auto shrunk = plugin_link::shrink_capture(text, LIMIT);
    if (shrunk && shrunk->size() > LIMIT) std::abort();
}
