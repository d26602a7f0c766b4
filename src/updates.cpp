/*
 * Guards the update state with one mutex and hands out copies, so callers never read a field while
 * set_status changes it.
 */
#include "updates.hpp"

namespace drevon_connector_lib::updates {

// Unset optionals become JSON null, so all five keys are present.
nlohmann::json UpdateStore::snapshot() const {
    std::lock_guard lock(mutex_);
    nlohmann::json state = nlohmann::json::object();
    state["currentVersion"] = current_version_;
    state["error"] = error_ ? nlohmann::json(*error_) : nlohmann::json(nullptr);
    state["latestVersion"] = latest_version_ ? nlohmann::json(*latest_version_) : nlohmann::json(nullptr);
    state["progress"] = progress_ ? nlohmann::json(*progress_) : nlohmann::json(nullptr);
    state["status"] = status_.empty() ? "idle" : status_;
    return state;
}

std::string UpdateStore::status() const {
    std::lock_guard lock(mutex_);
    return status_.empty() ? "idle" : status_;
}

void UpdateStore::set_status(std::string status, std::optional<std::string> error) {
    // Copied under the lock but called after its release: the mutex is not recursive, so a
    // callback reading snapshot() would otherwise deadlock.
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
        // Omitting the error clears the previous one.
        error_ = std::move(error);
        callback = on_change_;
    }
    if (callback) callback();
}

std::optional<PendingUpdate> UpdateStore::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

// Replaces the earlier callback without calling the new one.
void UpdateStore::on_change(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(callback);
}

}  // namespace drevon_connector_lib::updates
