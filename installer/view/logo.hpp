#pragma once
// The brand logo on the card: a resource file of the bundle, decoded once into a
// 160 x 140 bitmap (four pixels per point of its 40 x 35 box), or no logo at all.
#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace zelvo_installer {

inline constexpr int kLogoPixelsWide = 160;
inline constexpr int kLogoPixelsHigh = 140;

// Where a source of sw x sh lands in the bitmap: scaled to fit, aspect ratio
// kept, centred. None for a size without a finite scale.
struct LogoFit {
    double scale = 0.0;
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};
std::optional<LogoFit> fit_logo(double source_width, double source_height);

struct LogoSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using LogoBitmap = std::unique_ptr<cairo_surface_t, LogoSurfaceDeleter>;

// Decodes an image's bytes into the logo bitmap: SVG through librsvg when the
// extension says "svg", any other format through gdk-pixbuf. None on any failure.
LogoBitmap render_logo(std::span<const std::uint8_t> bytes, std::string_view extension);

// Reads `file` and renders it; its extension picks the decoder. None when the
// file is missing or unreadable.
LogoBitmap load_logo(const std::filesystem::path& file);

// The process's logo: loaded from `file` on the first call, kept for good; later
// calls return the same bitmap (or none) whatever file they name.
cairo_surface_t* installer_logo(const std::filesystem::path& file);

}  // namespace zelvo_installer
