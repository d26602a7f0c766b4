/*
 * Builds a blank drawing area that drives the install sequence: its first map starts a timer that
 * calls install(), and property changes are posted to the main loop, where completion turns into
 * closing and closing ends in open_connector or on_folded. One heap State, owned by the widget, is
 * shared by observer, timer and posted work, so the widget must outlive them.
 */
#include "envelope_view.hpp"

#include "main_thread.hpp"

namespace zelvo_installer {

GtkWidget* envelope_view_new(Installation& installation, EnvelopeViewOptions options) {
    struct State {
        Installation& installation;
        EnvelopeViewOptions options;
        bool started = false;
    };
    auto* state = new State{installation, std::move(options)};
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 520, 540);
    g_object_set_data_full(G_OBJECT(area), "state", state, [](gpointer data) { delete static_cast<State*>(data); });
    installation.add_observer([state](Installation::Property property) {
        if (property != Installation::Property::closing && property != Installation::Property::complete) return;
        post_to_main([state, property] {
            auto& model = state->installation;
            // Completion only sets closing; the connector opens in the branch below, when closing
            // itself is reported and handled in its own posted turn.
            if (property == Installation::Property::complete && model.complete() && !model.closing())
                model.set_closing(true);
            if (property == Installation::Property::closing && model.closing()) {
                if (model.complete()) state->options.open_connector();
                else state->options.on_folded();
            }
        });
    });
    g_signal_connect(area, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* state = static_cast<State*>(data);
                         // A widget can be mapped more than once, so the flag limits the sequence
                         // to one timer.
                         if (state->started) return;
                         state->started = true;
                         // As the envelope does: the install starts 1.5 s after the window shows.
                         g_timeout_add(1500, +[](gpointer data) -> gboolean {
                             auto* state = static_cast<State*>(data);
                             if (!state->installation.closing()) state->installation.install();
                             return G_SOURCE_REMOVE;
                         }, state);
                     }),
                     state);
    return area;
}

}  // namespace zelvo_installer
