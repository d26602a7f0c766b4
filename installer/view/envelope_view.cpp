/*
 * Shows an Installation as an animated GTK drawing area that asks for frames only while something
 * moves. Mapping the widget starts the sequence; model changes reach the sequence through an
 * observer, then changed() queues a redraw and adds a tick callback. Each tick chooses between a
 * full redraw, a spinner redraw and stopping. draw() gathers the current values into a ViewState
 * for the renderer. The widget owns the view: detach() ends its work at "destroy", and deletion
 * follows when the widget is finalized.
 */
#include "envelope_view.hpp"

#include <cmath>
#include <memory>
#include <optional>

#include "envelope_sequence.hpp"
#include "glib_scheduler.hpp"
#include "logo.hpp"
#include "render.hpp"

namespace zelvo_installer {
namespace {

// The spinner turns once a second; its picture changes in steps.
constexpr double kSpinnerTurnsPerSecond = 1.0;

class EnvelopeView {
   public:
    // The sequence gets the model, the options and the view only as callbacks that capture `this`,
    // so the view must stay at one address. The callbacks taken from the options may be unset and
    // are then skipped.
    EnvelopeView(GtkWidget* widget, Installation& installation, EnvelopeViewOptions options)
        : widget_(widget),
          installation_(installation),
          options_(std::move(options)),
          sequence_(scheduler_,
                    {[this] { return installation_.complete(); }, [this] { return installation_.closing(); },
                     [this] { installation_.set_closing(true); }, [this] { installation_.install(); }},
                    {[this] {
                         if (options_.open_connector) options_.open_connector();
                     },
                     [this] {
                         if (options_.on_folded) options_.on_folded();
                     },
                     [this] { changed(); }},
                    [this] { return reduce_motion(); }) {
        // The model announces writes before storing them: the sequence reads
        // the values a moment later, and so does the next frame.
        observer_ = installation_.add_observer([this](Installation::Property) {
            sequence_.model_changed();
            changed();
        });
    }

    // Usually a second call, after the one from "destroy"; detach() clears observer_ and tick_, so
    // neither is removed twice.
    ~EnvelopeView() { detach(); }

    // The widget is going away: no more tasks, frames or model calls.
    void detach() {
        // This calls into the model, so the Installation must outlive the widget.
        if (observer_) installation_.remove_observer(*observer_);
        observer_.reset();
        sequence_.stop();
        if (tick_) gtk_widget_remove_tick_callback(widget_, tick_);
        tick_ = 0;
    }

    void mapped() {
        // A widget is mapped again whenever it is hidden and shown; the sequence starts only the
        // first time.
        if (started_) return;
        started_ = true;
        sequence_.start();
    }

    void draw(cairo_t* cr) {
        // The flag is set before loading, so a logo that fails to load is not tried again on each
        // frame.
        if (!logo_loaded_) {
            logo_loaded_ = true;
            logo_ = installer_logo(options_.logo_file);
            AtkObject* accessible = gtk_widget_get_accessible(widget_);
            if (logo_ && accessible) {
                atk_object_set_role(accessible, ATK_ROLE_IMAGE);
                atk_object_set_name(accessible, options_.brand.c_str());
            }
        }
        // One time is read for the whole picture, so flap, card and colour belong to the same
        // instant.
        const Micros now = frame_time();
        ViewState state;
        state.flap_angle = sequence_.flap_angle(now);
        state.card_offset = sequence_.card_offset(now);
        state.colour_blend = sequence_.colour_blend(now);
        state.status_row = status_row();
        // Microseconds become turns: a time of 2,500,000 gives phase 2.5, two full turns and a
        // half.
        state.spinner_phase = static_cast<double>(now) / 1e6 * kSpinnerTurnsPerSecond;
        state.logo = logo_;
        zelvo_installer::draw(cr, state);
    }

   private:
    // The row outlasts the installation itself: once complete, it stays until the colour
    // transition has finished.
    bool status_row() const {
        return installation_.busy() || (installation_.complete() && !sequence_.finished_color_transition());
    }

    bool reduce_motion() const {
        // Read anew each time: the setting may change while the installer runs.
        gboolean animations = TRUE;
        g_object_get(gtk_widget_get_settings(widget_), "gtk-enable-animations", &animations, nullptr);
        return !animations;
    }

    Micros frame_time() const {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(widget_);
        // Without a frame clock the monotonic clock stands in; both count microseconds on the same
        // time scale, so the animation does not jump between them.
        return clock ? gdk_frame_clock_get_frame_time(clock) : g_get_monotonic_time();
    }

    // Something to draw changed or started to move: draw it and keep frames
    // coming while anything moves.
    void changed() {
        gtk_widget_queue_draw(widget_);
        // A nonzero tick_ means a callback is already running, so repeated changes never add a
        // second one.
        if (!tick_ && gtk_widget_get_realized(widget_))
            tick_ = gtk_widget_add_tick_callback(widget_, &EnvelopeView::on_tick, this, nullptr);
    }

    static gboolean on_tick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
        return static_cast<EnvelopeView*>(data)->tick(gdk_frame_clock_get_frame_time(clock));
    }

    gboolean tick(Micros now) {
        // Movement comes before the spinner, since a full redraw already includes the status row.
        if (sequence_.moving(now)) {
            gtk_widget_queue_draw(widget_);
            was_moving_ = true;
            return G_SOURCE_CONTINUE;
        }
        if (was_moving_) {
            // The last frame shows every value at rest.
            was_moving_ = false;
            gtk_widget_queue_draw(widget_);
        }
        if (status_row()) {
            // Only the spinner moves: redraw its box when its picture changes.
            const auto step = static_cast<long long>(
                std::floor(static_cast<double>(now) / 1e6 * kSpinnerTurnsPerSecond * kSpinnerSteps));
            // Ticks come at the display's rate, but a redraw is needed only when the floored step
            // differs. If kSpinnerSteps were 8, 2.50 s and 2.60 s would both give step 20, and
            // 2.63 s would give 21.
            if (step != spinner_step_) {
                spinner_step_ = step;
                // The box follows the card's offset and depends on whether there is a logo, so it
                // is worked out afresh.
                const Box box = status_row_box(sequence_.card_offset(now), logo_ != nullptr);
                gtk_widget_queue_draw_area(widget_, static_cast<int>(box.x), static_cast<int>(box.y),
                                           static_cast<int>(std::ceil(box.width)),
                                           static_cast<int>(std::ceil(box.height)));
            }
            return G_SOURCE_CONTINUE;
        }
        // At rest: no frames until something changes again.
        tick_ = 0;
        // Returning G_SOURCE_REMOVE makes GTK drop the callback; tick_ is zeroed first so that
        // changed() can add a new one and detach() does not remove a dead id.
        return G_SOURCE_REMOVE;
    }

    GtkWidget* widget_;
    Installation& installation_;
    EnvelopeViewOptions options_;
    // Declared before sequence_, which is built with it and is destroyed first.
    GlibScheduler scheduler_;
    EnvelopeSequence sequence_;
    std::optional<int> observer_;
    guint tick_ = 0;
    bool started_ = false;
    bool was_moving_ = false;
    // Times are not negative, so -1 matches no real step and the first spinner tick redraws.
    long long spinner_step_ = -1;
    bool logo_loaded_ = false;
    cairo_surface_t* logo_ = nullptr;
};

}  // namespace

// Returns a new widget with a floating reference, which the container it is added to takes over.
GtkWidget* envelope_view_new(Installation& installation, EnvelopeViewOptions options) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, kViewWidth, kViewHeight);
    gtk_widget_set_halign(area, GTK_ALIGN_START);
    gtk_widget_set_valign(area, GTK_ALIGN_START);
    auto* view = new EnvelopeView(area, installation, std::move(options));
    g_object_set_data_full(G_OBJECT(area), "zelvo-envelope-view", view,
                           [](gpointer data) { delete static_cast<EnvelopeView*>(data); });
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) {
                         static_cast<EnvelopeView*>(data)->draw(cr);
                         // FALSE lets any further "draw" handlers run.
                         return gboolean(FALSE);
                     }),
                     view);
    g_signal_connect(area, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<EnvelopeView*>(data)->mapped();
                     }),
                     view);
    // "destroy" can come while others still hold references to the widget, so work stops here
    // without waiting for the deletion.
    g_signal_connect(area, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<EnvelopeView*>(data)->detach();
                     }),
                     view);
    return area;
}

}  // namespace zelvo_installer
