// The release host's update manifest: never crashes; a release it accepts has a
// semantic version that orders consistently against the running one.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "manifest.hpp"

namespace updates = drevon_connector_lib::updates;

FUZZ_TARGET(update_manifest) {
    auto release = updates::parse_manifest(zelvo_fuzz::as_text(data, size), updates::UPDATE_PLATFORM);
    if (!release) return;
    if (!updates::parse_semver(release->version)) std::abort();
    // Ordering against the running version must be total and antisymmetric.
    const auto running = *updates::parse_semver("0.1.2289");
    if ((updates::compare_precedence(release->parsed_version, running) < 0) !=
        (updates::compare_precedence(running, release->parsed_version) > 0))
        std::abort();
}
