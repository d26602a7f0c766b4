#pragma once
// The updater's shell state and its operations: the store behind the window's
// update panel and the tray's update item, the check (optionally prompting),
// the install with its progress, and the periodic update loop. Whatever the
// shell does for them (events, tray, window, dialog, restart) comes through
// `UpdateShell`, so this code holds no GUI.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "updater.hpp"

namespace drevon_connector_lib::updates {

// What the updater needs of the application shell.
class UpdateShell {
public:
    virtual ~UpdateShell() = default;
    // Sends an event to every listener of the window.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Rebuilds the tray menu (it reads `snapshot`).
    virtual void rebuild_tray() = 0;
    virtual void show_main_window() = 0;
    // Shows the update question and answers whether the user chose to install;
    // the dialog runs on the main thread, never blocking the caller's thread.
    virtual Task<bool> ask_to_install(const std::string& offered, const std::string& running) = 0;
    // Asks the shell to quit through its exit path (engine shutdown) and start
    // `program`; the install does not continue after this.
    virtual void request_restart(const std::filesystem::path& program) = 0;
    // Builds the updater from the built-in endpoint and key.
    virtual std::expected<Updater, std::string> make_updater() = 0;
};

inline constexpr const char* CHECK_FAILED_TEXT = "Couldn't check for updates. Please try again.";
inline constexpr const char* INSTALL_FAILED_TEXT = "Couldn't install the update. Please try again.";

struct UpdateTiming {
    std::chrono::milliseconds first_check{30'000};
    std::chrono::milliseconds between_checks{43'200'000};
};

class UpdateStore {
public:
    UpdateStore(UpdateShell& shell, std::string current_version)
        : shell_(shell), current_version_(std::move(current_version)) {}
    UpdateStore(const UpdateStore&) = delete;
    UpdateStore& operator=(const UpdateStore&) = delete;

    // {"currentVersion","error","latestVersion","progress","status"} in that order.
    nlohmann::ordered_json snapshot() const;
    // The status word ("idle" before the first check).
    std::string status() const;

    void set_status(const std::string& status, std::optional<std::string> error);

    // A check; returns at once when another check or install runs.
    Task<void> check(bool prompt);
    // The install of `update`; the caller holds the gate.
    Task<void> install(Update update);

    // The window's commands.
    Task<nlohmann::ordered_json> check_command();
    Task<nlohmann::ordered_json> install_command();

    // 30 s, a prompted check, then 12 h after the end of each check; for ever.
    Task<void> run_loop(UpdateTiming timing = {});

    drevon_connector_core::runtime::TrySemaphore& gate() { return gate_; }

private:
    Task<void> check_holding_gate(bool prompt);
    void record_progress(std::optional<std::uint64_t> percent);

    UpdateShell& shell_;
    const std::string current_version_;
    mutable std::mutex mutex_;
    std::string status_;
    std::optional<std::string> error_;
    std::optional<std::uint64_t> progress_;
    std::optional<Update> pending_;
    drevon_connector_core::runtime::TrySemaphore gate_;
};

// The download progress rule: whole percent of `received` out of `total`
// (capped at 100; the product saturates), none without a positive total.
std::optional<std::uint64_t> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total);

}  // namespace drevon_connector_lib::updates
