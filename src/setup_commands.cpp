#include "setup_commands.hpp"

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "fusion_setup/fusion_setup.hpp"
#include "util/log.hpp"

namespace drevon_connector_lib::setup_commands {

Task<bridge::Reply> get_fusion_setup(std::optional<std::filesystem::path> resource_dir) {
    namespace fusion = drevon_connector_core::fusion_setup;
    // Without a resource folder the status reports no bundled add-in.
    fusion::FusionSetupConfig config;
    auto reading = fusion::get_fusion_setup(resource_dir.value_or(std::filesystem::path()), std::move(config));
    auto setup = co_await std::move(reading);
    co_return setup.to_json_text();
}

Task<bridge::Reply> install_fusion_plugin(std::optional<std::filesystem::path>) {
    co_return std::unexpected(std::string("This build doesn't include the Fusion plug-in."));
}

Task<void> fusion_automatic_setup_tick(std::filesystem::path resource_dir) {
    namespace fusion = drevon_connector_core::fusion_setup;
    // Only a build that carries the add-in (a payload with its manifest) installs it.
    if (!fusion::version(fusion::payload(resource_dir))) co_return;
    fusion::FusionSetupConfig config;
    auto running = fusion::run(resource_dir, {}, std::move(config));
    auto outcome = co_await std::move(running);
    if (!outcome)
        drevon_connector_core::log::debug(LOG_TARGET, "[fusion] automatic setup deferred: {}", outcome.error());
}

}  // namespace drevon_connector_lib::setup_commands
