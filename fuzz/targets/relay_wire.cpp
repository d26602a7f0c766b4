// The relay frame reader: never crashes; an error text stays short.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "relay/wire.hpp"

namespace relay = drevon_connector_core::relay;

FUZZ_TARGET(relay_wire) {
    auto message = relay::read_server_message(zelvo_fuzz::as_text(data, size));
    if (!message && message.error().size() > 512) std::abort();
}
