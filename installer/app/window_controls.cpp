/*
 * Draws the window's three round buttons by hand and places them at a fixed offset from the top
 * left. Each button is a drawing area with a heap Button attached: the pointer handlers change its
 * hovered and pressed flags and queue a redraw, draw_button paints from those flags, and a
 * completed click runs the stored action.
 */
#include "window_controls.hpp"

#include <cmath>
#include <string_view>

namespace zelvo_installer {
namespace {

// Each button is a 14 x 14 frame holding a 12-point disc, 6 points apart; the
// container adds 6 points left and right and 4 at the top and bottom.
constexpr int BUTTON_SIZE = 14;
// With three buttons the row is 3 x 14 + 2 x 6 = 54 wide, or 66 with both side margins, and 14 + 2
// x 4 = 22 high.
constexpr int BUTTON_GAP = 6;
constexpr int PAD_SIDE = 6;
constexpr int PAD_END = 4;

struct ButtonLook {
    double red, green, blue;
    const char* name;
    bool active;
};

// State of one button, shared by its draw and pointer handlers through a raw pointer.
struct Button {
    ButtonLook look;
    std::function<void()> action;
    bool hovered = false;
    bool pressed = false;
};

gboolean draw_button(GtkWidget* widget, cairo_t* cr, gpointer data) {
    const auto* button = static_cast<Button*>(data);
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    const double cx = width / 2, cy = height / 2, radius = 6;
    // A held button is darkened by scaling its colour: a red of 0.99 becomes about 0.84.
    const double shade = button->pressed ? 0.85 : 1.0;
    cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, button->look.red * shade, button->look.green * shade, button->look.blue * shade);
    // Filling with preserve keeps the circle as the current path, so the stroke below can outline
    // it; a plain fill would clear it.
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
    // The glyph shows only under the pointer and only on an active button: a cross for "Close", a
    // dash for any other name.
    if (button->hovered && button->look.active) {
        cairo_set_source_rgba(cr, 0.25, 0.1, 0.05, 0.75);
        cairo_set_line_width(cr, 1.2);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        if (std::string_view(button->look.name) == "Close") {
            cairo_move_to(cr, cx - 2.5, cy - 2.5);
            cairo_line_to(cr, cx + 2.5, cy + 2.5);
            cairo_move_to(cr, cx + 2.5, cy - 2.5);
            cairo_line_to(cr, cx - 2.5, cy + 2.5);
        } else {
            cairo_move_to(cr, cx - 3, cy);
            cairo_line_to(cr, cx + 3, cy);
        }
        cairo_stroke(cr);
    }
    return TRUE;
}

GtkWidget* button_new(ButtonLook look, std::function<void()> action) {
    auto* button = new Button{look, std::move(action)};
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, BUTTON_SIZE, BUTTON_SIZE);
    // A drawing area has no text of its own, so assistive technology needs the name set here.
    atk_object_set_name(gtk_widget_get_accessible(area), look.name);
    // GTK delivers no button events to an insensitive widget, so an inactive button cannot be
    // clicked.
    gtk_widget_set_sensitive(area, look.active);
    // A drawing area does not ask for these events by default; without the mask the handlers below
    // would not run.
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                                    GDK_LEAVE_NOTIFY_MASK);
    // Ties the Button's lifetime to the widget: the handlers borrow the pointer, and it is deleted
    // when the area is finalised.
    g_object_set_data_full(G_OBJECT(area), "button", button, [](gpointer data) { delete static_cast<Button*>(data); });
    g_signal_connect(area, "draw", G_CALLBACK(draw_button), button);
    g_signal_connect(area, "enter-notify-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) {
                         static_cast<Button*>(data)->hovered = true;
                         gtk_widget_queue_draw(widget);
                         return FALSE;
                     }),
                     button);
    g_signal_connect(area, "leave-notify-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) {
                         auto* button = static_cast<Button*>(data);
                         // Leaving also cancels the press. Press, move out, move back in and
                         // release: hovered is true again but pressed is false, so no action runs.
                         button->hovered = button->pressed = false;
                         gtk_widget_queue_draw(widget);
                         return FALSE;
                     }),
                     button);
    // Presses end here, so a press on a button never starts a window drag.
    g_signal_connect(area, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer data) {
                         if (event->button == 1) {
                             static_cast<Button*>(data)->pressed = true;
                             gtk_widget_queue_draw(widget);
                         }
                         // Other mouse buttons are consumed too, though only button 1 changes the
                         // state.
                         return TRUE;
                     }),
                     button);
    g_signal_connect(area, "button-release-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer data) {
                         auto* button = static_cast<Button*>(data);
                         // Must be worked out before pressed is cleared on the next line, or no
                         // release would count as a click.
                         const bool clicked = event->button == 1 && button->pressed && button->hovered;
                         button->pressed = false;
                         gtk_widget_queue_draw(widget);
                         // The action may be empty, as it is for Zoom, and calling an empty
                         // std::function would throw.
                         if (clicked && button->action) button->action();
                         return TRUE;
                     }),
                     button);
    return area;
}

}  // namespace

GtkWidget* window_controls_new(WindowControlActions actions) {
    GtkWidget* container = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, BUTTON_GAP);
    gtk_widget_set_name(container, "window-controls");
    gtk_widget_set_margin_start(container, PAD_SIDE);
    gtk_widget_set_margin_end(container, PAD_SIDE);
    gtk_widget_set_margin_top(container, PAD_END);
    gtk_widget_set_margin_bottom(container, PAD_END);
    gtk_box_pack_start(GTK_BOX(container), button_new({0.99, 0.37, 0.34, "Close", true}, std::move(actions.close)),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(container),
                       button_new({0.99, 0.74, 0.18, "Minimise", true}, std::move(actions.minimise)), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(container), button_new({0.80, 0.79, 0.78, "Zoom", false}, nullptr), FALSE, FALSE, 0);

    // The frame: clear, corner radius 10, at x 30 and y 62 of the window.
    GtkWidget* frame = gtk_event_box_new();
    gtk_widget_set_name(frame, "window-controls-frame");
    // This gives the event box an input-only window: it can receive events but paints nothing over
    // what lies behind it.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(frame), FALSE);
    gtk_container_add(GTK_CONTAINER(frame), container);
    // Start alignment keeps the frame at its natural size and makes the two margins offsets from
    // the parent's top left corner; the default fill would stretch it across the space it is
    // given.
    gtk_widget_set_halign(frame, GTK_ALIGN_START);
    gtk_widget_set_valign(frame, GTK_ALIGN_START);
    gtk_widget_set_margin_start(frame, CONTROLS_X);
    gtk_widget_set_margin_top(frame, CONTROLS_Y);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "#window-controls-frame { background: transparent; border-radius: 10px; }",
                                    -1, nullptr);
    // The provider applies to this one style context, not to the children or the whole screen. The
    // context takes its own reference, so the local one is dropped below.
    gtk_style_context_add_provider(gtk_widget_get_style_context(frame), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return frame;
}

}  // namespace zelvo_installer
