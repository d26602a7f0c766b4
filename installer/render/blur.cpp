/*
 * Blurs an A8 image in place by splitting the two-dimensional Gaussian into a pass along every row
 * and then one along every column, both using the same kernel. That costs two short sums per pixel
 * instead of a whole square of weights.
 */
#include "blur.hpp"

#include <cmath>
#include <vector>

namespace zelvo_installer {
namespace {

std::vector<float> gaussian_kernel(double sigma) {
    // Three standard deviations hold nearly all of the weight: sigma 2 gives radius 6 and 13
    // weights.
    const int radius = static_cast<int>(std::ceil(3.0 * sigma));
    std::vector<float> kernel(2 * radius + 1);
    double sum = 0.0;
    for (int i = -radius; i <= radius; ++i) {
        const double value = std::exp(-(i * i) / (2.0 * sigma * sigma));
        kernel[i + radius] = static_cast<float>(value);
        sum += value;
    }
    // Scales the weights to add up to 1, so the inside of an even area keeps its value.
    for (float& value : kernel) value = static_cast<float>(value / sum);
    return kernel;
}

// One pass along a line of `count` samples `step` apart; outside the image is
// transparent.
void blur_line(unsigned char* first, int count, int step, const std::vector<float>& kernel,
               std::vector<float>& line) {
    const int radius = static_cast<int>(kernel.size() / 2);
    line.assign(count, 0.0f);
    // The line is copied first, because results overwrite the pixels that later sums still need.
    for (int i = 0; i < count; ++i) line[i] = first[i * step];
    for (int i = 0; i < count; ++i) {
        float sum = 0.0f;
        // Trims the kernel to samples inside the image: with radius 6, pixel 2 starts at weight 4,
        // which falls on sample 0.
        const int from = i - radius < 0 ? radius - i : 0;
        const int to = i + radius >= count ? radius + (count - 1 - i) : 2 * radius;
        for (int k = from; k <= to; ++k) sum += kernel[k] * line[i + k - radius];
        // Rounding in the weights could push a full sum just above 255, which would not fit in a
        // byte.
        first[i * step] = static_cast<unsigned char>(std::lround(std::fmin(sum, 255.0f)));
    }
}

}  // namespace

void blur_alpha(cairo_surface_t* surface, double sigma) {
    if (sigma <= 0.0 || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_A8) return;
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    if (!data) return;
    const std::vector<float> kernel = gaussian_kernel(sigma);
    std::vector<float> line;
    for (int y = 0; y < height; ++y) blur_line(data + y * stride, width, 1, kernel, line);
    for (int x = 0; x < width; ++x) blur_line(data + x, height, stride, kernel, line);
    // Tells cairo that the pixels changed behind its back, the counterpart of the flush before
    // reading.
    cairo_surface_mark_dirty(surface);
}

}  // namespace zelvo_installer
