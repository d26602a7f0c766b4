#pragma once
// Every connector the engine can address, by slug. The map is rebuilt whole
// whenever the user's MCP servers change; requests that already hold a
// connector keep it to the end. The registry also keeps what must outlive
// rebuilds: the files connector and the application launcher's state.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "applications.hpp"
#include "config.hpp"
#include "connectors/connector.hpp"

namespace drevon_connector_core::transfers {
class TransferManager;
}

namespace drevon_connector_core::connectors {

class FilesConnector;

// Makes the built-in connectors of one rebuild; each is registered under its own slug.
using BuiltinFactory = std::function<std::vector<ConnectorPtr>()>;

// The real built-in connectors, fresh objects at each call.
std::vector<ConnectorPtr> builtin_connectors();

class ConnectorRegistry {
public:
    // Registers the built-ins and the cleaned custom connectors; no files
    // connector yet. `builtins` replaces the real built-ins (tests pass fakes).
    static std::shared_ptr<ConnectorRegistry> with_data_dir(std::filesystem::path resource_dir,
                                                            const std::vector<config::CustomConnectorConfig>& custom,
                                                            BuiltinFactory builtins = {});

    explicit ConnectorRegistry(BuiltinFactory builtins);
    ConnectorRegistry(const ConnectorRegistry&) = delete;
    ConnectorRegistry& operator=(const ConnectorRegistry&) = delete;

    // Wraps the transfer manager in the files connector (kept across rebuilds),
    // then rebuilds.
    void set_files(std::shared_ptr<transfers::TransferManager> transfers,
                   const std::vector<config::CustomConnectorConfig>& custom);

    // Builds a complete new map and swaps it in. The old connectors are released
    // by their last holders; they are not stopped.
    void rebuild(const std::vector<config::CustomConnectorConfig>& custom);

    // Exact, case-sensitive look-up; nullptr when absent.
    ConnectorPtr get(std::string_view slug) const;
    // Every registered slug in byte order.
    std::vector<std::string> slugs() const;
    // A fresh path in the outbox for a file the service fetches later, or
    // "file transfers aren't set up" before `set_files`.
    std::expected<std::filesystem::path, std::string> stage(std::string_view file_name) const;
    // Stops every registered connector.
    void shutdown();

    // The launcher's state, the same object for the registry's whole life.
    Applications& applications() { return applications_; }

private:
    BuiltinFactory builtins_;
    mutable std::shared_mutex connectors_mutex_;
    std::map<std::string, ConnectorPtr, std::less<>> connectors_;
    mutable std::shared_mutex files_mutex_;
    std::shared_ptr<FilesConnector> files_;
    Applications applications_;
};

// Windows extended-length forms ("\\?\UNC\server\share", "\\?\C:\dir") in their
// ordinary spelling; every other path comes back unchanged.
std::filesystem::path plain_path(const std::filesystem::path& path);

}  // namespace drevon_connector_core::connectors
