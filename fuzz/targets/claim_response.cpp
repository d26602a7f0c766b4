// The pairing claim's reply from the service: never crashes; an error text stays short.
#include <cstdlib>

#include "api.hpp"
#include "fuzz_target.hpp"

namespace api = drevon_connector_core::api;

FUZZ_TARGET(claim_response) {
    auto response = api::read_claim_response(zelvo_fuzz::as_text(data, size));
    if (!response && response.error().size() > 512) std::abort();
}
