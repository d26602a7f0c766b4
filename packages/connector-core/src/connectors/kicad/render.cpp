/*
 * Turns SVG text into PNG bytes held in memory. rasterize parses the drawing with librsvg, asks
 * document_size for its dimensions and derives one scale for both axes, then draws onto a cairo
 * image surface and encodes it. Failures come back as text, and the library objects sit in owning
 * pointers so that early returns release them.
 */
#include "connectors/kicad/render.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace drevon_connector_core::connectors::kicad {

namespace {

constexpr float LONGER_SIDE = 2000.0F;

struct GObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};

std::string unreadable(std::string_view reason) { return fmt::format("KiCad's SVG could not be read: {}", reason); }

// Takes over the error and frees it, so the pointer must not be used afterwards; a null error
// still gives a message.
std::string take_message(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return message;
}

// The drawing's own size in pixels: its width and height, or its view box when
// it gives no absolute size.
bool document_size(RsvgHandle* handle, double& width, double& height) {
    // Fails for drawings without a usable absolute size, such as a width in percent; the view box
    // then stands in.
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) return true;
    gboolean has_width = FALSE;
    gboolean has_height = FALSE;
    gboolean has_view_box = FALSE;
    RsvgLength ignored_width;
    RsvgLength ignored_height;
    RsvgRectangle view_box;
    rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &ignored_width, &has_height, &ignored_height,
                                         &has_view_box, &view_box);
    if (!has_view_box) return false;
    width = view_box.width;
    height = view_box.height;
    return true;
}

// Rounded up, at least 1, saturated at the largest 32-bit count. Single
// precision on purpose: it decides where a side lands on 2000 or 2001.
std::uint32_t pixel_count(float length, float scale) {
    const float scaled = std::ceil(length * scale);
    // NaN and values below 1 are settled before the cast, as converting NaN or an out-of-range
    // float to an integer is undefined.
    if (std::isnan(scaled) || scaled < 1.0F) return 1;
    // As a float the maximum rounds up to 4294967296, so this comparison catches the first value
    // that no longer fits.
    if (scaled >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(scaled);
}

// Cairo may call this several times for one image, so each piece is appended to the string behind
// target.
cairo_status_t append_bytes(void* target, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(target)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::expected<std::string, std::string> rasterize(std::string_view svg) {
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, GObjectRelease> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
    if (!handle) return std::unexpected(unreadable(take_message(error)));

    double width = 0;
    double height = 0;
    if (!document_size(handle.get(), width, height)) return std::unexpected(unreadable("the drawing has no size"));
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // A side that is NaN is passed over, because the result of std::max with NaN depends on the
    // argument order.
    const float longer = std::isnan(w) ? h : std::isnan(h) ? w : std::max(w, h);
    // One factor for both sides keeps the proportions: 400 by 300 gives a scale of 5 and an image
    // of 2000 by 1500.
    const float scale = LONGER_SIDE / longer;
    const std::uint32_t pixel_width = pixel_count(w, scale);
    const std::uint32_t pixel_height = pixel_count(h, scale);

    // Cairo takes signed sizes, so larger counts are refused before the casts could turn them
    // negative.
    constexpr auto most = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    if (pixel_width > most || pixel_height > most) return std::unexpected(std::string("Image too large."));
    std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(pixel_width), static_cast<int>(pixel_height)));
    // Cairo reports a failed creation through the surface's status rather than a null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return std::unexpected(std::string("Image too large."));
    }

    {
        std::unique_ptr<cairo_t, ContextRelease> context(cairo_create(surface.get()));
        cairo_set_source_rgba(context.get(), 1.0, 1.0, 1.0, 1.0);
        // A new ARGB32 surface is transparent, so the white has to be laid down before the
        // drawing.
        cairo_paint(context.get());
        cairo_scale(context.get(), scale, scale);
        // The viewport stays in the document's own units; the scale set on the context maps it to
        // pixels.
        const RsvgRectangle viewport{0.0, 0.0, width, height};
        if (!rsvg_handle_render_document(handle.get(), context.get(), &viewport, &error)) {
            return std::unexpected(unreadable(take_message(error)));
        }
    }
    cairo_surface_flush(surface.get());

    std::string png;
    const auto written = cairo_surface_write_to_png_stream(surface.get(), append_bytes, &png);
    if (written != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(written)));
    return png;
}

}  // namespace drevon_connector_core::connectors::kicad
