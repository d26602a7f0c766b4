// The output of Rhino's package tool (`yak list`) and version texts: never
// crashes, and a version read from the list is always a single folder name.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "rhino_setup/yak.hpp"

namespace rhino_setup = drevon_connector_core::rhino_setup;

FUZZ_TARGET(rhino_yak_list) {
    const std::string_view text = zelvo_fuzz::as_text(data, size);
    const auto listing = rhino_setup::parse_installed(text);
    if (listing.version) {
        const std::string& version = *listing.version;
        if (!listing.listed || version.empty() || version == "." || version == ".." ||
            version.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            std::abort();
        }
    }
    (void)rhino_setup::parse_package_dir(text);
    // Two versions split at the first line feed.
    const std::size_t feed = text.find('\n');
    const std::string installed(text.substr(0, feed));
    const std::string bundled(feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1));
    (void)rhino_setup::is_current(installed, bundled);
}
