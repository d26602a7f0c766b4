/*
 * Keeps the update state behind one mutex and tells the shell after a change, always with the
 * mutex released. A check or install first takes the gate's single permit and holds it to the end,
 * so a prompted check that leads to an install does both under one permit. The install reports
 * through set_status and record_progress and finishes by asking the shell to restart.
 */
#include "store.hpp"

#include <limits>

#include "runtime/timeout.hpp"
#include "util/log.hpp"

namespace drevon_connector_lib::updates {
namespace log = drevon_connector_core::log;
namespace runtime = drevon_connector_core::runtime;

namespace {
constexpr std::string_view LOG_TARGET = "drevon_connector_lib::updates";
}

std::optional<std::uint64_t> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Pinning to the maximum keeps the product from wrapping round to a small percentage. With 50
    // of 200 bytes this is 5000, and the result is 25.
    const std::uint64_t scaled = received > max / 100 ? max : received * 100;
    return std::min<std::uint64_t>(scaled / *total, 100);
}

nlohmann::ordered_json UpdateStore::snapshot() const {
    // One lock covers all fields, so a reader cannot see the status of one change with the error
    // of another.
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json state;
    state["currentVersion"] = current_version_;
    state["error"] = error_ ? nlohmann::ordered_json(*error_) : nlohmann::ordered_json(nullptr);
    state["latestVersion"] = pending_ ? nlohmann::ordered_json(pending_->version) : nlohmann::ordered_json(nullptr);
    state["progress"] = progress_ ? nlohmann::ordered_json(*progress_) : nlohmann::ordered_json(nullptr);
    state["status"] = status_.empty() ? std::string("idle") : status_;
    return state;
}

std::string UpdateStore::status() const {
    std::lock_guard lock(mutex_);
    return status_.empty() ? std::string("idle") : status_;
}

void UpdateStore::set_status(const std::string& status, std::optional<std::string> error) {
    {
        // The lock ends with this block because snapshot takes the same non-recursive mutex below.
        // Every status change also clears the percentage of the step before.
        std::lock_guard lock(mutex_);
        status_ = status;
        error_ = std::move(error);
        progress_.reset();
    }
    shell_.emit("connector-update-changed", snapshot());
    shell_.rebuild_tray();
}

void UpdateStore::record_progress(std::optional<std::uint64_t> percent) {
    {
        std::lock_guard lock(mutex_);
        // Many chunks fall within the same whole percent, and without a total the value stays
        // empty; neither sends an event.
        if (progress_ == percent) return;
        progress_ = percent;
    }
    // Progress alone never rebuilds the tray.
    shell_.emit("connector-update-changed", snapshot());
}

Task<void> UpdateStore::check(bool prompt) {
    // The permit lives in this coroutine's frame, so it is held through the question to the user
    // and any install that follows.
    auto permit = gate_.try_acquire();
    if (!permit) co_return;
    co_await check_holding_gate(prompt);
}

Task<void> UpdateStore::check_holding_gate(bool prompt) {
    set_status("checking", std::nullopt);
    auto updater = shell_.make_updater();
    std::expected<std::optional<Update>, std::string> found = std::unexpected(std::string());
    if (updater)
        found = co_await updater->check();
    else
        found = std::unexpected(updater.error());
    if (!found) {
        log::warn(LOG_TARGET, "[update] check failed: {}", found.error());
        {
            std::lock_guard lock(mutex_);
            // Dropping the earlier offer makes latestVersion null and leaves install_command
            // nothing to install.
            pending_.reset();
        }
        set_status("error", CHECK_FAILED_TEXT);
        co_return;
    }
    {
        std::lock_guard lock(mutex_);
        // Stored before the status changes, so the event saying "available" already carries the
        // version.
        pending_ = *found;
    }
    set_status(*found ? "available" : "current", std::nullopt);
    if (!prompt || !*found) co_return;

    const Update update = **found;
    shell_.show_main_window();
    shell_.emit("show-device-updates", nullptr);
    const bool accepted = co_await shell_.ask_to_install(update.version, update.current_version);
    // Calls install directly: going through install_command would find the gate taken and do
    // nothing.
    if (accepted) co_await install(update);
}

Task<void> UpdateStore::install(Update update) {
    set_status("downloading", std::nullopt);
    auto updater = shell_.make_updater();
    if (!updater) {
        log::warn(LOG_TARGET, "[update] installation failed: {}", updater.error());
        set_status("available", INSTALL_FAILED_TEXT);
        co_return;
    }
    std::uint64_t received = 0;
    // Capturing received by reference holds because this frame stays alive while the download is
    // awaited.
    ChunkObserver on_chunk = [this, &received](std::size_t length, std::optional<std::uint64_t> total) {
        received += length;
        record_progress(progress_percent(received, total));
    };
    std::function<void()> on_downloaded = [this] { set_status("installing", std::nullopt); };
    auto installed = co_await updater->download_and_install(update, on_chunk, on_downloaded);
    if (!installed) {
        log::warn(LOG_TARGET, "[update] installation failed: {}", installed.error());
        // Back to "available" with pending_ untouched, so the user can try the same update again.
        set_status("available", INSTALL_FAILED_TEXT);
        co_return;
    }
    log::info(LOG_TARGET, "[update] installed version {}; restarting", update.version);
    shell_.request_restart(*installed);
}

Task<nlohmann::ordered_json> UpdateStore::check_command() {
    co_await check(false);
    co_return snapshot();
}

Task<nlohmann::ordered_json> UpdateStore::install_command() {
    auto permit = gate_.try_acquire();
    if (!permit) co_return snapshot();
    std::optional<Update> pending;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the mutex is not held across the co_await.
        pending = pending_;
    }
    if (!pending) co_return snapshot();
    co_await install(std::move(*pending));
    co_return snapshot();
}

Task<void> UpdateStore::run_loop(UpdateTiming timing) {
    co_await runtime::sleep_for(timing.first_check);
    for (;;) {
        co_await check(true);
        co_await runtime::sleep_for(timing.between_checks);
    }
}

}  // namespace drevon_connector_lib::updates
