#pragma once
// Fitting a PNG capture into a byte budget. The sizes it may take form a fixed
// ladder: 3/4 of each side of the size before (rounded down), while three times
// each side stays at least 256, so no side falls below 64. The rung is chosen
// from the budget before any pixel is decoded; the capture is decoded once,
// reduced while it is read, and encoded once. Only when that encoding misses
// the budget does a smaller rung follow, made from the one already in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/capture/png_read.hpp"

namespace drevon_connector_core::connectors::capture {

// The plug-ins capture at most 4096 pixels a side; a capture that declares
// more than 8192 x 8192 pixels is refused before anything is decoded.
inline constexpr std::uint64_t MAX_CAPTURE_PIXELS = 8192ull * 8192ull;

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Whether a capture with this header may be decoded at all.
bool within_bounds(const PngHeader& header);

// The sizes shrinking may produce from `width` by `height`, largest first;
// empty when even the first step would bring a side below 64.
std::vector<Size> shrink_ladder(std::uint32_t width, std::uint32_t height);

// Index of the rung expected to fit: the largest whose predicted PNG size stays
// within `budget`, judged from a PNG of `bytes` bytes at `from`; the last rung
// when none does. Only rungs from `first` on are considered.
std::size_t expected_rung(const std::vector<Size>& ladder, std::size_t first, Size from, std::size_t bytes,
                          std::size_t budget, double exponent);

// The PNG file `png` shrunk to a rung of its ladder whose PNG file has at most
// `budget` bytes. None when the file is not a sound PNG, declares too many
// pixels, has no rung that fits, or memory runs out. `on_step` sees each size
// made.
std::optional<std::string> shrink_png(std::string_view png, std::size_t budget,
                                      const std::function<void(std::uint32_t, std::uint32_t)>& on_step = {});

}  // namespace drevon_connector_core::connectors::capture
