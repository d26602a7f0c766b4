// Rhino's settings file as the startup registration edits it: never crashes,
// and an edited text needs no second edit.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "rhino_setup/settings.hpp"

namespace rhino_setup = drevon_connector_core::rhino_setup;

FUZZ_TARGET(rhino_settings) {
    const std::filesystem::path plugin = "/pkgs/rhinomcp/1.0/net8.0/rhinomcp.rhp";
    const auto edited = rhino_setup::with_startup_record(zelvo_fuzz::as_text(data, size), plugin);
    if (!edited || !*edited) return;
    const auto again = rhino_setup::with_startup_record(**edited, plugin);
    if (!again || *again) std::abort();
}
