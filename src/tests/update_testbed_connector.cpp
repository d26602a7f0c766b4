// connector-update-testbed: the desktop program built for the update tests. It
// is the real shell with three differences a release never has:
// - the updater's endpoint, key and pkexec come from ZELVO_TESTBED_UPDATE_ENDPOINT,
//   ZELVO_TESTBED_UPDATE_KEY and ZELVO_TESTBED_PKEXEC, and with
//   ZELVO_TESTBED_REFUSE_SWAP=1 the bundle swap is refused as for a folder this
//   user may not write (tests run as root, whom permission bits never stop);
// - its version is the one its bundle records (Contents/version.txt), so one
//   program can play an old release and its update;
// - each line on standard input is a script run in the window's page, and its
//   result comes back on standard output as "page: <text>"; the update loop's
//   first check waits an hour, so only the page starts one.
// After an update it restarts the way the program does, keeping its standard streams.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app_context.hpp"
#include "shell.hpp"
#include "window.hpp"

namespace lib = drevon_connector_lib;
namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string bundle_version() {
    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    std::ifstream file(program.parent_path().parent_path() / "version.txt");
    std::string version;
    std::getline(file, version);
    return version;
}

struct PageChannel {
    lib::Shell& shell;
    guint watch = 0;
};

void answer(GObject* source, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    std::string text = "(failed)";
    if (value) {
        char* raw = jsc_value_to_string(value);
        text = raw ? raw : "";
        g_free(raw);
        g_object_unref(value);
    }
    std::printf("page: %s\n", text.c_str());
    std::fflush(stdout);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* page = static_cast<PageChannel*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    const auto status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status != G_IO_STATUS_NORMAL) {
        g_free(line);
        if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
        page->watch = 0;
        return G_SOURCE_REMOVE;
    }
    const std::string script(line, length);
    g_free(line);
    auto* window = page->shell.window();
    if (!window || !window->web_view()) {
        std::printf("page: (no view)\n");
        std::fflush(stdout);
        return G_SOURCE_CONTINUE;
    }
    webkit_web_view_evaluate_javascript(window->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, answer,
                                        nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto context = lib::run::inner(lib::assets::embedded_assets());
    if (!context) {
        std::fprintf(stderr, "failed to build the application context: %s\n", context.error().c_str());
        return 101;
    }
    auto version = lib::parse_version(bundle_version());
    if (!version) {
        std::fprintf(stderr, "the bundle records no version: %s\n", version.error().c_str());
        return 101;
    }
    context->package.version = *version;

    lib::ShellOptions options;
    options.register_desktop_entry = false;
    options.update_timing.first_check = std::chrono::hours(1);
    options.adjust_updater = [](lib::updates::UpdaterConfig& config) {
        config.endpoint = environment("ZELVO_TESTBED_UPDATE_ENDPOINT");
        config.public_key = environment("ZELVO_TESTBED_UPDATE_KEY");
        config.pkexec = environment("ZELVO_TESTBED_PKEXEC");
        if (environment("ZELVO_TESTBED_REFUSE_SWAP") == "1")
            config.renames.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
    };

    std::optional<fs::path> restart;
    int status = 0;
    {
        lib::Shell shell(std::move(*context), options);
        PageChannel page{shell};
        GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
        page.watch = g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_input, &page);
        shell.on_ready([] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
        char* arguments[] = {argv[0], nullptr};
        status = shell.run(1, arguments);
        if (page.watch != 0) g_source_remove(page.watch);
        g_io_channel_unref(input);
        restart = shell.restart_program();
    }
    (void)argc;
    if (restart) drevon_connector_lib::start_in_place_of_this_process(*restart, "connector-update-testbed");
    return status;
}
