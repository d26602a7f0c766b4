#include "connectors/capture/shrink.hpp"

#include <cmath>
#include <memory>
#include <new>

#include "connectors/capture/area_scale.hpp"
#include "connectors/capture/png_write.hpp"

namespace drevon_connector_core::connectors::capture {

namespace {

// How a capture's PNG size follows its side when shrunk: size ~ side^exponent.
// Measured on screenshots and noise, the exponent runs from about 1.15 (clean
// shaded scenes, which gain detail per pixel as they shrink) to 2.2 (grain and
// noise, whose size follows the pixel count). The first guess takes 2, the
// hopeful end, so a capture is not shrunk further than it needs; when that
// misses, the second guess starts from our own encoding at the missed size and
// takes 1.1, so that it lands within the budget and a third encoding is rare.
constexpr double FIRST_EXPONENT = 2.0;
constexpr double CORRECTION_EXPONENT = 1.1;
// The second guess also keeps 5% clear of the budget: a rung made from the
// missed raster, not from the capture, can come out a little larger than the
// estimate, and a near miss there costs a third encoding.
constexpr double CORRECTION_MARGIN = 0.95;

// Feeds decoded rows into a scaler made once the header is known.
class ScalingSink final : public RowSink {
public:
    explicit ScalingSink(Size target) : target_(target) {}

    bool begin(std::uint32_t width, std::uint32_t height, unsigned channels) override {
        try {
            scaler_ = std::make_unique<AreaScaler>(width, height, target_.width, target_.height, channels);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    void row(const std::uint8_t* pixels) override { scaler_->push_row(pixels); }
    Raster take() { return scaler_->take(); }

private:
    Size target_;
    std::unique_ptr<AreaScaler> scaler_;
};

}  // namespace

bool within_bounds(const PngHeader& header) {
    return std::uint64_t{header.width} * header.height <= MAX_CAPTURE_PIXELS;
}

std::vector<Size> shrink_ladder(std::uint32_t width, std::uint32_t height) {
    std::vector<Size> ladder;
    std::uint64_t w = width;
    std::uint64_t h = height;
    while (3 * w >= 256 && 3 * h >= 256) {
        w = 3 * w / 4;
        h = 3 * h / 4;
        ladder.push_back({static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
    }
    return ladder;
}

std::size_t expected_rung(const std::vector<Size>& ladder, std::size_t first, Size from, std::size_t bytes,
                          std::size_t budget, double exponent) {
    const double from_pixels = double(from.width) * double(from.height);
    for (std::size_t i = first; i < ladder.size(); ++i) {
        const double side_ratio = std::sqrt(double(ladder[i].width) * double(ladder[i].height) / from_pixels);
        if (double(bytes) * std::pow(side_ratio, exponent) <= double(budget)) return i;
    }
    return ladder.size() - 1;
}

std::optional<std::string> shrink_png(std::string_view png, std::size_t budget,
                                      const std::function<void(std::uint32_t, std::uint32_t)>& on_step) {
    const auto header = read_png_header(png);
    if (!header || !within_bounds(*header)) return std::nullopt;
    const std::vector<Size> ladder = shrink_ladder(header->width, header->height);
    if (ladder.empty()) return std::nullopt;

    const Size source{header->width, header->height};
    std::size_t rung = expected_rung(ladder, 0, source, png.size(), budget, FIRST_EXPONENT);
    try {
        ScalingSink sink(ladder[rung]);
        if (!decode_png(png, sink)) return std::nullopt;
        Raster raster = sink.take();
        for (;;) {
            if (on_step) on_step(raster.width, raster.height);
            auto encoded = encode_png(raster);
            if (!encoded) return std::nullopt;
            if (encoded->size() <= budget) return encoded;
            if (rung + 1 >= ladder.size()) return std::nullopt;
            const auto target = static_cast<std::size_t>(double(budget) * CORRECTION_MARGIN);
            rung = expected_rung(ladder, rung + 1, ladder[rung], encoded->size(), target, CORRECTION_EXPONENT);
            raster = scale_down(raster, ladder[rung].width, ladder[rung].height);
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace drevon_connector_core::connectors::capture
