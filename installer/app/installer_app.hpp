#pragma once
// The installer's application: one undecorated 520 x 540 window showing the
// envelope, its own window buttons, the menu with "Quit <name>", the close and
// quit rules, the alert, the fade and the exit.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "identity.hpp"

namespace zelvo_installer {

struct InstallerAppConfig {
    std::string application_id;
    InstallerIdentity identity;
    // The bundle's resources (payload and logo); none when the bundle has none.
    std::optional<std::filesystem::path> resources;
    // Where the package installs and the connector is opened from: "/" in the program.
    std::filesystem::path root = "/";
    // The privileged run of the package (blocks a worker thread).
    std::function<RunOutcome(const std::filesystem::path& package)> run_privileged;
    // Told each time the alert is presented (title, message); for test programs.
    std::function<void(const std::string&, const std::string&)> on_alert_shown;
};

// Runs the application until it has faded out; the exit status (0).
int run_installer_app(int argc, char** argv, InstallerAppConfig config);

}  // namespace zelvo_installer
