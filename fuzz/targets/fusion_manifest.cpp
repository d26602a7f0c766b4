// The Fusion add-in manifest and the version it names: the version read from
// any text is a safe name for a moved-aside copy and compares consistently.
#include <cstdlib>

#include "fusion_setup/install.hpp"
#include "fusion_setup/version.hpp"
#include "fuzz_target.hpp"
#include "util/utf8.hpp"

namespace fusion_setup = drevon_connector_core::fusion_setup;

FUZZ_TARGET(fusion_manifest) {
    const auto text = zelvo_fuzz::as_text(data, size);
    // The raw text as a version, too: the manifest reader hands any string on.
    for (const auto& version : {fusion_setup::manifest_version(text), std::optional<std::string>(text)}) {
        if (!version) continue;
        if (fusion_setup::version_lower(*version, *version)) std::abort();
        auto number = fusion_setup::parse_version_number(*version);
        if (number && number->empty()) std::abort();

        fusion_setup::Install copy{"/addins/ZelvoFusion", "/addins/ZelvoFusion", *version};
        auto name = fusion_setup::moved_name(copy);
        if (name.empty() || name.size() > 200 || name.starts_with('.')) std::abort();
        if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
        if (!drevon_connector_core::util::is_valid_utf8(name)) std::abort();
    }
}
