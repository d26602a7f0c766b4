// The installation cache file: a cache the reader accepts is written and read back unchanged.
#include <cstdlib>

#include "connectors/installations.hpp"
#include "fuzz_target.hpp"

namespace installations = drevon_connector_core::connectors::installations;

FUZZ_TARGET(installation_cache) {
    auto cache = installations::decode_cache(zelvo_fuzz::as_text(data, size));
    if (!cache) return;
    auto bytes = installations::encode_cache(*cache);
    if (!bytes) return;
    auto again = installations::decode_cache(*bytes);
    if (!again || *again != *cache) std::abort();
}
