// zelvo-installer: installs the connector package it carries with administrator
// rights, then opens the connector. Everything it needs comes from its bundle.
#include "bundle.hpp"
#include "identity.hpp"
#include "installer_app.hpp"
#include "privileged_runner.hpp"

using namespace zelvo_installer;

int main(int argc, char** argv) {
    InstallerAppConfig config;
    config.application_id = ZELVO_INSTALLER_IDENTIFIER;
    config.identity = bundle_identity();
    config.resources = bundle_resources();
    config.root = "/";
    const auto tool = program_folder().value_or("/nonexistent") / ROOT_TOOL;
    config.run_privileged = [tool](const std::filesystem::path& package) {
        return run_with_pkexec(PKEXEC, tool, package);
    };
    return run_installer_app(argc > 0 ? 1 : 0, argv, std::move(config));
}
