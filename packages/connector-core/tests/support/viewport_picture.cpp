/*
 * Paints a vertical gradient and 400 translucent circles, giving an image with both smooth areas
 * and many edges. The random numbers come from the caller's generator, so a picture depends on
 * that generator's state and moves it on.
 */
#include "support/viewport_picture.hpp"

namespace drevon_connector_core::testing {

cairo_surface_t* viewport_picture(int side, cairo_format_t format, std::mt19937& random) {
    cairo_surface_t* surface = cairo_image_surface_create(format, side, side);
    cairo_t* cr = cairo_create(surface);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 0, side);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0.55, 0.6, 0.68);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0.2, 0.22, 0.25);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 400; ++i) {
        cairo_set_source_rgba(cr, unit(random), unit(random), unit(random), 0.8);
        // The radius goes up to a tenth of the side, and 6.3 is just over a full turn, which
        // closes the circle.
        cairo_arc(cr, unit(random) * side, unit(random) * side, unit(random) * side / 10, 0, 6.3);
        cairo_fill(cr);
    }
    cairo_surface_flush(surface);
    // The context holds its own reference to the gradient, so the order of these two calls is
    // free.
    cairo_pattern_destroy(gradient);
    cairo_destroy(cr);
    return surface;
}

}  // namespace drevon_connector_core::testing
