// Time to draw one 520 x 540 frame of the envelope, by kind of frame. Run by
// hand (built with -DZELVO_BENCH=ON), ideally pinned to one core:
//   taskset -c 2 build/default/installer/render/zelvo_installer_render_bench
// The aim is well under 4 ms a frame, so 60 frames a second hold.
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "render.hpp"

using namespace zelvo_installer;

namespace {

void measure(const char* name, const std::function<ViewState(int)>& frame) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kViewWidth, kViewHeight);
    constexpr int kWarmUp = 20;
    constexpr int kFrames = 600;
    std::vector<double> times;
    for (int i = 0; i < kWarmUp + kFrames; ++i) {
        const ViewState state = frame(i);
        const auto start = std::chrono::steady_clock::now();
        cairo_t* cr = cairo_create(surface);
        // What a window's frame does first: clear its background.
        cairo_set_source_rgb(cr, 0.97, 0.96, 0.93);
        cairo_paint(cr);
        draw(cr, state);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        if (i >= kWarmUp) times.push_back(spent.count());
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    std::printf("%-34s mean %.3f ms  median %.3f ms  p95 %.3f ms  max %.3f ms\n", name, sum / times.size(),
                times[times.size() / 2], times[times.size() * 95 / 100], times.back());
    cairo_surface_destroy(surface);
}

}  // namespace

int main() {
    measure("closed, at rest", [](int) { return ViewState{0, 240, 0, false, 0, nullptr}; });
    measure("open, card out, at rest", [](int) { return ViewState{-180, 140, 0, false, 0, nullptr}; });
    measure("flap turning (every angle)", [](int i) {
        return ViewState{-180.0 * (i % 120) / 119.0, 240, 0, false, 0, nullptr};
    });
    measure("flap turning and card sliding", [](int i) {
        const double t = (i % 120) / 119.0;
        return ViewState{-180.0 * t, 240 - 100 * t, 0, false, 0, nullptr};
    });
    measure("installing (spinner)", [](int i) { return ViewState{-180, 140, 0, true, i / 60.0, nullptr}; });
    measure("colours blending (face redrawn)", [](int i) {
        return ViewState{-180, 140, (i % 180) / 179.0, true, i / 60.0, nullptr};
    });
    return 0;
}
