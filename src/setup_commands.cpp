#include "setup_commands.hpp"

#include <nlohmann/json.hpp>

namespace drevon_connector_lib::setup_commands {

namespace {
template <class Json>
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Task<bridge::Reply> get_fusion_setup(std::optional<std::filesystem::path>) {
    // No add-in payload in this build: nothing bundled, nothing found.
    nlohmann::ordered_json setup;
    setup["bundled_version"] = nullptr;
    setup["plugin_installed"] = false;
    setup["fusion_installed"] = false;
    setup["outdated"] = nlohmann::ordered_json::array();
    setup["restart_fusion"] = false;
    co_return dump(setup);
}

Task<bridge::Reply> install_fusion_plugin(std::optional<std::filesystem::path>) {
    co_return std::unexpected(std::string("This build doesn't include the Fusion plug-in."));
}

Task<void> fusion_automatic_setup_tick(std::filesystem::path) {
    // No build carries the add-in payload yet, so there is nothing to install.
    co_return;
}

}  // namespace drevon_connector_lib::setup_commands
