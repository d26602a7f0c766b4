#pragma once
// The one engine object: it owns the application state, the connector
// registry, the transfer manager, the published state channel, the probe
// counter, the shutdown flag, the locks that serialise pairing, probing and
// plug-in installs, the relay task and the background tasks. The shell creates
// it once, shares it and starts it once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api.hpp"
#include "cae_settings.hpp"
#include "command_error.hpp"
#include "connectors/connector.hpp"
#include "connectors/installations.hpp"
#include "connectors/registry.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "relay/services.hpp"
#include "state.hpp"
#include "identity.hpp"
#include "transfers.hpp"

namespace drevon_connector_core {

using connectors::InstallContext;
using state::AppState;
using state::StateSnapshot;

inline constexpr std::string_view HOST_LOG_TARGET = "drevon_connector_core";

struct HostConfig {
    std::string api_url;       // base URL of the service's API
    std::string app_version;   // sent to the service
    std::filesystem::path config_dir;    // holds credentials.json and connectors.json
    std::filesystem::path data_dir;      // transfers live in its "transfers" subfolder
    std::filesystem::path resource_dir;  // the plug-in payloads
    std::string app_kind;      // "connector" from the shell
};

// Time limits, periods, roots and seams of the host and what it starts, each
// with its production value as default.
struct HostTuning {
    // Application state: clock and stale-status limit.
    state::AppStateConfig state;
    // Transfers and their staging folders.
    transfers::TransferConfig transfers;
    // The built-in connectors of each registry rebuild; empty means the real ones.
    connectors::BuiltinFactory builtins;
    // The application launcher behind the "applications" slug of the dispatch.
    applications::LauncherConfig launcher;

    // Probe pass, host watch and automatic install pass.
    struct Probe {
        runtime::Duration probe_limit = std::chrono::seconds(8);  // one connector's status probe
        std::size_t probes_at_once = 4;
        runtime::Duration watch_period = std::chrono::seconds(5);
        runtime::Duration watch_check_limit = std::chrono::seconds(8);  // one host check of the watch
    } probe;
    struct InstallPass {
        runtime::Duration installation_limit = std::chrono::seconds(15);  // each installation check
        runtime::Duration install_limit = std::chrono::seconds(120);
    } install_pass;
    connectors::installations::DiscoverFn discover;  // empty: the shared discovery

    // Connector operations and settings.
    // ops: a manual plug-in install gives the install lock back after this long.
    runtime::Duration manual_install_limit = std::chrono::minutes(10);
    cae::CaeConfig cae;  // ops: the CAE setup tool call

    // Start, relay and pairing.
    runtime::Duration staging_cleanup_period = std::chrono::hours(1);  // between staging clean-ups
    runtime::Duration probe_period = std::chrono::seconds(60);  // of the probe loop
    relay::RelayConfig relay;
    api::ApiConfig api;            // claim and revocation requests
    IdentityConfig identity;       // where the machine identity is read
};

// What unpairing answers: the snapshot it published and whether the service
// confirmed the revocation.
struct UnpairResult {
    StateSnapshot snapshot;
    bool revoked = false;
    nlohmann::ordered_json to_json() const;  // {"snapshot":…,"revoked":…}
};

// ops: what a manual install answers: the snapshot it published and the
// connector's note for the user.
struct InstallResult {
    StateSnapshot snapshot;
    std::optional<std::string> note;
    nlohmann::ordered_json to_json() const;  // {"snapshot":…,"note":text or null}
};

class ConnectorHost : public std::enable_shared_from_this<ConnectorHost> {
    struct Passkey {};

public:
    // Loads connectors.json and credentials.json from the configuration folder
    // (a missing file counts as absent, a broken one is logged and left alone),
    // builds the registry and the transfer manager. Never fails; blocking reads
    // on the caller's thread.
    static std::shared_ptr<ConnectorHost> create(HostConfig config, runtime::Executor executor,
                                                 HostTuning tuning = {});

    // Sends a fresh snapshot on the state channel (also when nothing changed) and returns it.
    StateSnapshot publish();
    // A fresh snapshot, not published.
    StateSnapshot snapshot() const;
    // Receivers start with the current value marked as seen.
    runtime::WatchReceiver<StateSnapshot> subscribe() const;
    runtime::WatchReceiver<std::uint64_t> subscribe_probes() const;
    bool is_paired() const;
    std::string api_url() const;
    // The resource folder and a callback that publishes a fresh snapshot.
    InstallContext install_context() const;

    // Probe pass, host watch and automatic install pass.
    // One probe pass; returns at once when another pass holds the probe gate.
    runtime::Task<void> probe_connectors();
    // Checks the hosts every few seconds while paired, until the shutdown flag is set.
    runtime::Task<void> run_host_watch(runtime::WatchReceiver<bool> shutdown);
    runtime::Task<void> check_installs();

    // Connector operations and settings.
    // --- ops: custom connectors, refresh, install, test, CAE settings ---
    runtime::Task<std::expected<StateSnapshot, CommandError>> add_custom_connector(std::string name, std::string url);
    runtime::Task<std::expected<StateSnapshot, CommandError>> update_custom_connector(std::string slug,
                                                                                    std::string name, std::string url);
    runtime::Task<std::expected<StateSnapshot, CommandError>> remove_custom_connector(std::string slug);
    // Writes connectors.json, then puts the list into effect (state, then registry). Blocking.
    std::expected<void, util::ErrorChain> apply_custom_connectors(std::vector<config::CustomConnectorConfig> list);
    // One probe pass in the caller's task, then the state after it.
    runtime::Task<StateSnapshot> refresh_connectors();
    runtime::Task<std::expected<InstallResult, CommandError>> install_connector(std::string slug);
    // The number of tools the connector lists.
    runtime::Task<std::expected<std::uint64_t, CommandError>> test_connector(std::string slug);
    runtime::Task<std::expected<nlohmann::json, CommandError>> cae_settings(std::string application,
                                                                            std::string action,
                                                                            std::optional<std::string> executable,
                                                                            std::optional<std::string> version);
    // Serialises custom-connector edits: each reads, checks and rewrites the whole list.
    runtime::AsyncMutex custom_connectors_lock;
    // --- end ops ---

    // Start, shutdown, relay and pairing.
    // Starts the background tasks (and the relay when paired); only the first call does anything.
    void start();
    // Stops the relay, aborts every background task and stops the connectors;
    // the host stays usable for snapshots and publishing.
    void shutdown();
    // Replaces the relay session task with a new one on the current credentials.
    void start_relay();
    // Ends the relay session task; the status becomes Disconnected (not published).
    void stop_relay();
    // One probe pass in the background.
    void spawn_probe();
    // Claims a pairing code, stores the credentials and brings the device online.
    runtime::Task<std::expected<StateSnapshot, CommandError>> pair(std::string code);
    // Stops the relay, revokes the device at the service and forgets the credentials.
    runtime::Task<std::expected<UnpairResult, CommandError>> unpair();

    ConnectorHost(Passkey, HostConfig config, runtime::Executor executor, HostTuning tuning,
                  std::shared_ptr<AppState> state, std::shared_ptr<connectors::ConnectorRegistry> registry,
                  std::shared_ptr<transfers::TransferManager> transfer_manager, StateSnapshot first);
    ConnectorHost(const ConnectorHost&) = delete;
    ConnectorHost& operator=(const ConnectorHost&) = delete;

    const HostConfig config;
    const HostTuning tuning;
    runtime::Executor executor;
    std::shared_ptr<AppState> state;
    std::shared_ptr<connectors::ConnectorRegistry> registry;
    std::shared_ptr<transfers::TransferManager> transfer_manager;
    runtime::WatchSender<StateSnapshot> state_tx;
    runtime::WatchSender<std::uint64_t> probe_tx{0};
    std::shared_ptr<runtime::AsyncMutex> pairing_lock = std::make_shared<runtime::AsyncMutex>();
    runtime::WatchSender<bool> shutdown_tx{false};
    runtime::TrySemaphore probe_gate;
    // Plain mutexes below are held only for short work and never two at a time.
    std::mutex relay_task_mutex;
    std::optional<runtime::JoinHandle<>> relay_task;
    std::mutex tasks_mutex;
    std::vector<runtime::JoinHandle<>> tasks;
    std::mutex install_attempts_mutex;
    std::set<std::string> install_attempts;
    runtime::AsyncMutex install_lock;
    std::atomic<bool> started{false};

private:
    static runtime::Task<void> run_probe_loop(std::shared_ptr<ConnectorHost> host,
                                              runtime::WatchReceiver<bool> shutdown);
    static runtime::Task<void> probe_pass_task(std::shared_ptr<ConnectorHost> host);
    static runtime::Task<void> host_watch_task(std::shared_ptr<ConnectorHost> host,
                                               runtime::WatchReceiver<bool> shutdown);
    // Adds a background task, dropping the handles of tasks that have ended.
    void add_task(runtime::JoinHandle<> handle);
};

// Probe pass, host watch and automatic install pass.
namespace connectors {
// A status probe's outcome when it changes something.
struct StatusUpdate {
    state::ConnectorStatus status;
    std::optional<std::string> detail;
};
// A tool-list outcome (after a good list, also a host check) as a status; none: no change.
Task<std::optional<StatusUpdate>> observe_status(Connector& connector, const Result<std::vector<ToolDescriptor>>& listed);
// Probes every connector but "files", a bounded number at a time, calling `on_change`
// after each recorded change; true when anything changed.
Task<bool> probe_connectors(std::shared_ptr<state::AppState> state, std::shared_ptr<ConnectorRegistry> registry,
                            std::function<void()> on_change, HostTuning::Probe tuning);
// One host-watch pass over the connectors with a host probe; `publish` once when anything changed.
Task<void> watch_hosts(std::shared_ptr<state::AppState> state, std::shared_ptr<ConnectorRegistry> registry,
                       std::function<void()> publish, runtime::Duration check_limit);
}  // namespace connectors
// The installation state, or none when `limit` passed first.
runtime::Task<std::optional<connectors::InstallState>> installation_within(connectors::Connector& connector,
                                                                           const InstallContext& context,
                                                                           runtime::Duration limit);

}  // namespace drevon_connector_core
