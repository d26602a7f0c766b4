// The envelope widget in a real window with an installation whose privileged run
// is a stand-in (it waits, then succeeds or fails). Used two ways:
//   --capture DIR   captures the window at moments of the whole sequence as PNG
//                   files, checks a few colours in them and exits 0 when the
//                   sequence ended by opening the connector (the ctest entry);
//   --fail          the install fails, so the envelope stays open at rest: for
//                   measuring the idle program's CPU by hand. --seconds N ends it.
//   --expect-idle   the install fails; once the envelope rests (from 1 s after
//                   the outcome, for 3 s) the window's frame clock must run no
//                   frame at all.
//   --reduce-motion turns GTK's animations off.
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "envelope_view.hpp"
#include "installation.hpp"

using namespace zelvo_installer;
namespace fs = std::filesystem;

namespace {

struct Moment {
    double at;  // seconds after the window was mapped, or after the install ended
    const char* name;
    bool after_install = false;
};

// The sequence with a 2.5 s install: open by 1.5 s, installing until about 4 s,
// the colours blend until 7 s, the card slides in and the flap closes by 8.5 s.
// What follows the install is timed from its end, which a busy machine delays.
const Moment kMoments[] = {{0.15, "1-closed"},           {0.75, "2-flap-turning"}, {1.45, "3-open-with-card"},
                           {2.60, "4-installing"},       {1.50, "5-mid-blend", true},
                           {3.08, "6-finished", true},   {4.00, "7-folding", true}};
// With GTK's animations off: open at once, install after 150 ms, a 200 ms hold
// after the success and no closing motion.
const Moment kReducedMoments[] = {{0.10, "r1-open-at-once"}, {1.00, "r2-installing"}};

struct Demo {
    GtkWidget* window = nullptr;
    Installation* installation = nullptr;
    fs::path capture_dir;
    bool reduce_motion = false;
    gint64 mapped_at = 0;
    double opened_connector_at = -1.0;  // seconds after mapping
    int failures = 0;
    // Moments whose picture has not yet shown what it should, with the last reason.
    std::map<std::string, std::string> unmet;
    bool expect_idle = false;
    int idle_frames = -1;  // frames seen while at rest, counted from 1 s after the install ended
};

void post(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
    }, job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct Colour {
    double r, g, b;
};

Colour colour_at(GdkPixbuf* pixbuf, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
}

// Empty when the pixel has the colour, else what it has.
std::string colour_mismatch(GdkPixbuf* pixbuf, const char* place, int x, int y, Colour want) {
    const Colour got = colour_at(pixbuf, x, y);
    if (std::abs(got.r - want.r) <= 0.03 && std::abs(got.g - want.g) <= 0.03 && std::abs(got.b - want.b) <= 0.03)
        return {};
    char text[160];
    std::snprintf(text, sizeof text, "%s at (%d, %d) is (%.3f, %.3f, %.3f), expected (%.3f, %.3f, %.3f)", place, x, y,
                  got.r, got.g, got.b, want.r, want.g, want.b);
    return text;
}

// Empty when the moment's picture shows what it should (or nothing is checked).
std::string mismatch(const std::string& name, GdkPixbuf* pixbuf) {
    const Colour beige{0.91, 0.88, 0.82};
    const Colour rose{0.94, 0.82, 0.81};
    if (name == "1-closed") return colour_mismatch(pixbuf, "flap over the card", 260, 250, beige);
    if (name == "3-open-with-card") return colour_mismatch(pixbuf, "back panel", 40, 244, beige);
    if (name == "r1-open-at-once") return colour_mismatch(pixbuf, "card out at once", 260, 250, {0.99, 0.98, 0.95});
    if (name == "4-installing" || name == "r2-installing") {
        // The status row's text is grey on paper: some pixel of it is darker.
        double darkest = 1.0;
        for (int x = 215; x < 310; ++x)
            for (int y = 255; y < 287; ++y) darkest = std::min(darkest, colour_at(pixbuf, x, y).g);
        if (darkest > 0.7) return "no status row";
    }
    if (name == "6-finished") return colour_mismatch(pixbuf, "back panel", 40, 244, rose);
    return {};
}

// Captures the window; true once the picture shows what the moment should.
// A busy machine draws late, so a moment that does not show it yet is taken
// again until it does or the run ends.
bool capture(Demo& demo, const Moment& moment) {
    GdkWindow* window = gtk_widget_get_window(demo.window);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, 520, 540);
    if (!pixbuf) {
        demo.unmet[moment.name] = "no capture";
        return false;
    }
    const fs::path file = demo.capture_dir / (std::string(moment.name) + ".png");
    gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    const std::string why = mismatch(moment.name, pixbuf);
    g_object_unref(pixbuf);
    if (why.empty()) {
        demo.unmet.erase(moment.name);
        return true;
    }
    demo.unmet[moment.name] = why;
    return false;
}

// Calls `then` when the install ends. Observers hear of a change before it is
// made, so busy still set means it is turning off.
void when_install_ends(Demo& demo, std::function<void()> then) {
    demo.installation->add_observer([&demo, then = std::move(then)](Installation::Property property) {
        if (property == Installation::Property::busy && demo.installation->busy()) then();
    });
}

// From 1 s after the failed install's outcome arrived, for 3 s: every
// frame-clock phase that runs counts as a frame.
void watch_idle(GtkWidget*, gpointer data) {
    auto* demo = static_cast<Demo*>(data);
    when_install_ends(*demo, [demo] {
        g_timeout_add(1000, +[](gpointer data) -> gboolean {
            auto* demo = static_cast<Demo*>(data);
            demo->idle_frames = 0;
            GdkFrameClock* clock = gtk_widget_get_frame_clock(demo->window);
            const auto count = +[](GdkFrameClock*, gpointer d) { ++static_cast<Demo*>(d)->idle_frames; };
            for (const char* phase : {"update", "layout", "paint"})
                g_signal_connect(clock, phase, G_CALLBACK(count), demo);
            g_timeout_add(3000, +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, nullptr);
            return G_SOURCE_REMOVE;
        }, demo);
    });
}

using CaptureJob = std::pair<Demo*, const Moment*>;

// From its moment on, the window is captured every 50 ms until the picture
// shows what the moment should.
void start_capturing(Demo& demo, const Moment& moment) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(moment.at * 1000),
        +[](gpointer p) -> gboolean {
            auto* first = static_cast<CaptureJob*>(p);
            if (capture(*first->first, *first->second)) return G_SOURCE_REMOVE;
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, 50,
                +[](gpointer p) -> gboolean {
                    auto* job = static_cast<CaptureJob*>(p);
                    return capture(*job->first, *job->second) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
                },
                new CaptureJob(*first), +[](gpointer p) { delete static_cast<CaptureJob*>(p); });
            return G_SOURCE_REMOVE;
        },
        new CaptureJob(&demo, &moment), +[](gpointer p) { delete static_cast<CaptureJob*>(p); });
}

void schedule_captures(GtkWidget*, gpointer data) {
    auto* demo = static_cast<Demo*>(data);
    demo->mapped_at = g_get_monotonic_time();
    const std::span<const Moment> moments = demo->reduce_motion ? std::span<const Moment>(kReducedMoments)
                                                                : std::span<const Moment>(kMoments);
    for (const Moment& moment : moments) {
        demo->unmet[moment.name] = "never captured";
        if (!moment.after_install) start_capturing(*demo, moment);
    }
    when_install_ends(*demo, [demo, moments] {
        for (const Moment& moment : moments)
            if (moment.after_install) start_capturing(*demo, moment);
    });
}

}  // namespace

int main(int argc, char** argv) {
    Demo demo;
    bool fail = false;
    int seconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--capture") && i + 1 < argc) demo.capture_dir = argv[++i];
        else if (!std::strcmp(argv[i], "--fail")) fail = true;
        else if (!std::strcmp(argv[i], "--expect-idle")) fail = demo.expect_idle = true;
        else if (!std::strcmp(argv[i], "--reduce-motion")) demo.reduce_motion = true;
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atoi(argv[++i]);
    }
    // No accessibility bus under Xvfb: nothing here reads it.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    gtk_init(&argc, &argv);
    if (demo.reduce_motion) g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    if (!demo.capture_dir.empty()) fs::create_directories(demo.capture_dir);

    InstallationSeams seams;
    seams.running_apps = [] { return std::vector<RunningApp>{}; };
    seams.locate_package = [] { return std::optional<fs::path>("/nonexistent/payload.pkg"); };
    seams.run_privileged = [fail](const fs::path&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return RunOutcome{RunOutcome::Kind::exited, fail ? 1 : 0, {}};
    };
    seams.post_to_main = post;
    Installation installation(seams);
    demo.installation = &installation;

    demo.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(demo.window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(demo.window), FALSE);
    gtk_widget_set_app_paintable(demo.window, TRUE);
    g_signal_connect(demo.window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) {
                         // The installer's window background where nothing composites it.
                         cairo_set_source_rgb(cr, 0.97, 0.96, 0.93);
                         cairo_paint(cr);
                         return gboolean(FALSE);
                     }),
                     nullptr);

    EnvelopeViewOptions options;
    options.brand = "Zelvo";
    options.logo_file = INSTALLER_LOGO_SVG;
    options.open_connector = [&demo] {
        demo.opened_connector_at = (g_get_monotonic_time() - demo.mapped_at) / 1e6;
        g_timeout_add(300, +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    };
    options.on_folded = [] { gtk_main_quit(); };
    gtk_container_add(GTK_CONTAINER(demo.window), envelope_view_new(installation, std::move(options)));
    g_signal_connect(demo.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    if (!demo.capture_dir.empty()) g_signal_connect(demo.window, "map", G_CALLBACK(schedule_captures), &demo);
    if (demo.expect_idle) g_signal_connect(demo.window, "map", G_CALLBACK(watch_idle), &demo);
    if (seconds > 0) {
        g_timeout_add_seconds(seconds, +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    }
    gtk_widget_show_all(demo.window);
    gtk_main();

    if (demo.expect_idle) {
        std::printf("frames while at rest: %d\n", demo.idle_frames);
        return demo.idle_frames == 0 ? 0 : 1;
    }
    if (demo.capture_dir.empty()) return 0;
    for (const auto& [moment, why] : demo.unmet) {
        std::fprintf(stderr, "%s: %s\n", moment.c_str(), why.c_str());
        ++demo.failures;
    }
    // Timers may fire late on a busy machine, never early: only the lower bound
    // is firm (the test's own time limit catches a sequence that never ends).
    const double earliest = demo.reduce_motion ? 2.5 + 0.15 + 0.2 : 1.5 + 2.5 + 3.0 + 0.65 + 0.85;
    if (demo.opened_connector_at < earliest) {
        std::fprintf(stderr, "the connector was opened at %.2f s, expected no earlier than %.2f s\n",
                     demo.opened_connector_at, earliest);
        ++demo.failures;
    }
    std::printf("connector opened %.2f s after the window was mapped\n", demo.opened_connector_at);
    return demo.failures == 0 ? 0 : 1;
}
