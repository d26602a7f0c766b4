// The installer under test: the same application as zelvo-installer, with the
// seams the program keeps fixed taken from the command line.
//   installer-testbed --resources <folder> --root <folder> --tool <zelvo-pkg-install>
//   installer-testbed --resources <folder> --root <folder> --block <file>
// --tool runs the root tool directly (no pkexec) into the root; --block makes a
// privileged run that writes <file>.started and waits until <file> exists, then
// answers "cancelled". Each alert is printed as "alert: <title> | <message>".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "identity.hpp"
#include "installer_app.hpp"
#include "privileged_runner.hpp"

using namespace zelvo_installer;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    fs::path resources, root, tool, block;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--resources") resources = argv[i + 1];
        else if (option == "--root") root = argv[i + 1];
        else if (option == "--tool") tool = argv[i + 1];
        else if (option == "--block") block = argv[i + 1];
    }
    if (resources.empty() || root.empty() || (tool.empty() == block.empty())) {
        std::fprintf(stderr, "usage: installer-testbed --resources DIR --root DIR (--tool FILE | --block FILE)\n");
        return 2;
    }
    InstallerAppConfig config;
    config.application_id = "com.zelvocad.installer.testbed";
    config.identity = read_identity(resources / "Info.json");
    config.resources = resources;
    config.root = root;
    if (!tool.empty()) {
        config.run_privileged = [tool, root](const fs::path& package) {
            return run_program(root_tool_arguments(tool, package, root));
        };
    } else {
        config.run_privileged = [block](const fs::path&) {
            std::ofstream(block.string() + ".started") << "started";
            while (!fs::exists(block)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return RunOutcome{RunOutcome::Kind::exited, 126, {}};
        };
    }
    config.on_alert_shown = [](const std::string& title, const std::string& message) {
        std::printf("alert: %s | %s\n", title.c_str(), message.c_str());
        std::fflush(stdout);
    };
    char* gtk_argv[] = {argv[0], nullptr};
    return run_installer_app(1, gtk_argv, std::move(config));
}
