// The installer's Info.json: any bytes give five texts, and what is built from
// them (alert texts, the refusal, the connector's program path) never leaves
// the Applications folder of the root.
#include <cstdlib>

#include "connector_opener.hpp"
#include "fuzz_target.hpp"
#include "identity.hpp"
#include "running_apps.hpp"
#include "texts.hpp"

using namespace zelvo_installer;

FUZZ_TARGET(installer_identity) {
    const auto identity = identity_from_json(zelvo_fuzz::as_text(data, size));
    if (texts::alert_title(false, identity.brand).size() < identity.brand.size()) std::abort();
    const auto refusal = running_refusal({{identity.connector_id, identity.connector_name}}, identity);
    if (!refusal) std::abort();  // its own identifier always counts as running
    if (const auto program = connector_program("/root-of-test", identity.connector_name)) {
        const auto bundle = program->parent_path().parent_path().parent_path();
        if (bundle.parent_path() != "/root-of-test/Applications") std::abort();
    }
}
