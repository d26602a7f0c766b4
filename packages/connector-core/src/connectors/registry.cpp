/*
 * Keeps the map from slug to connector and rebuilds it whole whenever the custom list or the file
 * transfers change. rebuild gathers the new map aside and swaps it in under a short exclusive
 * lock, so readers such as get and slugs see either the old set or the new one. The files
 * connector has its own mutex, and no method here holds both locks at once. with_data_dir also
 * runs the first rebuild; the constructor alone leaves that to its caller.
 */
#include "connectors/registry.hpp"

#include <mutex>
#include <utility>

#include "connectors/files.hpp"
#include "connectors/http_mcp.hpp"
#include "connectors/kicad/connector.hpp"
#include "connectors/rhino/connector.hpp"
#include "connectors/script.hpp"
#include "state.hpp"
#include "transfers.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::connectors {

namespace fs = std::filesystem;

// The script and Rhino connectors are made anew on each call, so a rebuild replaces them. KiCad is
// not in this list: with_data_dir appends its single long-lived one.
std::vector<ConnectorPtr> builtin_connectors() {
    std::vector<ConnectorPtr> list;
    list.push_back(HttpMcpConnector::unreal());
    list.push_back(std::make_shared<ScriptConnector>(blender::PLUGIN));
    list.push_back(std::make_shared<ScriptConnector>(sketchup::PLUGIN));
    list.push_back(std::make_shared<RhinoConnector>());
    // The application connectors (Blender, SketchUp, Rhino, KiCad) join here.
    return list;
}

std::shared_ptr<ConnectorRegistry> ConnectorRegistry::with_data_dir(fs::path resource_dir,
                                                                    const std::vector<config::CustomConnectorConfig>& custom,
                                                                    BuiltinFactory builtins) {
    if (!builtins) {
        // One KiCad connector for the registry's whole life: its runner and its
        // jobs outlive every rebuild.
        std::optional<fs::path> resources;
        if (!resource_dir.empty()) resources = resource_dir;
        ConnectorPtr kicad = std::make_shared<kicad::KicadConnector>(resources);
        // The factory holds a shared pointer to the KiCad connector, so each rebuild puts the same
        // object back into the map.
        builtins = [kicad] {
            auto list = builtin_connectors();
            list.push_back(kicad);
            return list;
        };
    }
    auto registry = std::make_shared<ConnectorRegistry>(std::move(builtins));
    registry->rebuild(custom);
    return registry;
}

ConnectorRegistry::ConnectorRegistry(BuiltinFactory builtins) : builtins_(std::move(builtins)) {
    if (!builtins_) builtins_ = builtin_connectors;
}

void ConnectorRegistry::set_files(std::shared_ptr<transfers::TransferManager> transfers,
                                  const std::vector<config::CustomConnectorConfig>& custom) {
    auto files = std::make_shared<FilesConnector>(std::move(transfers));
    {
        std::unique_lock lock(files_mutex_);
        // After the swap the previous connector sits in the local pointer, so this reference to it
        // is dropped outside the lock.
        files_.swap(files);
    }
    // Must come after the exclusive lock is released, because rebuild takes files_mutex_ again and
    // would deadlock on it.
    rebuild(custom);
}

void ConnectorRegistry::rebuild(const std::vector<config::CustomConnectorConfig>& custom) {
    std::map<std::string, ConnectorPtr, std::less<>> next;
    for (auto& connector : builtins_()) {
        std::string slug = connector->slug();
        // Insertion order sets precedence: built-ins first, then files, then custom entries, and a
        // later connector replaces an earlier one with the same slug.
        next.insert_or_assign(std::move(slug), std::move(connector));
    }
    {
        std::shared_lock lock(files_mutex_);
        if (files_) next.insert_or_assign(files_->slug(), files_);
    }
    for (auto& entry : state::sanitize_custom_connectors(custom)) {
        // Built before the slug is moved into the map, since the connector needs it too.
        auto connector = std::make_shared<HttpMcpConnector>(entry.slug, entry.url);
        next.insert_or_assign(std::move(entry.slug), std::move(connector));
    }
    {
        std::unique_lock lock(connectors_mutex_);
        connectors_.swap(next);
    }
    // The old map goes here, outside the lock.
}

// The shared pointer returned keeps the connector alive for its caller even if a rebuild drops it
// from the map meanwhile. An unknown slug gives null.
ConnectorPtr ConnectorRegistry::get(std::string_view slug) const {
    std::shared_lock lock(connectors_mutex_);
    auto found = connectors_.find(slug);
    return found == connectors_.end() ? nullptr : found->second;
}

std::vector<std::string> ConnectorRegistry::slugs() const {
    std::shared_lock lock(connectors_mutex_);
    std::vector<std::string> list;
    list.reserve(connectors_.size());
    for (const auto& [slug, connector] : connectors_) list.push_back(slug);
    return list;
}

std::expected<fs::path, std::string> ConnectorRegistry::stage(std::string_view file_name) const {
    std::shared_lock lock(files_mutex_);
    if (!files_) return std::unexpected(std::string("file transfers aren't set up"));
    // The shared lock is held through this call, so set_files cannot swap the connector out until
    // it returns.
    return files_->transfers()->prepare_upload(file_name);
}

// The map itself is left as it is, so get still finds the stopped connectors afterwards.
void ConnectorRegistry::shutdown() {
    // Stopping may take a while (a helper process to end): the lock is only
    // held to take the list.
    std::vector<ConnectorPtr> list;
    {
        std::shared_lock lock(connectors_mutex_);
        for (const auto& [slug, connector] : connectors_) list.push_back(connector);
    }
    for (const auto& connector : list) connector->stop();
}

// Strips the Windows verbatim prefix where a plain form exists: \\?\UNC\server\share becomes
// \\server\share, and \\?\C:\work becomes C:\work. Any other path comes back unchanged.
fs::path plain_path(const fs::path& path) {
    const std::string text = util::decode_utf8_lossy(path.native());
    constexpr std::string_view unc_prefix = R"(\\?\UNC\)";
    constexpr std::string_view drive_prefix = R"(\\?\)";
    // Tested before the drive prefix, which every UNC form also starts with.
    if (text.starts_with(unc_prefix)) return fs::path(R"(\\)" + text.substr(unc_prefix.size()));
    if (text.starts_with(drive_prefix)) {
        const std::string_view rest = std::string_view(text).substr(drive_prefix.size());
        const bool single_byte_first = !rest.empty() && static_cast<unsigned char>(rest[0]) < 0x80;
        // Demands a one-byte first character, a colon and a backslash, so \\?\C: with nothing
        // after it, or a \\?\Volume{...} path, keeps its prefix.
        if (rest.size() >= 3 && single_byte_first && rest[1] == ':' && rest[2] == '\\') return fs::path(std::string(rest));
    }
    return path;
}

}  // namespace drevon_connector_core::connectors
