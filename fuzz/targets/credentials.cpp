// credentials.json: a record the reader accepts is written and read back unchanged.
#include <cstdlib>

#include "config.hpp"
#include "fuzz_target.hpp"

namespace config = drevon_connector_core::config;

FUZZ_TARGET(credentials) {
    auto credentials = config::parse_credentials(zelvo_fuzz::as_text(data, size));
    if (!credentials) {
        if (credentials.error().size() > 512) std::abort();
        return;
    }
    auto again = config::parse_credentials(config::serialize_credentials(*credentials));
    if (!again || *again != *credentials) std::abort();
}
