/*
 * Puts a thin window-facing layer over the Rhino setup functions: each command resolves the
 * resource folder through the lent services, then awaits the task that does the work.
 */
#include "rhino_setup/window.hpp"

namespace drevon_connector_core::rhino_setup {

std::expected<std::filesystem::path, std::string> resource_dir(const ShellServices& shell) {
    std::optional<std::filesystem::path> folder;
    // An unset callback is treated like one that answers none, because calling an empty
    // std::function would throw.
    if (shell.resource_dir) folder = shell.resource_dir();
    if (!folder) return std::unexpected(std::string(NO_PLUGIN_IN_BUILD));
    return std::move(*folder);
}

runtime::Task<RhinoSetup> window_get_rhino_setup(ShellServices shell, RhinoSetupConfig config) {
    auto folder = resource_dir(shell);
    auto reading = get_rhino_setup(folder ? std::move(*folder) : std::filesystem::path(), std::move(config));
    co_return co_await std::move(reading);
}

runtime::Task<std::expected<RhinoInstallOutcome, std::string>> window_install_rhino_plugin(ShellServices shell,
                                                                                          RhinoSetupConfig config) {
    auto folder = resource_dir(shell);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    // Kept in a local so that the co_await expression holds no argument temporaries, which g++ 12
    // would destroy twice.
    auto installing = install_rhino_plugin(std::move(*folder), std::move(shell.notify), std::move(config));
    co_return co_await std::move(installing);
}

}  // namespace drevon_connector_core::rhino_setup
