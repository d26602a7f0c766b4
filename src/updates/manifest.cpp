/*
 * Turns a release manifest's JSON text into a Release, or into a message naming the first problem
 * met. The version, notes and date come from the top level; the url and signature come from the
 * platform's entry if the manifest has "platforms", otherwise from the top level too. The
 * signature is passed on as text, neither decoded nor verified here.
 */
#include "manifest.hpp"

#include "util/json_strict.hpp"

namespace drevon_connector_lib::updates {
namespace {

using nlohmann::json;

// The two layers answer different questions: the outer one fails when the value has the wrong
// type, the inner one is empty when the key is missing or null. Callers must test the outer layer
// before reading the inner.
std::expected<std::optional<std::string>, std::string> optional_text(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return std::unexpected(std::string("manifest: \"") + key + "\" is not a string");
    return found->get<std::string>();
}

std::expected<std::string, std::string> required_text(const json& object, const char* key, std::string_view where) {
    auto text = optional_text(object, key);
    if (!text) return std::unexpected(text.error());
    // Absence becomes an error here, but an empty string still counts as present and is returned.
    if (!*text) return std::unexpected(std::string(where) + " has no \"" + key + "\"");
    return std::move(**text);
}

}  // namespace

std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view platform) {
    auto parsed = drevon_connector_core::util::parse_json_strict(body, 16);
    if (!parsed) return std::unexpected("manifest: " + parsed.error());
    const json& manifest = *parsed;
    if (!manifest.is_object()) return std::unexpected("manifest: not an object");

    Release release;
    auto version = required_text(manifest, "version", "manifest");
    if (!version) return std::unexpected(version.error());
    auto parsed_version = parse_semver(*version);
    if (!parsed_version) return std::unexpected("manifest: \"version\" is not a semantic version");
    release.version = std::move(*version);
    release.parsed_version = std::move(*parsed_version);

    auto notes = optional_text(manifest, "notes");
    auto pub_date = optional_text(manifest, "pub_date");
    if (!notes) return std::unexpected(notes.error());
    if (!pub_date) return std::unexpected(pub_date.error());
    release.notes = std::move(*notes);
    release.pub_date = std::move(*pub_date);

    // Once "platforms" exists, top-level "url" and "signature" are ignored, even as a fallback for
    // an unlisted platform.
    const json* entry = &manifest;
    std::string where = "manifest";
    if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object()) return std::unexpected("manifest: \"platforms\" is not an object");
        const auto found = platforms->find(std::string(platform));
        if (found == platforms->end()) return std::unexpected("manifest: no entry for " + std::string(platform));
        if (!found->is_object()) return std::unexpected("manifest: the entry for " + std::string(platform) + " is not an object");
        // Points into the parsed document, which lives until the function returns.
        entry = &*found;
        where = "the entry for " + std::string(platform);
    }
    auto url = required_text(*entry, "url", where);
    if (!url) return std::unexpected(url.error());
    auto signature = required_text(*entry, "signature", where);
    if (!signature) return std::unexpected(signature.error());
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return release;
}

}  // namespace drevon_connector_lib::updates
