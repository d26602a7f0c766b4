#pragma once
// The window's own close, minimise and zoom buttons (the window has no title
// bar), in a clear container with rounded corners that the window places at
// x 30, y 62. Zoom stays inactive: the window cannot be resized.
#include <functional>

#include <gtk/gtk.h>

namespace zelvo_installer {

inline constexpr int CONTROLS_X = 30;
inline constexpr int CONTROLS_Y = 62;

struct WindowControlActions {
    std::function<void()> close;
    std::function<void()> minimise;
};

// The container with its three buttons; the actions are kept for its lifetime.
GtkWidget* window_controls_new(WindowControlActions actions);

}  // namespace zelvo_installer
