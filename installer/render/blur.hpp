#pragma once
// Shadows as blurred, tinted masks: cairo has no blur of its own.
#include <cairo.h>

namespace zelvo_installer {

// A Gaussian blur of an A8 image surface, in place. `sigma` is in device pixels.
void blur_alpha(cairo_surface_t* surface, double sigma);

// The blur's standard deviation for a shadow's blur radius: the radius is taken
// as two standard deviations, the reading CSS gives a shadow's blur.
inline double shadow_sigma(double radius) { return radius / 2.0; }

}  // namespace zelvo_installer
