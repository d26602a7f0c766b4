#pragma once
// The installer's picture: the envelope, its flap, the card with the logo and
// the status row, drawn with cairo into any target (a window or an image).
#include <cairo.h>

#include "view_state.hpp"

namespace zelvo_installer {

// Draws one frame into the 520 x 540 area at the current origin. The area's
// background is left as it is. Main thread only: caches kept per thread hold
// the shadows and the flap's face between frames.
void draw(cairo_t* cr, const ViewState& state);

// Where the status row's spinner sits for a card at `card_offset`, so a caller
// can redraw only that while nothing else moves.
struct Box {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};
Box status_row_box(double card_offset, bool with_logo);

// The spinner's drawing changes in steps; this many per turn.
inline constexpr int kSpinnerSteps = 8;

}  // namespace zelvo_installer
