// What the window shows about the add-in, and which Fusion processes run.
#include <algorithm>

#include "applications.hpp"
#include "fusion_setup/fusion_setup.hpp"
#include "fusion_setup/layout.hpp"
#include "fusion_setup/restart_marker.hpp"
#include "fusion_setup/texts.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::fusion_setup {

namespace fs = std::filesystem;

runtime::AsyncMutex INSTALL_LOCK;

nlohmann::ordered_json FusionSetup::to_json() const {
    nlohmann::ordered_json copies = nlohmann::ordered_json::array();
    for (const auto& copy : outdated) {
        nlohmann::ordered_json entry;
        // A path that is not valid UTF-8 is shown with replacement characters
        // instead of failing the whole status.
        entry["path"] = util::decode_utf8_lossy(copy.path.native());
        entry["version"] = copy.version;
        copies.push_back(std::move(entry));
    }
    nlohmann::ordered_json record;
    record["bundled_version"] = bundled_version ? nlohmann::ordered_json(*bundled_version) : nullptr;
    record["plugin_installed"] = plugin_installed;
    record["fusion_installed"] = fusion_installed;
    record["outdated"] = std::move(copies);
    record["restart_fusion"] = restart_fusion;
    return record;
}

std::string FusionSetup::to_json_text() const {
    return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

runtime::Task<ProcessIds> fusion_processes(platform::ProcessScanConfig scan) {
    // For "fusion" the launcher's process check looks for Fusion's two process
    // names, whatever executable path it is given.
    auto listing = applications::process_ids("fusion", "Fusion360", std::move(scan));
    auto ids = co_await std::move(listing);
    if (!ids) {
        // A list that could not be read at all may be readable on the next
        // try; one that took too long points at a deeper problem.
        bool timed_out = platform::is_timed_out(ids.error());
        co_return std::unexpected(std::string(timed_out ? texts::CHECK_FAILED : texts::CHECK_NOT_STARTED));
    }
    std::vector<std::uint32_t> running;
    for (int id : *ids) running.push_back(static_cast<std::uint32_t>(id));
    co_return running;
}

runtime::Task<ProcessIds> running_fusion(FusionSetupConfig config) {
    auto checking = config.running ? config.running() : fusion_processes(config.process_scan);
    co_return co_await std::move(checking);
}

runtime::Task<FusionSetup> get_fusion_setup(fs::path resource_dir, FusionSetupConfig config) {
    FusionSetup setup;
    // An empty resource path means this build carries no add-in (not one relative to the working folder).
    if (!resource_dir.empty()) setup.bundled_version = version(payload(resource_dir));

    auto autodesk = autodesk_dir();
    std::vector<Install> copies;
    std::vector<std::uint32_t> marker_ids;
    if (autodesk) {
        copies = installs(*autodesk);
        marker_ids = restart_processes(*autodesk);
    }

    auto checking = running_fusion(config);
    ProcessIds running = co_await std::move(checking);
    if (!running) {
        setup.restart_fusion = !marker_ids.empty();
    } else {
        setup.restart_fusion = std::any_of(marker_ids.begin(), marker_ids.end(), [&](std::uint32_t id) {
            return std::find(running->begin(), running->end(), id) != running->end();
        });
    }

    // A marker whose processes have all ended is spent. An installation of this
    // process may be rewriting it, so the clean-up is skipped while one runs.
    if (!setup.restart_fusion && !marker_ids.empty()) {
        if (auto guard = INSTALL_LOCK.try_lock()) {
            if (autodesk) remove_spent_marker(*autodesk, marker_ids);
        }
    }

    connectors::installations::InstalledApplications applications;
    auto discovering = config.discover ? config.discover() : connectors::installations::discover();
    applications = co_await std::move(discovering);
    setup.fusion_installed = applications.contains("fusion");

    if (setup.bundled_version) {
        for (const auto& copy : copies) {
            if (replaceable(copy, *setup.bundled_version)) setup.outdated.push_back({copy.path, copy.version});
        }
    }
    setup.plugin_installed = std::any_of(copies.begin(), copies.end(), [](const Install& copy) {
        return complete(copy.root);
    });
    co_return setup;
}

}  // namespace drevon_connector_core::fusion_setup
