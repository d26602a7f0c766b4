#pragma once
// The program's spine: the single-instance application on the session bus, the
// hidden window "main", the engine on its own thread, the window's commands,
// the events to the page and to the program's own listeners, the tray, pairing
// links, and the ordered shutdown when the application quits.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "bridge.hpp"
#include "host.hpp"
#include "updates/store.hpp"
#include "window.hpp"

namespace drevon_connector_lib {

struct ShellOptions {
    // The API base URL when DREVON_API_URL is not set.
    std::string default_api_url = "https://api.zelvo.ai";
    // The bundle's resource folder; none: Contents/Resources beside the executable's folder.
    std::optional<std::filesystem::path> resource_dir;
    // Whether the program registers its desktop entry for the user.
    bool register_desktop_entry = true;
    // How long the shutdown waits for the program's tasks, and then for the blocking pool.
    std::chrono::milliseconds task_stop_limit{3000};
    std::chrono::milliseconds pool_stop_limit{3000};
    // The period of the Fusion add-in automatic setup.
    std::chrono::milliseconds fusion_setup_period{60'000};
    drevon_connector_core::HostTuning host_tuning;
    WindowTuning window_tuning;
    // The update loop's delays (30 s, then 12 h).
    updates::UpdateTiming update_timing;
    // Changes the updater's built-in settings (endpoint, key, pkexec, root helper)
    // after the shell filled them in. The program never sets it; test builds do.
    std::function<void(updates::UpdaterConfig&)> adjust_updater;
};

class Shell {
public:
    using Listener = std::function<void(const std::string& payload_json)>;

    Shell(AppContext context, ShellOptions options = {});
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs the application to its end; the exit status.
    int run(int argc, char** argv);

    // Sends an event to the page and to the program's own listeners; any thread.
    void emit(const std::string& name, const std::string& payload_json);
    // A listener of the program's own, called on the main thread.
    void listen(const std::string& name, Listener listener);
    // Answers one call of the page's bridge; main thread.
    void call(std::string command, nlohmann::json args, std::unique_ptr<class PageReply> reply);
    void show_main_window();
    // Ends the event loop; any thread.
    void quit();

    // The new program a finished update asks to start once this one has ended.
    std::optional<std::filesystem::path> restart_program() const;
    // The engine, once the setup step has run (main thread).
    std::shared_ptr<drevon_connector_core::ConnectorHost> host() const;
    class MainWindow* window() const;
    // Runs `work` on the main thread once setup is done (tests drive the shell with it).
    void on_ready(std::function<void()> work);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Replaces this process with `program` (the updated one, once the shell has
// ended); returns only when that failed, having said so on standard error.
void start_in_place_of_this_process(const std::filesystem::path& program, const char* who);

// The bundle's resource folder for the running executable (…/Contents/Resources).
std::optional<std::filesystem::path> bundle_resource_dir();

}  // namespace drevon_connector_lib
