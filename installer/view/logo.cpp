/*
 * Turns an image file into a cairo bitmap of one fixed size, or into null when a step on the way
 * fails. load_logo reads the bytes and passes them with the extension to render_logo, which picks
 * the SVG or the raster path. Both paths ask fit_logo where the picture belongs and draw it there
 * on a transparent canvas, so the margins stay see-through. installer_logo stores the first
 * outcome for the life of the process, a failure included.
 */
#include "logo.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo_installer {
namespace {

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

LogoBitmap empty_bitmap() {
    LogoBitmap bitmap(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kLogoPixelsWide, kLogoPixelsHigh));
    // cairo reports a failed creation through the surface's status and never by a null pointer, so
    // a plain null check would miss it.
    if (cairo_surface_status(bitmap.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return bitmap;  // a new image surface is fully transparent
}

LogoBitmap render_svg(std::span<const std::uint8_t> bytes) {
    GError* error = nullptr;
    // From memory and without a base file, so the drawing cannot pull in other files.
    GObjectPtr<RsvgHandle> handle(rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error));
    // Clearing also resets the pointer to null, which GLib requires before the same variable goes
    // into the render call below.
    g_clear_error(&error);
    if (!handle) return nullptr;
    double width = 0.0;
    double height = 0.0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height)) {
        // Without an absolute size the view box still gives the proportions.
        gboolean has_width = FALSE;
        gboolean has_height = FALSE;
        gboolean has_viewbox = FALSE;
        RsvgLength w{};
        RsvgLength h{};
        RsvgRectangle viewbox{};
        rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_width, &w, &has_height, &h, &has_viewbox, &viewbox);
        // Only the proportions count from here on: a view box of 24 x 24 gives the scale 140 / 24
        // and a 140 x 140 picture at x 10. With neither a size nor a view box there is nothing to
        // fit.
        if (!has_viewbox) return nullptr;
        width = viewbox.width;
        height = viewbox.height;
    }
    const auto fit = fit_logo(width, height);
    if (!fit) return nullptr;
    LogoBitmap bitmap = empty_bitmap();
    if (!bitmap) return nullptr;
    cairo_t* cr = cairo_create(bitmap.get());
    // librsvg scales the document into this rectangle itself, so the context needs no transform,
    // unlike in render_raster.
    const RsvgRectangle viewport{fit->x, fit->y, fit->width, fit->height};
    const bool drawn = rsvg_handle_render_document(handle.get(), cr, &viewport, &error);
    g_clear_error(&error);
    cairo_destroy(cr);
    if (!drawn) return nullptr;
    cairo_surface_flush(bitmap.get());
    return bitmap;
}

// gdk-pixbuf's straight RGB(A) bytes as a premultiplied cairo image.
LogoBitmap to_surface(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // The loop below reads one byte per sample, three per pixel and a fourth with alpha; another
    // layout would be misread or read past the pixel.
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < (alpha ? 4 : 3)) return nullptr;
    LogoBitmap surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
    const int source_stride = gdk_pixbuf_get_rowstride(pixbuf);
    unsigned char* target = cairo_image_surface_get_data(surface.get());
    const int target_stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < height; ++y) {
        // Rows may end in padding, so each one starts at a multiple of the stride and not of the
        // width. The cast keeps the product from overflowing an int.
        const guchar* in = source + static_cast<std::size_t>(y) * source_stride;
        auto* out = reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(y) * target_stride);
        for (int x = 0; x < width; ++x, in += channels) {
            const std::uint32_t a = alpha ? in[3] : 255;
            // Adding 127 rounds to the nearest value: c 201 with a 128 gives (25728 + 127) / 255 =
            // 101, where plain division would give 100. At a 255 the colour is unchanged.
            const auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            out[x] = (a << 24) | (pre(in[0]) << 16) | (pre(in[1]) << 8) | pre(in[2]);
        }
    }
    // The pixels were written behind cairo's back; it has to be told before the surface serves as
    // a source.
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

LogoBitmap render_raster(std::span<const std::uint8_t> bytes) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
    g_clear_error(&error);
    // The loader is closed even after a failed write, because it must not be released while still
    // open. Closing also finishes the decoding, so a truncated file may fail only here.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    g_clear_error(&error);
    if (!written || !closed) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (!pixbuf) return nullptr;
    const auto fit = fit_logo(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    if (!fit) return nullptr;
    LogoBitmap source = to_surface(pixbuf);
    LogoBitmap bitmap = source ? empty_bitmap() : nullptr;
    if (!bitmap) return nullptr;
    cairo_t* cr = cairo_create(bitmap.get());
    // The offset is in bitmap pixels, so it has to come before the scale. For a 4 x 1 image, scale
    // 40 and y 50, the reverse order would move the picture down by 2000.
    cairo_translate(cr, fit->x, fit->y);
    cairo_scale(cr, fit->scale, fit->scale);
    cairo_set_source_surface(cr, source.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Repeats the edge pixels outwards, so that filtering at the border doesn't mix in
    // transparency.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(bitmap.get());
    return bitmap;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking the character as unsigned matters: std::tolower is undefined for negative values
    // other than EOF.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::optional<LogoFit> fit_logo(double source_width, double source_height) {
    // Written as negated comparisons because NaN compares false with everything and would slip
    // through "<= 0".
    if (!(source_width > 0.0) || !(source_height > 0.0) || !std::isfinite(source_width) ||
        !std::isfinite(source_height))
        return std::nullopt;
    // The smaller ratio makes both sides fit: 200 x 100 gives 0.8 and 1.4, so the result is 160 x
    // 80 at y 30.
    const double scale = std::min(kLogoPixelsWide / source_width, kLogoPixelsHigh / source_height);
    // A tiny but positive size such as 1e-310 passes the first check, yet its scale overflows to
    // infinity.
    if (!(scale > 0.0) || !std::isfinite(scale)) return std::nullopt;
    const double width = source_width * scale;
    const double height = source_height * scale;
    return LogoFit{scale, (kLogoPixelsWide - width) / 2.0, (kLogoPixelsHigh - height) / 2.0, width, height};
}

LogoBitmap render_logo(std::span<const std::uint8_t> bytes, std::string_view extension) {
    if (bytes.empty()) return nullptr;
    return lower(extension) == "svg" ? render_svg(bytes) : render_raster(bytes);
}

LogoBitmap load_logo(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code overload returns false instead of throwing for a missing file, and folders
    // are turned away before a stream is opened on them.
    if (!std::filesystem::is_regular_file(file, error)) return nullptr;
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::vector<std::uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return nullptr;  // a read error
    }
    std::string extension = file.extension().string();
    // extension() includes the dot, which render_logo doesn't expect. A name without an extension
    // stays empty and takes the raster path.
    if (!extension.empty()) extension.erase(0, 1);
    return render_logo(bytes, extension);
}

cairo_surface_t* installer_logo(const std::filesystem::path& file) {
    static std::once_flag once;
    static LogoBitmap logo;
    // Concurrent first callers wait for a single load. The static keeps ownership, so callers must
    // not destroy the surface they get.
    std::call_once(once, [&] { logo = load_logo(file); });
    return logo.get();
}

}  // namespace zelvo_installer
