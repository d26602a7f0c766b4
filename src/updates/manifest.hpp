#pragma once
// The update manifest: {"version", "notes"?, "pub_date"?, and either
// "platforms": {<platform>: {"url", "signature"}} or "url" and "signature"}.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "semver.hpp"

namespace drevon_connector_lib::updates {

// This build's platform key in a manifest's "platforms".
inline constexpr std::string_view UPDATE_PLATFORM = "linux-x86_64";

struct Release {
    std::string version;  // as the manifest states it
    SemVer parsed_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of a minisign signature file
};

// The release for `platform`, or why the manifest is unusable.
std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view platform);

}  // namespace drevon_connector_lib::updates
