/*
 * Builds the identity from the struct's defaults, overwriting only the fields for which the JSON
 * holds a string. bundle_identity() finds the resources folder, read_identity() loads the file's
 * text and identity_from_json() parses it; a missing folder or unparsable text leaves the
 * defaults.
 */
#include "identity.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bundle.hpp"

namespace zelvo_installer {
namespace {

void take_text(const nlohmann::json& object, const char* key, std::string& value) {
    const auto found = object.find(key);
    // The type is checked first because get would throw on a number: {"InstallerBrand": 5} keeps
    // "Zelvo".
    if (found != object.end() && found->is_string()) value = found->get<std::string>();
}

}  // namespace

InstallerIdentity identity_from_json(std::string_view text) {
    InstallerIdentity identity;
    // The false turns parse exceptions off, so malformed or empty text comes back as a discarded
    // value.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return identity;
    take_text(document, "ConnectorBundleIdentifier", identity.connector_id);
    take_text(document, "ConnectorDisplayName", identity.connector_name);
    take_text(document, "InstallerBrand", identity.brand);
    take_text(document, "CFBundleName", identity.name);
    take_text(document, "InstallerLogoExtension", identity.logo_extension);
    return identity;
}

InstallerIdentity read_identity(const std::filesystem::path& info_file) {
    std::ifstream in(info_file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return identity_from_json(text.str());
}

const InstallerIdentity& bundle_identity() {
    static const InstallerIdentity identity = [] {
        const auto resources = bundle_resources();
        return resources ? read_identity(*resources / "Info.json") : InstallerIdentity{};
    }();
    return identity;
}

}  // namespace zelvo_installer
