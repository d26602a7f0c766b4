#pragma once
// Shrinking by area averaging: each target pixel is the mean of the source area
// it covers, each source pixel weighted by the part of it inside, and, in RGBA,
// by its alpha, so transparent pixels lend no colour. Rows go in one at a time,
// so the source is never held whole.
#include <cstdint>
#include <vector>

#include "connectors/capture/raster.hpp"

namespace drevon_connector_core::connectors::capture {

class AreaScaler {
public:
    // Target sides at most the source's and at least 1. Reserves the target
    // raster (may throw std::bad_alloc).
    AreaScaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width,
               std::uint32_t target_height, unsigned channels);

    // The next source row, `source_width` pixels of `channels` bytes.
    void push_row(const std::uint8_t* pixels);
    // The target, once every source row went in.
    Raster take() { return std::move(target_); }

    struct Tap {
        std::uint32_t target;  // first target index the source pixel falls in
        float first;           // its weight there
        float rest;            // its weight in the next one (0 when it lies inside)
    };

private:
    static std::vector<Tap> taps(std::uint32_t source, std::uint32_t target);
    void emit_row();

    std::uint32_t source_height_;
    unsigned channels_;
    std::vector<Tap> columns_;
    std::vector<Tap> rows_;
    // Sums of the target row being filled and of the row after it, each with
    // one pixel of room past the row's end.
    std::vector<float> current_;
    std::vector<float> next_;
    std::vector<std::uint8_t> out_row_;
    std::uint32_t source_row_ = 0;
    std::uint32_t target_row_ = 0;
    Raster target_;
};

// `source` shrunk to `width` by `height` (may throw std::bad_alloc).
Raster scale_down(const Raster& source, std::uint32_t width, std::uint32_t height);

}  // namespace drevon_connector_core::connectors::capture
