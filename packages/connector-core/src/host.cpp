/*
 * Assembles the engine object from its configuration and gives access to its state. Creation loads
 * the stored files into the state, the registry and the transfer manager, and only then takes the
 * first snapshot, so the channel starts with the loaded data. After that, subscribers see a change
 * once a fresh snapshot is sent, either by publish or by the callback in the install context.
 */
#include "host.hpp"

#include <utility>

#include "config.hpp"
#include "relay/log_text.hpp"
#include "util/log.hpp"

namespace drevon_connector_core {

namespace {

// The user's MCP servers from connectors.json: empty when the file is missing
// or broken (a broken file is logged and left as it is).
std::vector<config::CustomConnectorConfig> load_custom_connectors(const std::filesystem::path& config_dir) {
    auto loaded = config::load_custom_connectors(config_dir);
    if (!loaded) {
        log::warn(HOST_LOG_TARGET, "[connector] failed to load custom connectors: {}",
                  relay::log_text(loaded.error().alternate()));
        return {};
    }
    // Two layers: the outer one tells whether loading failed, the inner one whether there was a
    // list at all.
    if (!*loaded) return {};
    return std::move(**loaded);
}

}  // namespace

std::shared_ptr<ConnectorHost> ConnectorHost::create(HostConfig config, runtime::Executor executor, HostTuning tuning) {
    // TLS needs no process-wide set-up here: OpenSSL initialises itself and
    // net/tls builds its contexts when the first client needs one.
    auto state = std::make_shared<AppState>(config.api_url, tuning.state);

    auto custom = load_custom_connectors(config.config_dir);
    // The state, the registry and the file wiring below get the same list, so they start out
    // agreeing on the custom connectors.
    state->set_custom_connectors(custom);

    auto registry = connectors::ConnectorRegistry::with_data_dir(config.resource_dir, custom, tuning.builtins);
    auto transfer_manager = transfers::TransferManager::create(config.data_dir / "transfers", tuning.transfers);
    registry->set_files(transfer_manager, custom);

    // Three outcomes: a load error, no credentials, or a stored pairing. The first two set no
    // credentials, and creation goes on either way.
    auto credentials = config::load_credentials(config.config_dir);
    if (!credentials) {
        log::warn(HOST_LOG_TARGET, "[connector] failed to load credentials: {}",
                  relay::log_text(credentials.error().alternate()));
    } else if (!*credentials) {
        log::info(HOST_LOG_TARGET, "[connector] no credentials \u2014 unpaired");
    } else {
        log::info(HOST_LOG_TARGET, "[connector] found credentials for device {}",
                  relay::log_text((*credentials)->device_id));
        // Must come before the next line, which moves the credentials away and with them this URL.
        transfer_manager->set_allowed_files_host((*credentials)->files_proxy_url);
        state->set_credentials(std::move(**credentials));
    }

    // Taken in its own statement because the call below moves `state`, and the order in which
    // arguments are evaluated is not fixed.
    StateSnapshot first = state->snapshot();
    return std::make_shared<ConnectorHost>(Passkey{}, std::move(config), std::move(executor), std::move(tuning),
                                           std::move(state), std::move(registry), std::move(transfer_manager),
                                           std::move(first));
}

// Public because make_shared has to reach it; the private Passkey type marks it as meant for
// create.
ConnectorHost::ConnectorHost(Passkey, HostConfig config, runtime::Executor executor, HostTuning tuning,
                             std::shared_ptr<AppState> state, std::shared_ptr<connectors::ConnectorRegistry> registry,
                             std::shared_ptr<transfers::TransferManager> transfer_manager, StateSnapshot first)
    : config(std::move(config)),
      tuning(std::move(tuning)),
      executor(std::move(executor)),
      state(std::move(state)),
      registry(std::move(registry)),
      transfer_manager(std::move(transfer_manager)),
      state_tx(std::move(first)) {}

// The caller gets the very snapshot that was sent, so its answer matches what subscribers see even
// if the state changes in between.
StateSnapshot ConnectorHost::publish() {
    StateSnapshot snapshot = state->snapshot();
    state_tx.send(snapshot);
    return snapshot;
}

StateSnapshot ConnectorHost::snapshot() const { return state->snapshot(); }

runtime::WatchReceiver<StateSnapshot> ConnectorHost::subscribe() const { return state_tx.subscribe(); }

runtime::WatchReceiver<std::uint64_t> ConnectorHost::subscribe_probes() const { return probe_tx.subscribe(); }

bool ConnectorHost::is_paired() const { return state->credentials().has_value(); }

std::string ConnectorHost::api_url() const { return state->api_url(); }

// The callback holds the shared state instead of the host and reads it when called, so it sends
// what is current then, not what was current when the context was made.
InstallContext ConnectorHost::install_context() const {
    // The callback keeps its own sender, so installs can publish after the host is gone.
    auto refresh = [sender = state_tx, shared_state = state]() mutable { sender.send(shared_state->snapshot()); };
    // Copies of the context share this one callback through the pointer.
    return InstallContext{config.resource_dir, std::make_shared<const std::function<void()>>(std::move(refresh))};
}

}  // namespace drevon_connector_core
