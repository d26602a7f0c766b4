#include "connectors/capture/png_write.hpp"

#include <csetjmp>

#include <png.h>

namespace drevon_connector_core::connectors::capture {

namespace {

// Larger than any size shrinking makes from a 4096 x 4096 capture (3072 x 3072
// RGBA is 36 MiB).
constexpr std::size_t LARGE_RASTER_BYTES = 48u << 20;

void write_to_string(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void flush_nothing(png_structp) {}
void silent_warning(png_structp, png_const_charp) {}
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool opaque(const Raster& raster) {
    if (raster.channels != 4) return true;
    const std::uint8_t* p = raster.pixels.data();
    const std::uint8_t* end = p + raster.pixels.size();
    unsigned all = 0xFF;
    for (p += 3; p < end; p += 4) all &= *p;
    return all == 0xFF;
}

struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~Writer() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// Every step that can longjmp; nothing here has a destructor.
bool write_with(Writer& w, const Raster& raster, bool as_rgb, std::string* out) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_set_write_fn(w.png, out, write_to_string, flush_nothing);
    if (raster.pixels.size() <= LARGE_RASTER_BYTES) {
        // Written once per capture, at its final size, so it can take zlib's
        // usual effort and libpng's adaptive row filters.
        png_set_compression_level(w.png, 6);
    } else {
        // Only a source larger than the tools capture, whose PNG is small for
        // its size, yields a raster this large; it fits the budget easily, and
        // the adaptive filters alone would take most of a second.
        png_set_compression_level(w.png, 1);
        png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    }
    png_set_IHDR(w.png, w.info, raster.width, raster.height, 8, as_rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    // An opaque RGBA raster drops its fourth byte on the way out.
    if (as_rgb && raster.channels == 4) png_set_filler(w.png, 0, PNG_FILLER_AFTER);
    for (std::uint32_t y = 0; y < raster.height; ++y) png_write_row(w.png, raster.row(y));
    png_write_end(w.png, nullptr);
    return true;
}

}  // namespace

std::optional<std::string> encode_png(const Raster& raster) {
    if (raster.width == 0 || raster.height == 0 || (raster.channels != 3 && raster.channels != 4)) return std::nullopt;
    Writer w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, silent_warning);
    if (!w.png) return std::nullopt;
    w.info = png_create_info_struct(w.png);
    if (!w.info) return std::nullopt;
    std::string out;
    if (!write_with(w, raster, opaque(raster), &out)) return std::nullopt;
    return out;
}

}  // namespace drevon_connector_core::connectors::capture
