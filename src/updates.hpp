#pragma once
// The self-updater's shell state and the update state document the window and
// the tray show. Checking and installing arrive with the updater itself; until
// then the status stays where it starts ("idle").
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/async_mutex.hpp"

namespace drevon_connector_lib::updates {

struct PendingUpdate {
    std::string version;
};

class UpdateStore {
public:
    explicit UpdateStore(std::string current_version) : current_version_(std::move(current_version)) {}

    // {"currentVersion", "error", "latestVersion", "progress", "status"}.
    nlohmann::json snapshot() const;
    std::string status() const;
    // Sets the status and tells `on_change` (the window's event and the tray rebuild).
    void set_status(std::string status, std::optional<std::string> error = std::nullopt);
    std::optional<PendingUpdate> pending() const;
    void on_change(std::function<void()> callback);

    // One check or install at a time.
    drevon_connector_core::runtime::TrySemaphore gate;

private:
    mutable std::mutex mutex_;
    const std::string current_version_;
    std::string status_;  // empty until the first check: read as "idle"
    std::optional<std::string> latest_version_;
    std::optional<std::string> error_;
    std::optional<int> progress_;
    std::optional<PendingUpdate> pending_;
    std::function<void()> on_change_;
};

}  // namespace drevon_connector_lib::updates
