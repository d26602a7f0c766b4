#pragma once
// The five values that name the connector, the brand and the installer itself.
// They come from the bundle's Contents/Resources/Info.json, each with a built-in
// default, so one program can be rebranded without rebuilding it.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo_installer {

// The connector's GtkApplication id, which it owns on the session bus while it runs.
inline constexpr std::string_view DEFAULT_CONNECTOR_ID = "com.zelvocad.drevonconnector";

struct InstallerIdentity {
    std::string connector_id{DEFAULT_CONNECTOR_ID};   // "ConnectorBundleIdentifier"
    std::string connector_name = "Zelvo Connector";   // "ConnectorDisplayName"
    std::string brand = "Zelvo";                      // "InstallerBrand"
    std::string name = "Install Zelvo";               // "CFBundleName"
    std::string logo_extension = "svg";               // "InstallerLogoExtension"
    friend bool operator==(const InstallerIdentity&, const InstallerIdentity&) = default;
};

// Each key whose value is a JSON string gives that text exactly (an empty one
// stays empty); an absent key, another type, or text that is not a JSON object
// gives the default.
InstallerIdentity identity_from_json(std::string_view text);

// identity_from_json of the file's content; an unreadable file gives the defaults.
InstallerIdentity read_identity(const std::filesystem::path& info_file);

// The identity of this process's bundle, read once on first use (safe against
// concurrent first uses) and kept until the process ends.
const InstallerIdentity& bundle_identity();

}  // namespace zelvo_installer
