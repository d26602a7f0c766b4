#pragma once
// Everything one frame of the installer's envelope shows.
#include <cairo.h>

namespace zelvo_installer {

struct ViewState {
    double flap_angle = 0.0;     // degrees: 0 closed, -180 fully open
    double card_offset = 240.0;  // the card's top edge: 240 inside, 140 out
    double colour_blend = 0.0;   // 0 the warm beige, 1 the rose after a success
    bool status_row = false;     // the spinner and "Installing…"
    double spinner_phase = 0.0;  // turns of the spinner, any real number
    cairo_surface_t* logo = nullptr;  // the 160 x 140 logo bitmap, or none
};

inline constexpr int kViewWidth = 520;
inline constexpr int kViewHeight = 540;

}  // namespace zelvo_installer
