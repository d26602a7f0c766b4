#include "connectors/capture/area_scale.hpp"

#include <algorithm>

namespace drevon_connector_core::connectors::capture {

namespace {

std::uint8_t to_byte(float value) {
    return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
}

}  // namespace

// On a line of `source` pixels measured in units of 1/target pixel, source
// pixel s spans [s*target, (s+1)*target) and target pixel t spans
// [t*source, (t+1)*source). Since target <= source, a source pixel lies in one
// target pixel or straddles the border of two. Weights are the overlap divided
// by the target pixel's length, so each target pixel's weights add up to 1.
std::vector<AreaScaler::Tap> AreaScaler::taps(std::uint32_t source, std::uint32_t target) {
    std::vector<Tap> result(source);
    for (std::uint64_t s = 0; s < source; ++s) {
        const std::uint64_t start = s * target;
        const std::uint64_t t = start / source;
        const std::uint64_t inside = std::min(start + target, (t + 1) * source) - start;
        result[s] = Tap{static_cast<std::uint32_t>(t), static_cast<float>(inside) / static_cast<float>(source),
                        static_cast<float>(target - inside) / static_cast<float>(source)};
    }
    return result;
}

AreaScaler::AreaScaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width,
                       std::uint32_t target_height, unsigned channels)
    : source_height_(source_height),
      channels_(channels),
      columns_(taps(source_width, target_width)),
      rows_(taps(source_height, target_height)),
      current_(std::size_t{target_width + 1} * channels),
      next_(current_.size()) {
    target_.width = target_width;
    target_.height = target_height;
    target_.channels = channels;
    // Reserved, not filled: the pages are touched only as rows are made, so a
    // source freed as it is read leaves room for them.
    target_.pixels.reserve(target_.row_bytes() * target_height);
    out_row_.resize(target_.row_bytes());
}

namespace {

// One source row added into a target row's sums with the row's vertical weight
// `weight`. `sums` has room for one pixel more than the target row, so a
// source pixel's second weight, 0 at the right edge, needs no test. RGBA
// colour is summed premultiplied by alpha (0..255).
template <unsigned C>
void accumulate_row(const std::uint8_t* pixels, const std::vector<AreaScaler::Tap>& columns, float weight,
                    float* sums) {
    for (const AreaScaler::Tap& tap : columns) {
        float values[C];
        if constexpr (C == 4) {
            const float alpha = pixels[3];
            for (unsigned c = 0; c < 3; ++c) values[c] = pixels[c] * alpha;
            values[3] = alpha;
        } else {
            for (unsigned c = 0; c < C; ++c) values[c] = pixels[c];
        }
        const float first = tap.first * weight;
        const float rest = tap.rest * weight;
        float* into = sums + std::size_t{tap.target} * C;
        for (unsigned c = 0; c < C; ++c) into[c] += values[c] * first;
        for (unsigned c = 0; c < C; ++c) into[C + c] += values[c] * rest;
        pixels += C;
    }
}

void accumulate_row(const std::uint8_t* pixels, unsigned channels, const std::vector<AreaScaler::Tap>& columns,
                    float weight, float* sums) {
    if (channels == 4)
        accumulate_row<4>(pixels, columns, weight, sums);
    else
        accumulate_row<3>(pixels, columns, weight, sums);
}

}  // namespace

void AreaScaler::push_row(const std::uint8_t* pixels) {
    if (source_row_ >= source_height_) return;
    const Tap& tap = rows_[source_row_++];
    accumulate_row(pixels, channels_, columns_, tap.first, current_.data());
    if (tap.rest > 0) accumulate_row(pixels, channels_, columns_, tap.rest, next_.data());
    // The target row is whole once this source row reaches its lower edge.
    const bool last = source_row_ == source_height_;
    const bool row_done = last || rows_[source_row_].target != tap.target;
    if (row_done) {
        emit_row();
        std::swap(current_, next_);
        std::fill(next_.begin(), next_.end(), 0.0f);
    }
}

void AreaScaler::emit_row() {
    if (target_row_ >= target_.height) return;
    ++target_row_;
    std::uint8_t* out = out_row_.data();
    const float* sums = current_.data();
    if (channels_ == 4) {
        for (std::uint32_t x = 0; x < target_.width; ++x, sums += 4, out += 4) {
            const float alpha = sums[3];
            if (alpha < 0.5f) {
                out[0] = out[1] = out[2] = out[3] = 0;
                continue;
            }
            for (int c = 0; c < 3; ++c) out[c] = to_byte(sums[c] / alpha);
            out[3] = to_byte(alpha);
        }
    } else {
        for (std::size_t i = 0; i < out_row_.size(); ++i) out[i] = to_byte(sums[i]);
    }
    target_.pixels.insert(target_.pixels.end(), out_row_.begin(), out_row_.end());
}

Raster scale_down(const Raster& source, std::uint32_t width, std::uint32_t height) {
    AreaScaler scaler(source.width, source.height, width, height, source.channels);
    for (std::uint32_t y = 0; y < source.height; ++y) scaler.push_row(source.row(y));
    return scaler.take();
}

}  // namespace drevon_connector_core::connectors::capture
