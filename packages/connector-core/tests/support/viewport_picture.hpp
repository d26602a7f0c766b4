// A picture like a CAD viewport (a shaded background and many shapes), the kind of
// capture plug-ins send, for tests and benchmarks of capture shrinking.
#pragma once

#include <random>

#include <cairo.h>

namespace drevon_connector_core::testing {

// A new side x side surface of `format`; the shapes are drawn with `random`, which
// the caller may go on using. The caller destroys the surface.
cairo_surface_t* viewport_picture(int side, cairo_format_t format, std::mt19937& random);

}  // namespace drevon_connector_core::testing
