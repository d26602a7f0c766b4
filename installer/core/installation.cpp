/*
 * Runs the install as a small state machine whose state changes on the main thread. install()
 * makes its checks, raises busy, clears the old message and gives a worker the blocking run. The
 * worker classifies the outcome and posts finish(), which writes the result. After a failure or a
 * cancellation install() can be called again; after a success complete_ blocks it.
 */
#include "installation.hpp"

#include <system_error>
#include <thread>

#include "texts.hpp"

namespace zelvo_installer {

namespace {

bool start_detached_thread(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

Installation::Installation(InstallationSeams seams) : seams_(std::move(seams)) {
    if (!seams_.start_worker) seams_.start_worker = start_detached_thread;
    if (!seams_.log_error) seams_.log_error = [](const std::string&) {};
}

Installation::~Installation() {
    *alive_ = false;
}

void Installation::announce(Property property) {
    // A copy, so an observer may add or remove observers while being told.
    const auto observers = observers_;
    // Because the loop walks the copy, an observer removed during this round still gets this call.
    for (const auto& [id, observer] : observers) observer(property);
}

void Installation::set_busy(bool value) {
    announce(Property::busy);
    busy_ = value;
}

void Installation::set_complete(bool value) {
    announce(Property::complete);
    complete_ = value;
}

void Installation::set_closing(bool value) {
    announce(Property::closing);
    closing_ = value;
}

void Installation::set_message(std::optional<std::string> value) {
    announce(Property::message);
    message_ = std::move(value);
}

int Installation::add_observer(Observer observer) {
    const int id = next_observer_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void Installation::remove_observer(int id) {
    observers_.erase(id);
}

void Installation::install() {
    if (busy_ || complete_) return;

    const auto snapshot = seams_.running_apps ? seams_.running_apps() : std::vector<RunningApp>{};
    if (auto refusal = running_refusal(snapshot, seams_.identity)) {
        set_message(std::move(refusal));
        return;
    }
    const auto package = seams_.locate_package ? seams_.locate_package() : std::nullopt;
    if (!package) {
        set_message(texts::incomplete_installer());
        return;
    }

    // Raised before the worker starts, so a further install() returns at its first check until
    // finish() lowers it.
    set_busy(true);
    set_message(std::nullopt);

    // The worker touches nothing of the model: it carries copies of the seams it
    // needs and posts the outcome, which checks that the model still exists.
    auto job = [run = seams_.run_privileged, log = seams_.log_error, post = seams_.post_to_main, alive = alive_,
                self = this, package = *package] {
        // A missing runner becomes an ordinary spawn_failed outcome, so it takes the same path
        // through classify() and finish().
        const RunOutcome outcome = run ? run(package) : RunOutcome{RunOutcome::Kind::spawn_failed, 0, "no runner"};
        const InstallResult result = classify(outcome);
        if (result == InstallResult::failure) log("Installation failed: " + describe(outcome));
        post([alive, self, result] {
            // Two flags carry the result: success gives (true, false), cancelled (false, true) and
            // anything else (false, false), which finish() reports as a failed install.
            if (*alive) self->finish(result == InstallResult::success, result == InstallResult::cancelled);
        });
    };
    if (!seams_.start_worker(std::move(job))) {
        seams_.log_error("Installation failed: no worker thread could be started for the install command");
        auto alive = alive_;
        // Posted rather than called directly, so this failure reaches finish() the same way as a
        // worker's outcome, and busy is lowered again.
        seams_.post_to_main([alive, self = this] {
            if (*alive) self->finish(false, false);
        });
    }
}

void Installation::finish(bool success, bool cancelled) {
    set_busy(false);
    set_complete(success);
    if (success) return;
    set_message(cancelled ? texts::install_cancelled() : texts::install_failed(seams_.identity.connector_name));
}

}  // namespace zelvo_installer
