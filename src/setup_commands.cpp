/*
 * Reads the status of the Fusion add-in, installs or updates it on request, and runs the same
 * install from a periodic tick. Both commands reply with the status as JSON text. The install
 * command takes a status first, asks about the outdated copies it lists, hands the agreed paths to
 * the run and then takes a second status for the reply. The tick asks nobody, so it hands over an
 * empty list of confirmed paths.
 */
#include "setup_commands.hpp"

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "runtime/blocking.hpp"
#include "util/log.hpp"

namespace drevon_connector_lib::setup_commands {

namespace fusion = drevon_connector_core::fusion_setup;

Task<bridge::Reply> get_fusion_setup(FusionServices services) {
    // Without a resource folder the status reports no bundled add-in.
    auto reading = fusion::get_fusion_setup(services.resource_dir.value_or(std::filesystem::path()),
                                            std::move(services.fusion));
    const auto setup = co_await std::move(reading);
    co_return setup.to_json_text();
}

std::string confirm_message(const fusion::FusionSetup& setup, const std::optional<std::filesystem::path>& replaced_dir) {
    // The line break goes before each entry but the first, so two copies give "Version 1.0 in /a",
    // a break, "Version 1.1 in /b" and no blank line at the end.
    std::string lines;
    for (const auto& copy : setup.outdated) {
        if (!lines.empty()) lines += '\n';
        lines += "Version " + copy.version + " in " + copy.path.string();
    }
    const std::string kept_in = replaced_dir ? " Replaced copies are kept in " + replaced_dir->string() + "." : "";
    return "Version " + setup.bundled_version.value_or("") + " of the Fusion plug-in replaces:\n\n" + lines +
           "\n\nNothing else in Fusion's folders changes." + kept_in + " If Fusion is open, restart it afterwards.";
}

Task<bool> confirm_update(const FusionServices& services, const fusion::FusionSetup& setup) {
    dialogs::Question question{"Update the Fusion plug-in", confirm_message(setup, fusion::replaced_copies_dir()),
                               "Update", "Cancel"};
    auto asking = services.ask(std::move(question));
    co_return co_await std::move(asking);
}

Task<bridge::Reply> install_fusion_plugin(FusionServices services) {
    if (!services.resource_dir) co_return std::unexpected(std::string(NO_FUSION_PLUGIN_IN_BUILD));
    const auto resource_dir = *services.resource_dir;
    auto reading = fusion::get_fusion_setup(resource_dir, services.fusion);
    const auto before = co_await std::move(reading);

    std::vector<std::filesystem::path> confirmed;
    if (!before.outdated.empty()) {
        // confirm_update takes references; both objects live in this coroutine's frame, which
        // stays alive across the await.
        auto confirming = confirm_update(services, before);
        const bool agreed = co_await std::move(confirming);
        // A refusal is a normal reply and not an error; nothing has been run yet.
        if (!agreed) co_return before.to_json_text();
        // Only paths named in the question are handed over, so a copy that becomes outdated while
        // the dialog is open is not among them.
        for (const auto& copy : before.outdated) confirmed.push_back(copy.path);
    }
    auto running = fusion::run(resource_dir, std::move(confirmed), services.fusion);
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    // `before` describes the disk as it was ahead of the run, so the reply needs a new reading.
    auto rereading = fusion::get_fusion_setup(resource_dir, services.fusion);
    const auto after = co_await std::move(rereading);
    co_return after.to_json_text();
}

Task<void> fusion_automatic_setup_tick(std::filesystem::path resource_dir, fusion::FusionSetupConfig config) {
    // Only a build that carries the add-in (a payload with its manifest)
    // installs it; reading the manifest touches the disk, so it runs on the pool.
    auto reading = drevon_connector_core::runtime::spawn_blocking(
        [payload = fusion::payload(resource_dir)] { return fusion::version(payload); });
    const auto payload_version = co_await std::move(reading);
    if (!payload_version) co_return;
    auto running = fusion::run(resource_dir, {}, std::move(config));
    const auto outcome = co_await std::move(running);
    // A failure is only logged; the loop that calls this tick goes on and tries again at its next
    // period.
    if (!outcome)
        drevon_connector_core::log::debug(LOG_TARGET, "[fusion] automatic setup deferred: {}", outcome.error());
}

}  // namespace drevon_connector_lib::setup_commands
