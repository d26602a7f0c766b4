// drevon-connector: the desktop program. "--uninstall" as the first argument ends
// it at once; any other start runs the application. Of the arguments, only
// pairing links are passed on (to this instance or to the one already running).
#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "shell.hpp"

namespace {

bool is_link(const char* argument) {
    const std::string prefix = std::string(drevon_connector_lib::DEEP_LINK_SCHEME) + ":";
    return std::strlen(argument) > prefix.size() && strncasecmp(argument, prefix.c_str(), prefix.size()) == 0;
}

struct ContextBuild {
    std::optional<drevon_connector_lib::AppContext> context;
    std::string error;
};

// The context is built on a thread of its own with an 8 MiB stack.
std::optional<ContextBuild> build_context() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    ContextBuild build;
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* build = static_cast<ContextBuild*>(data);
            auto context = drevon_connector_lib::run::inner(drevon_connector_lib::assets::embedded_assets());
            if (context) build->context = std::move(*context);
            else build->error = context.error();
            return nullptr;
        },
        &build);
    pthread_attr_destroy(&attributes);
    if (created != 0) return std::nullopt;
    pthread_join(thread, nullptr);
    return build;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--uninstall") == 0) return 0;
    // Log lines reach a pipe as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    auto build = build_context();
    if (!build) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }
    if (!build->context) {
        std::fprintf(stderr, "failed to build the application context: %s\n", build->error.c_str());
        return 101;
    }

    std::vector<char*> arguments{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (is_link(argv[i])) arguments.push_back(argv[i]);
    }
    std::optional<std::filesystem::path> restart;
    int status = 0;
    {
        drevon_connector_lib::Shell shell(std::move(*build->context));
        status = shell.run(static_cast<int>(arguments.size()), arguments.data());
        restart = shell.restart_program();
    }
    // The engine has shut down; the updated program takes this one's place.
    if (restart) drevon_connector_lib::start_in_place_of_this_process(*restart, "drevon-connector");
    return status;
}
