// The read side: where things lie, and which add-in copies are installed.
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "fusion_setup/fusion_setup.hpp"
#include "fusion_setup/layout.hpp"
#include "fusion_setup/version.hpp"
#include "util/read_file.hpp"

namespace drevon_connector_core::fusion_setup {

namespace fs = std::filesystem;

std::optional<fs::path> autodesk_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return fs::path(home) / layout::AUTODESK_UNDER_HOME;
}

fs::path payload(const fs::path& resource_dir) { return resource_dir / layout::PAYLOAD_UNDER_RESOURCES; }

std::optional<fs::path> replaced_copies_dir() {
    auto autodesk = autodesk_dir();
    if (!autodesk) return std::nullopt;
    return *autodesk / layout::REPLACED;
}

std::optional<std::string> version(const fs::path& folder) {
    auto text = util::read_whole_file(folder / layout::MANIFEST);
    if (!text) return std::nullopt;
    return manifest_version(*text);
}

std::optional<std::string> manifest_version(std::string_view text) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so the next
    // check covers it as well.
    auto manifest = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!manifest.is_object()) return std::nullopt;
    auto id = manifest.find("id");
    // The type is tested before get_ref, which throws on a mismatch.
    if (id == manifest.end() || !id->is_string() || id->get_ref<const std::string&>() != layout::ADDIN_ID) {
        return std::nullopt;
    }
    auto named = manifest.find("version");
    if (named != manifest.end() && named->is_string()) return named->get<std::string>();
    // A missing "version" ends here too: the id already proves whose add-in it is, so the copy is
    // still found.
    return std::string(layout::UNKNOWN_VERSION);
}

bool complete(const fs::path& folder) {
    if (!version(folder)) return false;
    std::error_code error;
    // The error_code overload makes a missing or unreadable script count as incomplete instead of
    // throwing.
    return fs::is_regular_file(folder / layout::SCRIPT, error);
}

std::vector<Install> installs(const fs::path& autodesk) {
    std::vector<Install> found;
    for (auto searched : layout::SEARCHED) {
        std::error_code error;
        fs::directory_iterator listing(autodesk / searched, error);
        // A searched folder that is absent or can't be opened adds nothing, and the search goes on
        // with the next one.
        if (error) continue;
        std::vector<fs::path> entries;
        for (fs::directory_iterator end; listing != end; listing.increment(error)) {
            if (error) break;
            entries.push_back(listing->path());
        }
        // Directory iteration has no set order; sorting keeps the result stable between calls.
        std::sort(entries.begin(), entries.end());
        for (auto& entry : entries) {
            auto contents = entry / "Contents";
            // A manifest in "Contents" wins over one in the entry itself, so an entry with both is
            // listed once, with "Contents" as its root. An entry with neither is passed over.
            if (auto named = version(contents)) {
                found.push_back({entry, std::move(contents), std::move(*named)});
            } else if (auto own = version(entry)) {
                found.push_back({entry, entry, std::move(*own)});
            }
        }
    }
    return found;
}

// For a payload of 1.3.0, a complete copy at 1.2.0 is replaceable and one at 1.3.0 is not. A
// complete copy whose version is "unknown" does not parse as a number, so it is kept as well.
bool replaceable(const Install& copy, std::string_view payload_version) {
    if (!complete(copy.root)) return true;
    return version_lower(copy.version, payload_version);
}

}  // namespace drevon_connector_core::fusion_setup
