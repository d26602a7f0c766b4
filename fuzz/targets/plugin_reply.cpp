// A plug-in's reply frame body, as the link reads it and the connectors present
// it: never a crash, and the sentence for a bad body stays short.
#include <cstdlib>

#include "connectors/plugin_link.hpp"
#include "connectors/plugin_reply.hpp"
#include "fuzz_target.hpp"
#include "runtime/block_on.hpp"

namespace plugin_link = drevon_connector_core::connectors::plugin_link;

FUZZ_TARGET(plugin_reply) {
    auto reply = plugin_link::read_reply(zelvo_fuzz::as_text(data, size), "Blender");
    if (!reply) {
        if (reply.error().kind != plugin_link::LinkError::Kind::Message) std::abort();
        return;
    }
    // Small enough never to be decoded: presenting is pure JSON work.
    auto result = drevon_connector_core::runtime::block_on(plugin_link::present(std::move(*reply)));
    if (result.content.size() != 1) std::abort();
}
