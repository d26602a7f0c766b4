#pragma once
// The updater facility: asks the release host's manifest for a newer version,
// downloads the package, verifies its signature and swaps the new application
// bundle in. HTTPS only; redirects are never followed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "package.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_lib::updates {

using drevon_connector_core::runtime::Task;

struct UpdaterConfig {
    // The manifest's https URL (a build setting).
    std::string endpoint;
    // Base64 of the minisign public-key file (a build setting).
    std::string public_key;
    // The running version.
    std::string current_version;
    // The manifest's platform key.
    std::string platform = "linux-x86_64";
    // The installed application bundle ("…/Zelvo Connector.app") and its program.
    std::filesystem::path bundle;
    std::string executable = "drevon-connector";
    drevon_connector_core::net::HttpClient client;
    // Time limits of the manifest request and of silence during the download.
    std::chrono::milliseconds manifest_timeout{60'000};
    std::chrono::milliseconds download_idle_timeout{120'000};
    // The most a manifest and a package may hold.
    std::size_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
    // When replacing the bundle is refused for lack of permission, the install is
    // repeated as `pkexec <bundle>/Contents/MacOS/<root_helper> ...`, which asks
    // the person for an administrator's password.
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::string root_helper = "zelvo-update-helper";
    // The renames of the bundle swap (the system's; tests put a refusal in place).
    BundleRenames renames = system_renames();
};

// A newer release, as found by a check. Copies are independent.
struct Update {
    std::string version;
    std::string current_version;
    std::string url;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Called for each received piece of the package with its length and the total
// size when the response declared a plain decimal Content-Length.
using ChunkObserver = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
public:
    // Fails when the endpoint is not https or the public key is unreadable.
    static std::expected<Updater, std::string> create(UpdaterConfig config);

    // The newer release, none (204, or not newer), or why the check failed.
    Task<std::expected<std::optional<Update>, std::string>> check() const;

    // Downloads, verifies and installs `update`; answers the new program's path
    // for the restart. Two observers see the phases: `on_chunk` each piece,
    // `on_downloaded` once the download has ended (before verification).
    Task<std::expected<std::filesystem::path, std::string>> download_and_install(
        const Update& update, ChunkObserver on_chunk, std::function<void()> on_downloaded) const;

    const UpdaterConfig& config() const { return config_; }

private:
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
    UpdaterConfig config_;
};

// Whether `url` is an https URL (the only scheme the updater fetches).
bool is_https_url(std::string_view url);

}  // namespace drevon_connector_lib::updates
