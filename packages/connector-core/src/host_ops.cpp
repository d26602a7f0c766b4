// The window's refresh, install and test of connectors.
#include <utility>

#include "host.hpp"
#include "runtime/timeout.hpp"

namespace drevon_connector_core {

namespace {

CommandError plain(std::string text) { return CommandError::message(std::move(text)); }

}  // namespace

nlohmann::ordered_json InstallResult::to_json() const {
    nlohmann::ordered_json out;
    out["snapshot"] = snapshot.to_json();
    out["note"] = note ? nlohmann::ordered_json(*note) : nlohmann::ordered_json(nullptr);
    return out;
}

runtime::Task<StateSnapshot> ConnectorHost::refresh_connectors() {
    // Every change of the pass was published as it was made; the reply is only
    // the state after it (or the current state when another pass was running).
    co_await probe_connectors();
    co_return snapshot();
}

runtime::Task<std::expected<InstallResult, CommandError>> ConnectorHost::install_connector(std::string slug) {
    auto connector = registry->get(slug);
    if (!connector) co_return std::unexpected(plain("Unknown connector."));
    const auto context = install_context();
    if (state->set_connector_install_failure(slug, std::nullopt)) publish();

    std::optional<std::string> note;
    {
        // Shared with the automatic install pass: one plug-in install at a time.
        // The time limit keeps a hung install from holding the lock for good.
        auto guard = co_await install_lock.lock();
        auto installing = connector->install(context);
        auto outcome = co_await runtime::timeout(tuning.manual_install_limit, std::move(installing));
        if (!outcome) co_return std::unexpected(plain("The install took too long."));
        if (!*outcome) co_return std::unexpected(plain(std::move(outcome->error().message)));
        note = std::move(**outcome);
    }

    auto checking = connector->installation(context);
    const auto installation = co_await std::move(checking);
    state->set_connector_installation(slug, installation);
    auto published = publish();
    co_return InstallResult{std::move(published), std::move(note)};
}

runtime::Task<std::expected<std::uint64_t, CommandError>> ConnectorHost::test_connector(std::string slug) {
    auto connector = registry->get(slug);
    if (!connector) co_return std::unexpected(plain("Unknown connector."));

    // No host probe first: the test is about the tool list.
    auto listing = connector->list_tools();
    const auto listed = co_await std::move(listing);
    auto observing = connectors::observe_status(*connector, listed);
    const auto update = co_await std::move(observing);
    if (update && state->set_connector_status(slug, update->status, update->detail)) publish();

    if (!listed) co_return std::unexpected(plain(listed.error().message));
    co_return static_cast<std::uint64_t>(listed->size());
}

}  // namespace drevon_connector_core
