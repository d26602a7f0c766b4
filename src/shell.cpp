/*
 * Runs the GTK application from its start to an ordered shutdown and connects the main thread's
 * window, tray and listeners with tasks on the reactor. The startup signal builds folders,
 * logging, reactor and window, then the host, its tasks and the tray. Page calls enter through
 * Shell::call and are answered inline or by a task; events return through emit, which runs each
 * delivery on the main thread. Work sent there carries a weak pointer to `alive` and is dropped
 * once Impl is gone. Shutdown stops the host first, then tasks, reactor and blocking pool.
 */
#include "shell.hpp"

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "desktop_entry.hpp"
#include "dialogs.hpp"
#include "logging.hpp"
#include "platform/folders.hpp"
#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"
#include "runtime/reactor.hpp"
#include "runtime/spawn.hpp"
#include "setup_commands.hpp"
#include "tray.hpp"
#include "tray_icon.hpp"
#include "util/log.hpp"
#include "updates/store.hpp"
#include "window.hpp"

namespace drevon_connector_lib {

namespace fs = std::filesystem;
namespace core = drevon_connector_core;
namespace log = drevon_connector_core::log;
using core::runtime::Task;

// Follows the link to the real executable, so /opt/app/Contents/MacOS/prog gives
// /opt/app/Contents/Resources. The error_code overloads turn an unreadable link or an absent
// folder into an empty result instead of an exception.
std::optional<fs::path> bundle_resource_dir() {
    std::error_code error;
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    auto resources = executable.parent_path().parent_path() / "Resources";
    if (!fs::is_directory(resources, error)) return std::nullopt;
    return resources;
}

namespace {

// Replacing a bundle that this user may not replace asks for administrator
// rights through pkexec, which runs the root helper shipped in the bundle.
constexpr const char* PKEXEC = "/usr/bin/pkexec";
constexpr const char* UPDATE_HELPER = "zelvo-update-helper";

// Reads the sequence length from the lead byte and then checks the bytes that follow. 0xC3 shifted
// right by 5 is 6, so it needs one more byte; 0xA9 shifted right by 6 is 2, so it fits. Empty text
// passes.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        // Length 0 marks a byte that cannot start a sequence, such as 0x80. The second test keeps
        // the inner loop inside the text when the last sequence is cut short.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        }
        i += length;
    }
    return true;
}

// Runs `work` on the main thread's loop; dropped when the shell is gone by then.
void invoke_on_main(std::weak_ptr<bool> alive, std::function<void()> work) {
    // Lives on the heap because the work can run after this function has returned; GLib calls the
    // last lambda to delete it once the source is done.
    struct Call {
        std::weak_ptr<bool> alive;
        std::function<void()> work;
    };
    // On the thread that owns the default main context GLib calls the work at once, before this
    // returns; from another thread it is queued. Callers on the main thread must expect it to run
    // in the middle of their own code.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            // `alive` is tested when the work runs, not when it was queued, because Impl may go
            // away in between.
            if (call->alive.lock()) call->work();
            return G_SOURCE_REMOVE;
        },
        new Call{std::move(alive), std::move(work)}, [](gpointer data) { delete static_cast<Call*>(data); });
}

}  // namespace


// What the updater asks of the shell: events, the tray, the window, the update
// question (on the main thread, awaited by the asking task) and the restart.
class ShellUpdates final : public updates::UpdateShell {
public:
    // Impl is still under construction when this runs, as this object is one of its members, so
    // the reference is stored and not used.
    explicit ShellUpdates(Shell::Impl& impl) : impl_(impl) {}
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void rebuild_tray() override;
    void show_main_window() override;
    Task<bool> ask_to_install(const std::string& offered, const std::string& running) override;
    void request_restart(const fs::path& program) override;
    std::expected<updates::Updater, std::string> make_updater() override;

private:
    Shell::Impl& impl_;
};

struct Shell::Impl {
    Shell& shell;
    AppContext context;
    ShellOptions options;
    // Lasts as long as Impl and so outlives shutdown(). Work that passes the `alive` test can
    // therefore still meet an empty window, tray or host and has to check for that.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    GtkApplication* app = nullptr;
    int exit_status = 0;
    std::unique_ptr<core::runtime::Reactor> reactor;
    std::shared_ptr<core::ConnectorHost> host;
    std::shared_ptr<deep_link::PendingPairCode> pending = std::make_shared<deep_link::PendingPairCode>();
    ShellUpdates update_shell{*this};
    // Built from `context` and `update_shell`, so it must stay declared after both: members are
    // initialised in declaration order.
    std::shared_ptr<updates::UpdateStore> update_store;
    std::optional<fs::path> restart_program;
    std::optional<fs::path> resource_dir;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<TrayIcon> tray;
    // Turns true only when the whole setup has succeeded. Until then "activate" and "open" do
    // nothing and on_ready queues its work.
    bool setup_done = false;
    bool shut_down = false;
    std::vector<std::function<void()>> ready_work;

    // Main thread only.
    std::map<std::string, std::vector<Listener>> listeners;
    std::uint64_t next_call = 0;
    // Replies stay here on the main thread while their tasks run elsewhere; a task carries just
    // the number that finds its reply.
    std::map<std::uint64_t, std::unique_ptr<PageReply>> waiting_replies;

    // Every task the shell starts is owned here: aborted and joined at exit.
    std::mutex tasks_mutex;
    std::vector<core::runtime::TaskHandle> tasks;

    Impl(Shell& shell, AppContext context, ShellOptions options)
        : shell(shell), context(std::move(context)), options(std::move(options)),
          update_store(std::make_shared<updates::UpdateStore>(update_shell, this->context.package.version.text())) {}

    // Needs the reactor, so it can be used only after startup has created it and before shutdown
    // resets it. Handles of finished tasks are dropped on each start, which keeps the list from
    // growing with every page call.
    void start_task(Task<void> task) {
        auto handle = core::runtime::spawn(reactor->executor(), std::move(task));
        std::lock_guard lock(tasks_mutex);
        std::erase_if(tasks, [](const core::runtime::TaskHandle& running) { return running.is_finished(); });
        tasks.push_back(std::move(handle));
    }

    bridge::Services services() {
        auto emit = emitter();
        return {host, pending, update_store, resource_dir, [emit] { emit("rhino-setup-changed", "null"); }, asker()};
    }

    // Native dialogs for engine tasks: shown on the main thread, attached to the
    // window, awaited by the asking task without holding a thread.
    dialogs::Ask asker() {
        // The window is looked up through a callback and not captured, because shutdown resets it;
        // the callback gives null from then on.
        return [this, alive = std::weak_ptr<bool>(alive)](dialogs::Question question) {
            return dialogs::ask_on_main(
                alive, [this]() -> GtkWindow* { return window ? window->gtk_window() : nullptr; }, std::move(question));
        };
    }

    // --- start-up ---

    void startup() {
        // The first instance lives on in the tray while its window is hidden; a
        // later start hands its links over and ends.
        g_application_hold(G_APPLICATION(app));
        restore_gl_environment();
        auto folders = core::platform::user_folders(IDENTIFIER);
        // Returning here leaves setup_done false, so an "activate" or "open" that still arrives is
        // ignored while the application quits.
        if (!folders) return fail_build(folders.error().alternate());
        if (auto logged = logging::configure(folders->logs); !logged) return fail_build(logged.error());

        // Comes before setup_step, which starts tasks and creates the host on this reactor's
        // executor.
        reactor = std::make_unique<core::runtime::Reactor>();
        // Page commands can arrive as soon as the window exists; Shell::call rejects those it can
        // decode until setup_step has created the host.
        window = std::make_unique<MainWindow>(app, context, [this](std::string command, nlohmann::json args,
                                                                   std::unique_ptr<PageReply> reply) {
            shell.call(std::move(command), std::move(args), std::move(reply));
        }, options.window_tuning);
        if (auto setup = setup_step(folders->data); !setup) {
            std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
            exit_status = 1;
            g_application_quit(G_APPLICATION(app));
            return;
        }
        // Set before the queued work runs, so an on_ready call made from that work runs at once
        // instead of joining a queue that is no longer read.
        setup_done = true;
        // Ready: every start of the first instance shows the window, also one that
        // came with links (which the "open" signal, not "activate", delivers).
        show_main_window();
        for (auto& work : std::exchange(ready_work, {})) work();
    }

    // Records the failure in exit_status, which run() prefers to the status that GApplication
    // returns.
    void fail_build(const std::string& cause) {
        std::fprintf(stderr, "error while building drevon-connector: %s\n", cause.c_str());
        exit_status = 1;
        g_application_quit(G_APPLICATION(app));
    }

    // The order matters: the data folder must exist before the host is given its path, and the
    // host before the tray menu is drawn from its state. A failure part way leaves earlier tasks
    // running; the quit that startup then requests leads to shutdown(), which stops them.
    std::expected<void, std::string> setup_step(const fs::path& data_dir) {
        resource_dir = options.resource_dir ? options.resource_dir : bundle_resource_dir();
        if (!resource_dir) return std::unexpected(std::string("the resource folder cannot be resolved"));
        start_task(fusion_automatic_setup(*resource_dir, options.fusion_setup_period));

        std::string api_url = options.default_api_url;
        // A variable that is unset or not valid UTF-8 leaves the default address in place.
        if (const char* from_environment = std::getenv("DREVON_API_URL");
            from_environment && valid_utf8(from_environment)) {
            api_url = from_environment;
        }
        if (auto created = core::platform::create_private_folder(data_dir); !created)
            return std::unexpected(created.error().alternate());

        core::HostConfig config{api_url, context.package.version.text(), data_dir, data_dir, *resource_dir, "connector"};
        host = core::ConnectorHost::create(std::move(config), reactor->executor(), options.host_tuning);
        // Both subscriptions are taken here, before the task that calls start() is spawned, so
        // what the host publishes while starting comes after them.
        start_task(forward_states(host->subscribe(), emitter()));
        start_task(forward_probes(host->subscribe_probes(), emitter()));
        // The lambda captures nothing and takes the host as a parameter. Parameters are kept in
        // the coroutine's frame, while captures would die with the temporary lambda at the end of
        // this statement. The other inline tasks in this file follow the same rule.
        start_task([](std::shared_ptr<core::ConnectorHost> host) -> Task<void> {
            host->start();
            co_return;
        }(host));

        // Must be registered before setup_done lets the "open" signal through, since that signal
        // delivers links as this event.
        shell.listen("deep-link://new-url", [this](const std::string& payload) { on_new_links(payload); });

        start_task([](std::shared_ptr<updates::UpdateStore> store, updates::UpdateTiming timing) -> Task<void> {
            co_await store->run_loop(timing);
        }(update_store, options.update_timing));

        const auto icon = *resource_dir / "icons" / "tray-icon.png";
        tray = std::make_unique<TrayIcon>(std::string(IDENTIFIER), icon,
                                          [this](const std::string& item) { on_menu_item(item); });
        // Draws the first menu without waiting for a state change; later ones follow from
        // "tray-update".
        rebuild_tray_menu();
        shell.listen("tray-update", [this](const std::string&) { rebuild_tray_menu(); });

        if (options.register_desktop_entry) {
            const auto entry = *resource_dir / desktop_entry::file_name();
            // Registration runs as a task and a failure is only logged, so setup succeeds without
            // the link handler.
            start_task([](fs::path entry) -> Task<void> {
                auto registering = desktop_entry::register_for_user(entry);
                auto registered = co_await std::move(registering);
                if (!registered) log::warn(LOG_TARGET, "[deep-link] could not register the link handler: {}", registered.error());
            }(entry));
        }
        return {};
    }

    // --- tasks on the engine thread ---

    void emit(const std::string& name, const std::string& payload) { emitter()(name, payload); }

    using Emit = std::function<void(const std::string& name, const std::string& payload)>;

    // The returned function can be kept by tasks and called from their thread. Name and payload
    // are captured by value because the caller's strings may be gone when the main thread gets to
    // them.
    Emit emitter() {
        return [this, alive = std::weak_ptr<bool>(alive)](const std::string& name, const std::string& payload) {
            invoke_on_main(alive, [this, name, payload] { deliver(name, payload); });
        };
    }

    static Task<void> forward_states(core::runtime::WatchReceiver<core::StateSnapshot> states, Emit emit) {
        // A snapshot published again with the same content tells the page and
        // the tray nothing: it would only render both again. (A page built
        // later reads the state itself.)
        std::string last_sent;
        for (;;) {
            const bool changed = co_await states.changed();
            if (!changed) co_return;
            // Marking the snapshot as seen makes the next changed() wait for a newer one.
            const auto snapshot = states.borrow_and_mark_seen();
            auto text = snapshot.to_json_text();
            // If A, A and B are read in turn, the page gets A and B once each; the second A is
            // skipped.
            if (text == last_sent) continue;
            last_sent = text;
            emit("state-changed", std::move(text));
            // Carries no state: rebuild_tray_menu takes a fresh snapshot from the host when it
            // runs.
            emit("tray-update", "null");
        }
    }

    // The value of the counter is not read; a change alone is enough to send the event.
    static Task<void> forward_probes(core::runtime::WatchReceiver<std::uint64_t> probes, Emit emit) {
        for (;;) {
            const bool changed = co_await probes.changed();
            if (!changed) co_return;
            emit("connectors-probed", "null");
        }
    }

    // Awaits each install run before the next tick, so runs started by this loop do not overlap.
    // The loop has no exit of its own and ends when stop_tasks aborts it.
    static Task<void> fusion_automatic_setup(fs::path resource_dir, std::chrono::milliseconds period) {
        core::runtime::Interval ticks(co_await core::runtime::asio::this_coro::executor, period);
        for (;;) {
            co_await ticks.tick();
            auto tick = setup_commands::fusion_automatic_setup_tick(resource_dir);
            co_await std::move(tick);
        }
    }

    // --- main thread ---

    void deliver(const std::string& name, const std::string& payload) {
        // The page gets the event before the program's own listeners do. The window is empty after
        // shutdown, and events can still arrive then.
        if (window) window->dispatch_event(name, payload);
        const auto found = listeners.find(name);
        if (found == listeners.end()) return;
        const auto copy = found->second;  // a listener may add listeners
        for (const auto& listener : copy) listener(payload);
    }

    void show_main_window() {
        if (window) window->show();
    }

    void rebuild_tray_menu() {
        // Tray and host are both missing before setup and after shutdown, when an update can still
        // ask for a new menu.
        if (!tray || !host) return;
        const auto snapshot = host->snapshot();
        tray->set_menu(tray::build_menu(snapshot.paired, snapshot.connection_status, update_store->status()));
    }

    void on_menu_item(const std::string& item) {
        switch (tray::action_for(item)) {
            case tray::MenuAction::show_window: show_main_window(); break;
            case tray::MenuAction::check_for_updates:
                show_main_window();
                // This runs on the main thread, so the page has been sent the event before the
                // check is started.
                emit("show-device-updates", "null");
                start_task([](std::shared_ptr<updates::UpdateStore> store) -> Task<void> {
                    co_await store->check(false);
                }(update_store));
                break;
            // Only ends the main loop; the "shutdown" signal that follows does the cleaning up.
            case tray::MenuAction::quit: g_application_quit(G_APPLICATION(app)); break;
            case tray::MenuAction::none: break;
        }
    }

    // Lends `pending` as a raw pointer, with Impl keeping ownership, and reads `host` without a
    // null check, so it is for use only while the host exists.
    deep_link::LinkServices link_services() {
        return {[this] { return host->is_paired(); }, pending.get(), [this] { show_main_window(); },
                [this](const std::string& name, const std::string& payload) { emit(name, payload); }};
    }

    void on_new_links(const std::string& payload) { deep_link::handle_new_urls(link_services(), payload); }

    // The entry is removed before the reply is used, so each number is answered at most once. An
    // unknown number is ignored, as happens when shutdown has already cleared the waiting replies.
    void answer(std::uint64_t id, bridge::Reply reply) {
        const auto found = waiting_replies.find(id);
        if (found == waiting_replies.end()) return;
        auto page_reply = std::move(found->second);
        waiting_replies.erase(found);
        if (reply) page_reply->resolve(*reply);
        else page_reply->reject(reply.error());
    }

    // --- exit ---

    // Host first, then every task the shell owns (aborted and joined), then the
    // engine thread and the blocking pool, each wait bounded.
    void shutdown() {
        // Reached from the "shutdown" signal and again from the destructor; the second call must
        // do nothing.
        if (shut_down) return;
        shut_down = true;
        log::info(LOG_TARGET, "[shell] shutting down");
        if (host) host->shutdown();
        // The reactor is missing when startup failed at the folders or the log, and then no task
        // was started either.
        if (reactor) stop_tasks();
        waiting_replies.clear();
        tray.reset();
        window.reset();
        host.reset();
        // Goes after the host, which was created on this reactor's executor, and after stop_tasks,
        // which needs it to run the joins.
        reactor.reset();
        // Comes last because it may end the process on the spot.
        stop_blocking_pool();
    }

    void stop_tasks() {
        std::vector<core::runtime::TaskHandle> running;
        {
            std::lock_guard lock(tasks_mutex);
            // Takes the list out under the lock, so the wait below does not hold the mutex.
            running = std::exchange(tasks, {});
        }
        // Every task is told to stop before the first join, so they wind down side by side and not
        // one after another.
        for (const auto& task : running) task.abort();
        // Shared with the joining task: if the wait below times out, this function returns and the
        // promise must still exist when that task sets it.
        auto joined = std::make_shared<std::promise<void>>();
        auto done = joined->get_future();
        core::runtime::spawn_detached(reactor->executor(), [](std::vector<core::runtime::TaskHandle> running,
                                                              std::shared_ptr<std::promise<void>> joined) -> Task<void> {
            for (const auto& task : running) co_await task.join();
            joined->set_value();
        }(running, joined));
        // One limit covers all tasks together. With the defaults this wait and the one for the
        // pool add up to at most 6000 ms. The main thread is blocked meanwhile, so work queued for
        // its loop does not run.
        if (done.wait_for(options.task_stop_limit) != std::future_status::ready)
            log::warn(LOG_TARGET, "[shell] tasks still running at exit");
    }

    void stop_blocking_pool() {
        auto& pool = core::runtime::blocking_pool();
        pool.stop();
        auto joined = std::make_shared<std::promise<void>>();
        auto done = joined->get_future();
        // join() has no time limit, so a separate thread does it while this one waits on the
        // future. That thread is detached because it may never finish, and it shares ownership of
        // the promise for the same reason.
        std::thread([&pool, joined] {
            pool.join();
            joined->set_value();
        }).detach();
        if (done.wait_for(options.pool_stop_limit) != std::future_status::ready) {
            // Work stuck in a system call must not keep the program from ending.
            log::warn(LOG_TARGET, "[shell] blocking work still running at exit");
            // _Exit skips destructors and does not flush buffers, so the log and standard output
            // are flushed by hand first.
            spdlog::shutdown();
            std::fflush(stdout);
            std::_Exit(exit_status);
        }
    }
};

void ShellUpdates::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // The `replace` handler puts a substitute character where the payload has invalid UTF-8; the
    // default handler would throw. -1 keeps the JSON on one line.
    impl_.emit(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ShellUpdates::rebuild_tray() {
    // The reference to Impl is used only after the `alive` test has passed on the main thread.
    invoke_on_main(impl_.alive, [&impl = impl_] { impl.rebuild_tray_menu(); });
}

void ShellUpdates::show_main_window() {
    invoke_on_main(impl_.alive, [&impl = impl_] { impl.show_main_window(); });
}

// Both strings are references that are read when the coroutine runs, so the caller has to keep
// them alive until then.
Task<bool> ShellUpdates::ask_to_install(const std::string& offered, const std::string& running) {
    dialogs::Question question{"Desktop connector update available",
                               "Version " + offered + " is ready (you have " + running + ").", "Download and install",
                               "Later"};
    auto asking = impl_.asker()(std::move(question));
    co_return co_await std::move(asking);
}

void ShellUpdates::request_restart(const fs::path& program) {
    invoke_on_main(impl_.alive, [&impl = impl_, program] {
        // Stored before the quit, so that the path is in place when run() returns and
        // restart_program() is asked for it.
        impl.restart_program = program;
        if (impl.app) g_application_quit(G_APPLICATION(impl.app));
    });
}

std::expected<updates::Updater, std::string> ShellUpdates::make_updater() {
    updates::UpdaterConfig config;
    config.endpoint = ZELVO_UPDATE_ENDPOINT;
    config.public_key = ZELVO_UPDATE_PUBKEY;
    config.current_version = impl_.context.package.version.text();
    // The bundle is three levels above the program: <bundle>/Contents/MacOS/drevon-connector.
    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    // Without the program's own path the bundle to replace is unknown, so no updater is made.
    if (error) return std::unexpected("cannot find the running program: " + error.message());
    config.bundle = program.parent_path().parent_path().parent_path();
    config.pkexec = PKEXEC;
    config.root_helper = UPDATE_HELPER;
    if (impl_.options.adjust_updater) impl_.options.adjust_updater(config);
    return updates::Updater::create(std::move(config));
}

// Impl receives a reference to this Shell before impl_ is set, so its constructor must not call
// back through it.
Shell::Shell(AppContext context, ShellOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(context), std::move(options))) {}

// Covers an end in which the "shutdown" signal did not come; otherwise the call returns at once.
// The application's reference is released after that, as the window and tray must go first.
Shell::~Shell() {
    impl_->shutdown();
    if (impl_->app) g_object_unref(impl_->app);
}

// Connects every handler before g_application_run, which emits the signals from inside that call
// and returns when the application has ended.
int Shell::run(int argc, char** argv) {
    auto& impl = *impl_;
    skip_gl_probe();
    // With this flag GApplication turns command line arguments into files and emits "open" for
    // them instead of "activate".
    impl.app = gtk_application_new(impl.context.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(impl.app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<Impl*>(data)->startup();
                     }),
                     &impl);
    // A start without links (first or later) shows the window.
    g_signal_connect(impl.app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // After a failed setup the window may already exist, but it must not be
                         // shown.
                         if (impl->setup_done) impl->show_main_window();
                     }),
                     &impl);
    // Links from a start (this one or a later one) arrive as the deep-link event.
    g_signal_connect(impl.app, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (!impl->setup_done) return;
                         nlohmann::json links = nlohmann::json::array();
                         for (gint i = 0; i < count; ++i) {
                             char* uri = g_file_get_uri(files[i]);
                             if (uri) links.push_back(uri);
                             // g_file_get_uri returns a string that the caller owns; the JSON
                             // array holds its own copy, and g_free accepts null.
                             g_free(uri);
                         }
                         // Signal handlers run on the main thread, so the event is delivered
                         // directly. Two links arrive as one array of two strings.
                         impl->deliver("deep-link://new-url", links.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                     }),
                     &impl);
    g_signal_connect(impl.app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<Impl*>(data)->shutdown();
                     }),
                     &impl);
    // "quit" is the tray's way out; a session's tools reach it on the bus as well.
    GSimpleAction* quit_action = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit_action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         g_application_quit(G_APPLICATION(static_cast<Impl*>(data)->app));
                     }),
                     &impl);
    g_action_map_add_action(G_ACTION_MAP(impl.app), G_ACTION(quit_action));
    // The action map holds its own reference, so the one from g_simple_action_new is given up
    // here.
    g_object_unref(quit_action);
    // A session's logout, `systemctl --user stop` and Ctrl+C in a terminal end the
    // program the way the tray's Quit does: on the main loop, host shut down first.
    std::vector<guint> signal_sources;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // GLib runs this callback from the main loop and not inside the signal handler, so logging
        // and GTK calls are allowed in it.
        signal_sources.push_back(g_unix_signal_add(
            signal,
            +[](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                log::info(LOG_TARGET, "[shell] quitting on a signal");
                if (impl->app) g_application_quit(G_APPLICATION(impl->app));
                // Keeps the source installed: a second signal during the exit does not fall back
                // to killing the process, and the id stays valid for the removal after the loop.
                return G_SOURCE_CONTINUE;
            },
            &impl));
    }
    const int status = g_application_run(G_APPLICATION(impl.app), argc, argv);
    // The callbacks hold a pointer to Impl, so they are removed before this function returns.
    for (const auto source : signal_sources) g_source_remove(source);
    // A failed setup gives 1 here even when GApplication itself reports 0.
    return impl.exit_status != 0 ? impl.exit_status : status;
}

void Shell::emit(const std::string& name, const std::string& payload_json) {
    impl_->emit(name, payload_json);
}

// Changes the map without a lock or a switch of threads, so it must be called on the main thread.
void Shell::listen(const std::string& name, Listener listener) {
    impl_->listeners[name].push_back(std::move(listener));
}

void Shell::call(std::string command, nlohmann::json args, std::unique_ptr<PageReply> reply) {
    auto& impl = *impl_;
    // Decoding comes before the readiness check, so a malformed call gets its own error even while
    // the program is starting.
    auto decoded = bridge::decode(command, args);
    if (!decoded) return reply->reject(decoded.error());
    if (!impl.host) return reply->reject("The connector is not ready yet.");
    // Inline commands are answered before this function returns; the others go to a task and are
    // answered later through answer().
    if (bridge::is_inline(*decoded)) {
        auto services = impl.services();
        auto answer = bridge::run_inline(services, *decoded);
        if (answer) reply->resolve(*answer);
        else reply->reject(answer.error());
        return;
    }
    const auto id = impl.next_call++;
    // Stored before the task starts, so the answer finds it. If the task is aborted at exit, the
    // entry is dropped by shutdown().
    impl.waiting_replies.emplace(id, std::move(reply));
    impl.start_task([](Impl* impl, std::weak_ptr<bool> alive, bridge::Services services, bridge::Command command,
                       std::uint64_t id) -> Task<void> {
        auto running = bridge::run_task(std::move(services), std::move(command));
        auto answer = co_await std::move(running);
        // The raw Impl pointer is not touched on the task's thread; it is used only in this
        // callback, behind the `alive` test.
        invoke_on_main(alive, [impl, id, answer = std::move(answer)]() mutable { impl->answer(id, std::move(answer)); });
    }(&impl, impl.alive, impl.services(), std::move(*decoded), id));
}

void Shell::show_main_window() {
    impl_->show_main_window();
}

void Shell::quit() {
    // Capturing `this` works because the Shell owns Impl: once Impl is destroyed, the `alive` test
    // drops the work.
    invoke_on_main(impl_->alive, [this] {
        if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
    });
}

std::optional<fs::path> Shell::restart_program() const {
    return impl_->restart_program;
}

void start_in_place_of_this_process(const fs::path& program, const char* who) {
    const std::string name = program.string();
    // The new process gets its own path as the only argument; links or options given to this one
    // are not passed on. execv needs the closing null and does not change the strings.
    char* const arguments[] = {const_cast<char*>(name.c_str()), nullptr};
    ::execv(name.c_str(), arguments);
    // Reached only on failure, since a successful execv does not return.
    std::fprintf(stderr, "%s: restart failed: %s\n", who, std::strerror(errno));
}

// Null before the setup step has created the host and again after shutdown.
std::shared_ptr<core::ConnectorHost> Shell::host() const {
    return impl_->host;
}

// Impl keeps ownership, and shutdown destroys the window, so the pointer must not be kept past
// that.
MainWindow* Shell::window() const {
    return impl_->window.get();
}

// Does not switch threads, so call it on the main thread. Work queued before a setup that fails is
// never run.
void Shell::on_ready(std::function<void()> work) {
    if (impl_->setup_done) work();
    else impl_->ready_work.push_back(std::move(work));
}

}  // namespace drevon_connector_lib
