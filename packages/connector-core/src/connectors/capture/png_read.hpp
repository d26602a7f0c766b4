#pragma once
// Reading a PNG capture: its header on its own, so a capture can be judged
// before any pixel is allocated, and then its rows one at a time, so a caller
// that reduces the image never holds it whole.
#include <cstdint>
#include <optional>
#include <string_view>

namespace drevon_connector_core::connectors::capture {

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t color_type = 0;
    bool interlaced = false;
};

// The IHDR of a PNG file; none when the bytes do not begin with the PNG
// signature and a well-formed IHDR chunk.
std::optional<PngHeader> read_png_header(std::string_view bytes);

// Takes decoded rows: 8-bit RGB (3 channels) or RGBA (4 channels, straight
// alpha), top to bottom.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Once, before the first row; false stops the decoding.
    virtual bool begin(std::uint32_t width, std::uint32_t height, unsigned channels) = 0;
    virtual void row(const std::uint8_t* pixels) = 0;
};

// Decodes the PNG file in `bytes` into `sink`: palette, grey and 16-bit images
// arrive as 8-bit RGB, with alpha when the file has any. False when the file is
// not a sound PNG or the sink refused it.
bool decode_png(std::string_view bytes, RowSink& sink);

}  // namespace drevon_connector_core::connectors::capture
