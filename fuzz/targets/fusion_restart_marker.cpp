// The Fusion restart marker: ids written in the marker's form read back unchanged.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "fusion_setup/restart_marker.hpp"
#include "fuzz_target.hpp"

namespace fusion_setup = drevon_connector_core::fusion_setup;

FUZZ_TARGET(fusion_restart_marker) {
    auto ids = fusion_setup::parse_restart_ids(zelvo_fuzz::as_text(data, size));
    auto again = fusion_setup::parse_restart_ids(fmt::format("{}", fmt::join(ids, " ")));
    if (again != ids) std::abort();
}
