#pragma once
// An 8-bit image in memory: rows of RGB (3 channels) or RGBA (4 channels,
// straight alpha), top to bottom, without padding.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace drevon_connector_core::connectors::capture {

struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 0;
    std::vector<std::uint8_t> pixels;

    std::size_t row_bytes() const { return std::size_t{width} * channels; }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * row_bytes(); }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * row_bytes(); }
};

}  // namespace drevon_connector_core::connectors::capture
