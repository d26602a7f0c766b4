// The installer's logo file, decoded as SVG or as a raster by its extension and
// then drawn on the card: never a crash, and a logo is always the 160 x 140
// bitmap. The first byte picks the extension, the rest is the file.
#include <cairo.h>

#include <cstdlib>
#include <span>

#include "fuzz_target.hpp"
#include "logo.hpp"
#include "render.hpp"

FUZZ_TARGET(installer_logo) {
    if (size == 0) return;
    const char* extension = (data[0] & 1) ? "png" : "svg";
    const auto logo = zelvo_installer::render_logo(std::span(data + 1, size - 1), extension);
    if (!logo) return;
    if (cairo_image_surface_get_width(logo.get()) != zelvo_installer::kLogoPixelsWide ||
        cairo_image_surface_get_height(logo.get()) != zelvo_installer::kLogoPixelsHigh)
        std::abort();
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, zelvo_installer::kViewWidth,
                                                         zelvo_installer::kViewHeight);
    cairo_t* cr = cairo_create(target);
    zelvo_installer::ViewState state;
    state.flap_angle = -180;
    state.card_offset = 140;
    state.logo = logo.get();
    zelvo_installer::draw(cr, state);
    cairo_destroy(cr);
    cairo_surface_destroy(target);
}
