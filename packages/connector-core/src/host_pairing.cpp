// Pairing and unpairing: the claim that binds this computer to an account, and
// the revocation that ends it. Both hold the pairing lock for their whole run,
// so they never interleave with each other or with the relay's own clean-up.
#include <utility>

#include "api.hpp"
#include "config.hpp"
#include "host.hpp"
#include "identity.hpp"
#include "runtime/blocking.hpp"
#include "transfers.hpp"
#include "util/log.hpp"

namespace drevon_connector_core {

namespace {
constexpr std::string_view LOG_TARGET = "drevon_connector_core";
}  // namespace

nlohmann::ordered_json UnpairResult::to_json() const {
    nlohmann::ordered_json json;
    json["snapshot"] = snapshot.to_json();
    json["revoked"] = revoked;
    return json;
}

runtime::Task<std::expected<StateSnapshot, CommandError>> ConnectorHost::pair(std::string code) {
    auto self = shared_from_this();
    auto pairing = co_await pairing_lock->lock();

    api::ClaimRequest request;
    request.code = std::move(code);
    request.app_version = config.app_version;
    request.app_kind = config.app_kind;
    const std::string api_base = state->api_url();
    // The name and the machine identity come from the system (files, host
    // name); they are read on the blocking pool, never on the reactor.
    auto naming = default_device_name_async();
    request.name = co_await std::move(naming);
    if (const auto current = state->credentials()) request.replaces_device_token = current->device_token;
    auto reading_machine_id = machine_id_async(tuning.identity);
    request.machine_id = co_await std::move(reading_machine_id);
    const std::string device_name = request.name;

    // Each awaited operation is built in a statement of its own: g++ 12 destroys
    // temporaries of a full-expression holding a co_await twice.
    auto claiming = api::claim(api_base, std::move(request), tuning.api);
    auto claimed = co_await std::move(claiming);
    if (!claimed) co_return std::unexpected(CommandError::chain(std::move(claimed.error()).context("claiming pairing code")));

    config::Credentials credentials{
        .device_id = claimed->device_id,
        .device_token = claimed->device_token,
        .relay_url = claimed->relay_url,
        .device_name = device_name,
        .api_url = api_base,
        .files_proxy_url = claimed->files_proxy_url,
    };
    const auto config_dir = config.config_dir;
    auto save = [config_dir, credentials] { return config::save(config_dir, credentials); };
    auto saving = runtime::spawn_blocking(std::move(save));
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(CommandError::chain(std::move(saved.error()).context("saving connector credentials")));

    transfer_manager->set_allowed_files_host(credentials.files_proxy_url);
    state->set_credentials(std::move(credentials));
    state->reset_connector_statuses();
    start_relay();
    spawn_probe();
    co_return publish();
}

runtime::Task<std::expected<UnpairResult, CommandError>> ConnectorHost::unpair() {
    auto self = shared_from_this();
    auto pairing = co_await pairing_lock->lock();
    stop_relay();

    bool revoked = true;
    if (const auto credentials = state->credentials()) {
        // The revocation goes to the service the device was paired with, which
        // may differ from the API URL in use now.
        auto revoking = api::revoke(credentials->api_url, credentials->device_token, tuning.api);
        auto revocation = co_await std::move(revoking);
        if (!revocation) {
            log::warn(LOG_TARGET, "[unpair] server-side revocation failed: {}", revocation.error().alternate());
            revoked = false;
        }
    }

    const auto config_dir = config.config_dir;
    auto clear = [config_dir] { return config::clear(config_dir); };
    auto clearing = runtime::spawn_blocking(std::move(clear));
    auto cleared = co_await std::move(clearing);
    if (!cleared) {
        // The relay is already stopped and the status says Disconnected: show
        // that before the error reaches the window.
        publish();
        co_return std::unexpected(CommandError::chain(std::move(cleared.error()).context("clearing connector credentials")));
    }

    state->set_credentials(std::nullopt);
    state->reset_connector_statuses();
    state->set_connection_status(state::ConnectionStatus::disconnected());
    transfer_manager->set_allowed_files_host(std::nullopt);
    co_return UnpairResult{.snapshot = publish(), .revoked = revoked};
}

}  // namespace drevon_connector_core
