// connectors.json: a list the reader accepts is written and read back unchanged.
#include <cstdlib>

#include "config.hpp"
#include "fuzz_target.hpp"

namespace config = drevon_connector_core::config;

FUZZ_TARGET(custom_connectors) {
    auto connectors = config::parse_custom_connectors(zelvo_fuzz::as_text(data, size));
    if (!connectors) {
        if (connectors.error().size() > 512) std::abort();
        return;
    }
    auto again = config::parse_custom_connectors(config::serialize_custom_connectors(*connectors));
    if (!again || *again != *connectors) std::abort();
}
