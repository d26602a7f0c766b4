/*
 * Builds the setup state in a fixed order, because later steps depend on earlier answers. The
 * process scan comes before the settings work, since its result decides whether those settings may
 * be written. The package tool's listing then yields the version and folder that lead to the
 * plug-in file to register. No step's failure ends the walk with an error; it only leaves a field
 * at its less favourable value.
 */
#include "rhino_setup/state.hpp"

#include "platform/processes.hpp"
#include "rhino_setup/settings.hpp"
#include "rhino_setup/yak.hpp"
#include "runtime/blocking.hpp"
#include "util/log.hpp"

namespace drevon_connector_core::rhino_setup {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const RhinoSetup& setup) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["rhino_installed"] = setup.rhino_installed;
    out["plugin_installed"] = setup.plugin_installed;
    if (setup.plugin_version) out["plugin_version"] = *setup.plugin_version;
    if (setup.bundled_version) out["bundled_version"] = *setup.bundled_version;
    out["rhino_running"] = setup.rhino_running;
    out["startup_registered"] = setup.startup_registered;
    return out;
}

runtime::Task<bool> rhino_running(RhinoSetupConfig config) {
    // Read in this process rather than by starting `pgrep -x` every few seconds:
    // the same exact, case-sensitive name, of any user's process.
    platform::ProcessScanConfig scan{config.proc_root, config.process_check_limit, config.process_reuse_within};
    auto checking = platform::find_processes_named({"Rhinoceros"}, std::move(scan));
    auto found = co_await std::move(checking);
    co_return !(found && found->empty());
}

runtime::Task<RhinoSetup> get_rhino_setup(fs::path resource_dir, RhinoSetupConfig config) {
    RhinoSetup setup;
    auto finding = runtime::spawn_blocking([resource_dir] {
        std::optional<std::string> version;
        if (auto package = bundled_package(resource_dir)) version = version_from_filename(*package);
        return version;
    });
    setup.bundled_version = co_await std::move(finding);
    auto checking = rhino_running(config);
    setup.rhino_running = co_await std::move(checking);

    auto locating = runtime::spawn_blocking([config] { return yak_path(config); });
    const auto yak = co_await std::move(locating);
    // Without the package tool, `bundled_version` and `rhino_running` are still reported, but
    // `startup_registered` stays false even if the settings hold the entry, as they are not read.
    if (!yak) co_return setup;
    setup.rhino_installed = true;

    auto listing_run = run_yak(*yak, {"list"}, std::nullopt, config.yak_list_limit);
    auto listed = co_await std::move(listing_run);
    // A failed listing becomes empty text, so the registration check below still runs.
    const std::string output = listed ? std::move(*listed) : std::string();  // the failure is logged
    const Listing listing = parse_installed(output);
    setup.plugin_installed = listing.listed;
    setup.plugin_version = listing.version;

    const bool rhino_closed = !setup.rhino_running;
    auto registering = runtime::spawn_blocking([config, listing, rhino_closed, output] {
        // An entry already in force answers true even while Rhino runs or the plug-in isn't
        // listed; those conditions only guard the write.
        if (read_startup_registered(config)) return true;
        if (!listing.listed || !rhino_closed) return false;
        const auto package_dir = parse_package_dir(output);
        if (!package_dir) return false;
        const auto plugin_file = installed_rhp_path(*package_dir, listing.version);
        if (!plugin_file) return false;
        auto written = write_startup_record(*plugin_file, config);
        // Only an error counts as failure: a written value of false means the entry was already in
        // force, perhaps added since the read above, and still reports true.
        if (!written) {
            log::debug(LOG_TARGET, "[rhino] startup record not written yet: {}", written.error());
            return false;
        }
        return true;
    });
    setup.startup_registered = co_await std::move(registering);
    co_return setup;
}

}  // namespace drevon_connector_core::rhino_setup
