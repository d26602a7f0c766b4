#pragma once
// The installer's one model: what the window shows and acts on, and the one
// real job of the program, the privileged install of the connector package
// after making sure neither Fusion nor the connector runs.
//
// Everything here runs on the main thread except the privileged run, which a
// worker thread carries out and whose outcome is posted back to the main thread.
// Observers hear of every write to a property BEFORE the new value is stored
// (also when the value does not change), so a view re-reads in a deferred step.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "identity.hpp"
#include "running_apps.hpp"

namespace zelvo_installer {

// The platform pieces install() uses, each replaceable so the checks, the
// outcome mapping and the write order can be driven without a system.
struct InstallationSeams {
    InstallerIdentity identity;
    // One snapshot of the running applications per install() call.
    std::function<std::vector<RunningApp>()> running_apps;
    // The package resource, or none when the bundle lacks it.
    std::function<std::optional<std::filesystem::path>()> locate_package;
    // The privileged run of the package; blocks its (worker) thread until done.
    std::function<RunOutcome(const std::filesystem::path& package)> run_privileged;
    // Runs a function on the main thread later.
    std::function<void(std::function<void()>)> post_to_main;
    // Starts `job` on a worker thread; false when no thread could be started.
    // Empty: a detached std::thread.
    std::function<bool(std::function<void()>)> start_worker;
    // The error log (syslog and standard error in the program).
    std::function<void(const std::string&)> log_error;
};

class Installation {
public:
    enum class Property { busy, complete, closing, message };
    using Observer = std::function<void(Property)>;

    explicit Installation(InstallationSeams seams);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    bool busy() const { return busy_; }
    bool complete() const { return complete_; }
    bool closing() const { return closing_; }
    const std::optional<std::string>& message() const { return message_; }

    void set_closing(bool value);
    void set_message(std::optional<std::string> value);

    // Refuses at once (by a message, or silently while busy or complete) or
    // starts the privileged run and returns; its outcome arrives later as
    // writes of busy, complete and message, in that order.
    void install();

    int add_observer(Observer observer);
    void remove_observer(int id);

    const InstallerIdentity& identity() const { return seams_.identity; }

private:
    void announce(Property property);
    void set_busy(bool value);
    void set_complete(bool value);
    void finish(bool success, bool cancelled);

    InstallationSeams seams_;
    bool busy_ = false;
    bool complete_ = false;
    bool closing_ = false;
    std::optional<std::string> message_;
    std::map<int, Observer> observers_;
    int next_observer_ = 1;
    // Cleared by the destructor (main thread) so a completion posted for a
    // model that is gone does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelvo_installer
