// The window's CAE setup actions, run on the integration's connector.
#include "host.hpp"

namespace drevon_connector_core {

runtime::Task<std::expected<nlohmann::json, CommandError>> ConnectorHost::cae_settings(
    std::string application, std::string action, std::optional<std::string> executable,
    std::optional<std::string> version) {
    auto call = cae::tool_call_for(application, action, executable, version);
    if (!call) co_return std::unexpected(std::move(call.error()));
    // Held for the whole call: a registry rebuild meanwhile does not disturb it.
    auto connector = registry->get(application);
    if (!connector)
        co_return std::unexpected(CommandError::message("This integration is available on Windows."));
    auto running = cae::run_tool_call(std::move(connector), std::move(*call), tuning.cae);
    auto answer = co_await std::move(running);
    co_return answer;
}

}  // namespace drevon_connector_core
