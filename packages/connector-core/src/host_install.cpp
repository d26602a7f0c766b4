// The automatic install pass: for every built-in connector whose application
// is on this computer, record whether its plug-in is in place and install a
// missing one, once per program run. Installs are serialised by the host's
// install lock; the attempt set keeps overlapping passes from installing the
// same plug-in twice.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connectors/registry.hpp"
#include "host.hpp"
#include "runtime/timeout.hpp"
#include "util/log.hpp"

namespace drevon_connector_core {

using connectors::ConnectorError;
using connectors::InstallState;
using runtime::Task;

namespace {
constexpr std::string_view TARGET = "drevon_connector_core";
}  // namespace

Task<std::optional<InstallState>> installation_within(connectors::Connector& connector,
                                                      const connectors::InstallContext& context,
                                                      runtime::Duration limit) {
    auto checking = connector.installation(context);
    auto limited = runtime::timeout(limit, std::move(checking));
    auto answer = co_await std::move(limited);
    co_return answer;
}

namespace {

// The install under its time limit; an install that overruns is abandoned and
// counts as a failure whose outcome is unknown.
Task<connectors::Result<std::optional<std::string>>> install_within(connectors::Connector& connector,
                                                                    const connectors::InstallContext& context,
                                                                    runtime::Duration limit) {
    auto installing = connector.install(context);
    auto limited = runtime::timeout(limit, std::move(installing));
    auto outcome = co_await std::move(limited);
    if (!outcome)
        co_return std::unexpected(
            ConnectorError::make(connectors::codes::OUTCOME_UNKNOWN, "The install took too long."));
    co_return std::move(*outcome);
}

}  // namespace

Task<void> ConnectorHost::check_installs() {
    auto self = shared_from_this();
    const auto context = install_context();
    const auto& limits = tuning.install_pass;
    auto snapshot = state->snapshot();
    for (const auto& row : snapshot.connectors) {
        if (row.custom || row.installed != true) continue;
        auto connector = registry->get(row.slug);
        if (!connector) continue;

        auto checking = installation_within(*connector, context, limits.installation_limit);
        auto observed = co_await std::move(checking);
        if (!observed) continue;  // no answer in time: the recorded state stays

        if (*observed == InstallState::missing) {
            bool first_attempt = false;
            {
                std::lock_guard lock(install_attempts_mutex);
                first_attempt = install_attempts.insert(row.slug).second;
            }
            if (first_attempt) {
                auto locking = install_lock.lock();
                auto guard = co_await std::move(locking);

                auto installing = install_within(*connector, context, limits.install_limit);
                auto outcome = co_await std::move(installing);
                std::optional<std::string> failure;
                if (outcome) {
                    std::string note;
                    if (*outcome) note = ": " + **outcome;
                    log::info(TARGET, "[install] {} installed{}", row.slug, note);
                } else {
                    log::warn(TARGET, "[install] {} could not install: {}", row.slug, outcome.error().message);
                    failure = outcome.error().message;
                }
                if (state->set_connector_install_failure(row.slug, std::move(failure))) publish();

                auto rechecking = installation_within(*connector, context, limits.installation_limit);
                observed = co_await std::move(rechecking);
                guard.unlock();
                if (!observed) continue;
            }
        }

        if (*observed == InstallState::installed) {
            std::lock_guard lock(install_attempts_mutex);
            install_attempts.erase(row.slug);
        }
        if (state->set_connector_installation(row.slug, *observed)) publish();
    }
}

}  // namespace drevon_connector_core
