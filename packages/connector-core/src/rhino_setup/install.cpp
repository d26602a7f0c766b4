/*
 * Installs the bundled plug-in with Rhino's package tool and then registers the plug-in file in
 * Rhino's startup settings. An installation runs under an in-process lock and a lock file, locates
 * the tool and the package, runs the tool, and ends with the registration. Because Rhino writes
 * its settings while quitting, the record is written at once only when Rhino is closed; otherwise
 * a detached task polls until it has quit. The connector entry point first reads the setup state,
 * skips a current plug-in, and turns the outcome into a hint for the user. Blocking work is handed
 * to blocking threads so that the executor stays free.
 */
#include "rhino_setup/install.hpp"

#include "rhino_setup/settings.hpp"
#include "rhino_setup/state.hpp"
#include "rhino_setup/yak.hpp"
#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "util/log.hpp"

namespace drevon_connector_core::rhino_setup {

namespace fs = std::filesystem;
using connectors::ConnectorError;

namespace {

// Used both when the write was put off and when a current plug-in is still unregistered while
// Rhino runs.
constexpr std::string_view FINISH_AFTER_QUIT = "Quit and reopen Rhino to finish setup.";
constexpr std::string_view RESTART_TO_LOAD = "Restart Rhino to load the plug-in.";
constexpr std::string_view OPEN_ONCE = "Open Rhino once, then quit it, to finish setup.";

// Makes the owned string that the callers' error type needs.
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Parameters are taken by value because the task is detached: its frame must own them long after
// the caller has returned.
runtime::Task<void> wait_for_rhino_to_quit(fs::path plugin_file, SetupChanged on_changed, RhinoSetupConfig config) {
    const auto start = runtime::Clock::now();
    for (;;) {
        auto checking = rhino_running(config);
        if (!co_await std::move(checking)) break;
        // Tested only after a check that found Rhino running, so a quit noticed past the limit
        // still leads to the write. With the default 12 hours and a 2-second pause, the wait ends
        // at the first such check after more than 12 hours.
        if (runtime::Clock::now() - start > config.quit_give_up) {
            log::warn(LOG_TARGET, "[rhino] gave up waiting for Rhino to quit");
            co_return;
        }
        co_await runtime::sleep_for(config.quit_poll);
    }
    // Rhino writes its own settings while it quits; let it finish first.
    co_await runtime::sleep_for(config.quit_poll);
    // The closure holds copies, so the blocking thread does not depend on this coroutine's frame.
    auto writing = runtime::spawn_blocking([plugin_file, config] { return write_startup_record(plugin_file, config); });
    auto written = co_await std::move(writing);
    if (!written) {
        log::warn(LOG_TARGET, "[rhino] startup record after Rhino quit: {}", written.error());
        co_return;
    }
    log::info(LOG_TARGET, "[rhino] startup record {}", *written ? "written after Rhino quit" : "already present");
    // Called also when the record was already present, but not after a failed write or a wait that
    // was given up. The callback may be empty.
    if (on_changed) on_changed();
}

// After the package tool installed: finds the plug-in file it put in place and
// registers it now, or once Rhino has quit.
runtime::Task<StartupRegistration> register_installed(fs::path yak, std::optional<std::string> version,
                                                     SetupChanged on_changed, RhinoSetupConfig config) {
    // The package is already in place here, so a failed listing is no error of the installation:
    // the parser then gets empty text, and a file that is not found ends as unavailable.
    auto listing = run_yak(yak, {"list"}, std::nullopt, config.yak_list_limit);
    auto listed = co_await std::move(listing);
    const std::string output = listed ? std::move(*listed) : std::string();
    auto finding = runtime::spawn_blocking([output, version]() -> std::optional<fs::path> {
        const auto package_dir = parse_package_dir(output);
        if (!package_dir) return std::nullopt;
        return installed_rhp_path(*package_dir, version);
    });
    const auto plugin_file = co_await std::move(finding);
    if (!plugin_file) {
        log::warn(LOG_TARGET, "[rhino] installed plug-in not found under Rhino's package directory");
        co_return StartupRegistration::unavailable;
    }

    // Asked anew after the installation, since Rhino may have been opened or closed while the
    // package tool ran.
    auto checking = rhino_running(config);
    if (co_await std::move(checking)) {
        // The wait runs on the caller's executor as a task of its own, so this coroutine answers
        // after_quit without waiting for the quit.
        auto executor = co_await runtime::current_executor();
        ensure_startup_record(executor, *plugin_file, std::move(on_changed), config);
        co_return StartupRegistration::after_quit;
    }
    auto writing = runtime::spawn_blocking([file = *plugin_file, config] { return write_startup_record(file, config); });
    auto written = co_await std::move(writing);
    // A record that was already present counts as registered too. The callback is not used on this
    // path; the caller learns the result from the return value.
    if (written) co_return StartupRegistration::registered;
    log::warn(LOG_TARGET, "[rhino] startup record: {}", written.error());
    co_return StartupRegistration::unavailable;
}

}  // namespace

std::string_view startup_registration_name(StartupRegistration startup) {
    switch (startup) {
        case StartupRegistration::registered: return "registered";
        case StartupRegistration::after_quit: return "after_quit";
        case StartupRegistration::unavailable: return "unavailable";
    }
    // Reached only by a value outside the enumeration; the switch names each enumerator.
    return "unavailable";
}

// The ordered object keeps "version" before "startup". An unknown version is left out, not written
// as null.
nlohmann::ordered_json to_json(const RhinoInstallOutcome& outcome) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (outcome.version) out["version"] = *outcome.version;
    out["startup"] = startup_registration_name(outcome.startup);
    return out;
}

// One lock for the whole process, created on the first call; the language makes that creation
// thread-safe.
runtime::AsyncMutex& install_lock() {
    static runtime::AsyncMutex lock;
    return lock;
}

runtime::Task<std::expected<RhinoInstallOutcome, std::string>> install_rhino_plugin(fs::path resource_dir,
                                                                                   SetupChanged on_changed,
                                                                                   RhinoSetupConfig config) {
    // Declared in this order so that the lock file is closed before the in-process lock is let go of.
    auto waiting = install_lock().lock();
    // Held, like the lock file below, until this coroutine ends, so both cover the package tool
    // and the registration. They do not cover a deferred write, which runs later in its own task.
    runtime::AsyncLockGuard in_process = co_await std::move(waiting);
    auto locking = runtime::spawn_blocking([config] { return setup_lock(INSTALL_LOCK_FILE, config); });
    auto lock_file = co_await std::move(locking);
    if (!lock_file) co_return std::unexpected(std::move(lock_file.error()));

    // Bundles both lookups so that one trip to a blocking thread is enough.
    struct Located {
        std::optional<fs::path> yak;
        std::optional<fs::path> package;
    };
    auto locating = runtime::spawn_blocking([config, resource_dir] {
        return Located{yak_path(config), bundled_package(resource_dir)};
    });
    const Located located = co_await std::move(locating);
    // A missing Rhino is reported before a missing package. Both checks, and the one on the
    // invocation, come before the package tool is started.
    if (!located.yak) co_return failure(RHINO_MISSING);
    if (!located.package) co_return failure(NO_PLUGIN_IN_BUILD);
    auto invocation = install_invocation(*located.package);
    if (!invocation) co_return failure(NO_PLUGIN_IN_BUILD);

    auto installing =
        run_yak(*located.yak, {"install", invocation->second}, invocation->first, config.yak_install_limit);
    auto installed = co_await std::move(installing);
    if (!installed) co_return failure("Couldn't install the plug-in. Quit Rhino and try again.");

    RhinoInstallOutcome outcome;
    // Read from the name of the bundled package, and may be none. It is reported to the caller and
    // also helps to find the installed plug-in file.
    outcome.version = version_from_filename(*located.package);
    log::info(LOG_TARGET, "[rhino] installed {}", located.package->string());

    auto registering = register_installed(*located.yak, outcome.version, std::move(on_changed), config);
    // From here on the result is a success: trouble with the registration shows only in the
    // startup value and the log.
    outcome.startup = co_await std::move(registering);
    co_return outcome;
}

// Returns at once and hands back no handle. Each call starts its own wait, whose result shows only
// in the log and through the callback.
void ensure_startup_record(runtime::Executor executor, fs::path plugin_file, SetupChanged on_changed,
                           RhinoSetupConfig config) {
    runtime::spawn_detached(std::move(executor),
                            wait_for_rhino_to_quit(std::move(plugin_file), std::move(on_changed), std::move(config)));
}

// An empty success means there is nothing to tell the user, a string is a hint about a remaining
// step, and an error means that Rhino is missing or the installation failed.
runtime::Task<connectors::Result<std::optional<std::string>>> connector_install(connectors::InstallContext context,
                                                                               RhinoSetupConfig config) {
    auto reading = get_rhino_setup(context.resource_dir, config);
    const RhinoSetup setup = co_await std::move(reading);
    if (!setup.rhino_installed) {
        co_return std::unexpected(ConnectorError::make(connectors::codes::GENERIC_FAILURE, std::string(RHINO_MISSING)));
    }
    // A current plug-in returns here without taking the locks or running the package tool.
    if (setup.plugin_installed && is_current(setup.plugin_version, setup.bundled_version)) {
        if (!setup.startup_registered && setup.rhino_running) co_return std::string(FINISH_AFTER_QUIT);
        co_return std::nullopt;
    }

    // Keeps its own copy of the refresh pointer, because the deferred task may call it hours after
    // this function has returned. Both the pointer and the function behind it may be empty.
    SetupChanged refresh_state = [refresh = context.refresh] {
        if (refresh && *refresh) (*refresh)();
    };
    auto installing = install_rhino_plugin(context.resource_dir, std::move(refresh_state), config);
    auto installed = co_await std::move(installing);
    if (!installed) {
        co_return std::unexpected(ConnectorError::make(connectors::codes::GENERIC_FAILURE, std::move(installed.error())));
    }
    // Example: Rhino was open in the first reading and is still open after the package tool, so
    // the startup value is after_quit and the user is asked to quit and reopen it. Had it been
    // closed in between and the record written, the hint would be to restart it.
    switch (installed->startup) {
        // The state read before the package tool ran: a registration happens only with Rhino closed at that moment.
        case StartupRegistration::registered:
            if (setup.rhino_running) co_return std::string(RESTART_TO_LOAD);
            co_return std::nullopt;
        case StartupRegistration::after_quit: co_return std::string(FINISH_AFTER_QUIT);
        case StartupRegistration::unavailable: co_return std::string(OPEN_ONCE);
    }
    co_return std::nullopt;
}

}  // namespace drevon_connector_core::rhino_setup
