#pragma once
// KiCad's SVG drawings as PNG images: the longer side scaled to 2000 pixels, on
// opaque white. Pure and CPU-bound: callers run it on the blocking pool.
#include <expected>
#include <string>
#include <string_view>

namespace drevon_connector_core::connectors::kicad {

// The PNG bytes, or a message for the caller.
std::expected<std::string, std::string> rasterize(std::string_view svg);

}  // namespace drevon_connector_core::connectors::kicad
