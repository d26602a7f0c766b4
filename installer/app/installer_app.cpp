/*
 * Shows one GTK window over an installation model and keeps the process running until an end is
 * allowed. The model and the connector opener are handed their outside effects as callbacks, and
 * the envelope view and the alert both work on that same model. Window closes, signals, Ctrl+Q and
 * the finished fade all pass through request(), the one place that quits the main loop. Message
 * changes travel the other way: an observer posts sync_alert(), which shows, rewords or removes
 * the dialog. The log is opened before any of this is built.
 */
#include "installer_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <utility>

#include "alert.hpp"
#include "bundle.hpp"
#include "close_policy.hpp"
#include "connector_opener.hpp"
#include "envelope_view.hpp"
#include "installation.hpp"
#include "log.hpp"
#include "main_thread.hpp"
#include "running_apps.hpp"
#include "session_bus.hpp"
#include "texts.hpp"
#include "window_controls.hpp"

namespace zelvo_installer {
namespace {

constexpr int WIDTH = 520;
constexpr int HEIGHT = 540;
constexpr double FADE_SECONDS = 0.25;
// Positive, because GTK's own response ids are negative and the two must not collide.
constexpr int TRY_AGAIN = 1;

class App {
public:
    explicit App(InstallerAppConfig config)
        : config_(std::move(config)),
          installation_(model_seams()),
          opener_(installation_, opener_seams()) {}

    // Non-unique, so each start is its own instance with its own window instead of activating one
    // already running. Returns the main loop's exit status.
    int run(int argc, char** argv) {
        app_ = gtk_application_new(config_.application_id.c_str(), G_APPLICATION_NON_UNIQUE);
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                             static_cast<App*>(self)->activate();
                         }),
                         this);
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            // GLib runs this from the main loop, not in signal context, so request() may touch GTK
            // and the model. The source stays installed, so a later signal still counts if the
            // first did not end the program.
            g_unix_signal_add(signal_number, +[](gpointer self) -> gboolean {
                static_cast<App*>(self)->request(EndRequest::quit);
                return G_SOURCE_CONTINUE;
            }, this);
        }
        const int status = g_application_run(G_APPLICATION(app_), argc, argv);
        g_object_unref(app_);
        return status;
    }

private:
    // Runs while installation_ is still being constructed, so it may read config_ only. The
    // callbacks capture copies rather than this.
    InstallationSeams model_seams() {
        InstallationSeams seams;
        seams.identity = config_.identity;
        seams.running_apps = [id = config_.identity.connector_id] {
            auto snapshot = user_processes("/proc", ::geteuid());
            // A bus name with an owner adds an entry with an id and no program name, so the
            // connector can be noticed by id as well as through /proc.
            if (session_bus_name_has_owner(id)) snapshot.push_back({id, std::nullopt});
            return snapshot;
        };
        seams.locate_package = [resources = config_.resources]() -> std::optional<std::filesystem::path> {
            if (!resources) return std::nullopt;
            return find_payload(*resources);
        };
        seams.run_privileged = config_.run_privileged;
        seams.post_to_main = post_to_main;
        seams.log_error = [](const std::string& text) { log_error("installation", text); };
        return seams;
    }

    // These callbacks do capture this; they must only be called once construction is over.
    ConnectorOpenerSeams opener_seams() {
        ConnectorOpenerSeams seams;
        seams.root = config_.root;
        seams.spawn = spawn_detached;
        seams.post_to_main = post_to_main;
        seams.on_folded = [this] { fade_and_quit(); };
        return seams;
    }

    void activate() {
        // The activate signal can arrive more than once; a second window would overwrite the
        // pointer to the first.
        if (window_) return;
        window_ = gtk_application_window_new(app_);
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
        gtk_window_set_title(window, config_.identity.name.c_str());
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_default_size(window, WIDTH, HEIGHT);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);

        // Transparent where a compositor blends it; opaque paper otherwise, so
        // the unpainted parts never show black.
        GdkScreen* screen = gtk_widget_get_screen(window_);
        // Read once: the visual has to be chosen before the window is realised, so a compositor
        // starting or stopping later changes nothing here.
        composited_ = gdk_screen_is_composited(screen);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual && composited_)
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
        g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) {
                             static_cast<App*>(self)->paint_background(cr);
                             // FALSE lets GTK go on to draw the children over this background.
                             return FALSE;
                         }),
                         this);

        GtkWidget* overlay = gtk_overlay_new();
        EnvelopeViewOptions options;
        options.brand = config_.identity.brand;
        if (config_.resources) options.logo_file = logo_path(*config_.resources, config_.identity.logo_extension);
        options.open_connector = [this] { opener_.open(); };
        options.on_folded = [this] { fade_and_quit(); };
        GtkWidget* envelope = envelope_view_new(installation_, std::move(options));
        gtk_widget_set_size_request(envelope, WIDTH, HEIGHT);
        gtk_container_add(GTK_CONTAINER(overlay), envelope);
        GtkWidget* controls = window_controls_new({[this] { request(EndRequest::close_window); },
                                                   [this] { gtk_window_iconify(GTK_WINDOW(window_)); }});
        // The envelope is the overlay's main child and gives it its size; the controls float above
        // it.
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), controls);
        gtk_container_add(GTK_CONTAINER(window_), overlay);

        // Dragging any point of the background moves the window.
        gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(window_, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer) {
                             // Only a single press of the primary button starts a drag. A double
                             // click also delivers a GDK_2BUTTON_PRESS, which is passed on.
                             if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return gboolean(FALSE);
                             gtk_window_begin_move_drag(GTK_WINDOW(widget), event->button, static_cast<int>(event->x_root),
                                                        static_cast<int>(event->y_root), event->time);
                             return gboolean(TRUE);
                         }),
                         nullptr);
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                             static_cast<App*>(self)->request(EndRequest::close_window);
                             // TRUE stops GTK from destroying the window by default, so it stays
                             // until request() ends the program.
                             return TRUE;
                         }),
                         this);

        build_menu();
        installation_.add_observer([this](Installation::Property property) {
            // Posted, not called directly: sync_alert() reads the message when it runs, so several
            // quick changes end in the latest one.
            if (property == Installation::Property::message) post_to_main([this] { sync_alert(); });
        });

        gtk_widget_show_all(window_);
        gtk_window_present(window);
    }

    void paint_background(cairo_t* cr) {
        cairo_save(cr);
        // SOURCE replaces the pixels, alpha included. With the default operator, painting at alpha
        // 0 would leave them unchanged. The save and restore keep this setting from reaching later
        // drawing.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        if (composited_) cairo_set_source_rgba(cr, 0, 0, 0, 0);
        else cairo_set_source_rgb(cr, 0.97, 0.96, 0.93);
        cairo_paint(cr);
        cairo_restore(cr);
    }

    // One menu, the application menu, with "Quit <name>" on Ctrl+Q.
    void build_menu() {
        GSimpleAction* quit = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                             static_cast<App*>(self)->request(EndRequest::quit);
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
        g_object_unref(quit);
        const char* accels[] = {"<Control>q", nullptr};
        gtk_application_set_accels_for_action(app_, "app.quit", accels);
        GMenu* menu = g_menu_new();
        g_menu_append(menu, texts::quit_item(config_.identity.name).c_str(), "app.quit");
        gtk_application_set_app_menu(app_, G_MENU_MODEL(menu));
        g_object_unref(menu);
    }

    // Closing is set on the model before any quit. If the decision sets neither flag, the request
    // has no effect.
    void request(EndRequest kind) {
        const auto decision = decide_end(kind, ready_to_terminate_, installation_.busy());
        if (decision.set_closing) installation_.set_closing(true);
        if (decision.terminate_now) g_application_quit(G_APPLICATION(app_));
    }

    // Fades the window out over 0.25 s, then quits for real.
    void fade_and_quit() {
        // The view, the opener and the alert can each ask for the fade; fading_ is never reset, so
        // only the first starts a timer.
        if (fading_) return;
        fading_ = true;
        fade_start_ = std::chrono::steady_clock::now();
        g_timeout_add(16, +[](gpointer data) -> gboolean {
            auto* self = static_cast<App*>(data);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - self->fade_start_;
            // Progress follows the steady clock, not the number of ticks: 0.10 s in, it is 0.4 and
            // the opacity 0.6. A late tick is capped at 1.
            const double progress = std::min(1.0, elapsed.count() / FADE_SECONDS);
            if (self->window_) gtk_widget_set_opacity(self->window_, 1.0 - progress);
            if (progress < 1.0) return G_SOURCE_CONTINUE;
            // Must be set before the request, since decide_end() is given this flag.
            self->ready_to_terminate_ = true;
            self->request(EndRequest::quit);
            return G_SOURCE_REMOVE;
        }, this);
    }

    // The alert follows the message: shown while there is one, gone without.
    void sync_alert() {
        const auto& message = installation_.message();
        if (!message) {
            // The pointer is cleared before the widget is destroyed, so nothing run meanwhile
            // finds a dying dialog.
            if (alert_) gtk_widget_destroy(std::exchange(alert_, nullptr));
            return;
        }
        const std::string text = *message;
        if (alert_) {
            // An open dialog changes only its text; title and buttons stay as first built. The
            // "%s" keeps percent signs in the message from being read as formats.
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", text.c_str());
            return;
        }
        const std::string title = texts::alert_title(installation_.complete(), config_.identity.brand);
        alert_ = gtk_message_dialog_new(GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
        gtk_window_set_title(GTK_WINDOW(alert_), title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", text.c_str());
        gtk_dialog_add_button(GTK_DIALOG(alert_), "Try Again", TRY_AGAIN);
        gtk_dialog_add_button(GTK_DIALOG(alert_), "Close", GTK_RESPONSE_CANCEL);
        gtk_dialog_set_default_response(GTK_DIALOG(alert_), TRY_AGAIN);
        // Escape, the window manager's close and "Close" all answer Close.
        g_signal_connect(alert_, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer self) {
                             static_cast<App*>(self)->answer_alert(GTK_WIDGET(dialog), response);
                         }),
                         this);
        gtk_widget_show_all(alert_);
        gtk_window_present(GTK_WINDOW(alert_));
        // Called for a newly built dialog, not when an open one is reworded.
        if (config_.on_alert_shown) config_.on_alert_shown(title, text);
    }

    void answer_alert(GtkWidget* dialog, int response) {
        // Ignores an answer from a dialog that is no longer the current one.
        if (dialog != alert_) return;
        // Cleared before the button acts, because the action may lead to a new message, which then
        // needs a fresh dialog.
        alert_ = nullptr;
        gtk_widget_destroy(dialog);
        // Every response other than TRY_AGAIN counts as Close.
        press_alert_button(response == TRY_AGAIN ? AlertButton::try_again : AlertButton::close, installation_,
                           {[this] { opener_.open(); }, [this] { fade_and_quit(); }});
    }

    // Declaration order is construction order: the seams read config_, and the opener takes
    // installation_, so these three must stay in this sequence.
    InstallerAppConfig config_;
    Installation installation_;
    ConnectorOpener opener_;
    GtkApplication* app_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* alert_ = nullptr;
    bool composited_ = false;
    // Set only when the fade has finished.
    bool ready_to_terminate_ = false;
    bool fading_ = false;
    std::chrono::steady_clock::time_point fade_start_;
};

}  // namespace

int run_installer_app(int argc, char** argv, InstallerAppConfig config) {
    open_log(config.application_id);
    // Lives on this stack frame for the whole main loop, which the callbacks holding its address
    // depend on. The id is read above, before config is moved from.
    App app(std::move(config));
    return app.run(argc, argv);
}

}  // namespace zelvo_installer
