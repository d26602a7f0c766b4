#pragma once
// Writing a raster as a PNG file.
#include <optional>
#include <string>

#include "connectors/capture/raster.hpp"

namespace drevon_connector_core::connectors::capture {

// The PNG file of `raster`; an RGBA raster whose every pixel is opaque is
// written as RGB. None when the encoder fails.
std::optional<std::string> encode_png(const Raster& raster);

}  // namespace drevon_connector_core::connectors::capture
