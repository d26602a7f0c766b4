#include "timing_curve.hpp"

#include <algorithm>
#include <cmath>

namespace zelvo_installer {
namespace {

// One coordinate of the curve at parameter t, with end points 0 and 1.
double bezier(double p1, double p2, double t) {
    const double u = 1.0 - t;
    return 3.0 * u * u * t * p1 + 3.0 * u * t * t * p2 + t * t * t;
}

double bezier_slope(double p1, double p2, double t) {
    const double u = 1.0 - t;
    return 3.0 * u * u * p1 + 6.0 * u * t * (p2 - p1) + 3.0 * t * t * (1.0 - p2);
}

}  // namespace

double TimingCurve::operator()(double fraction) const {
    const double x = std::clamp(fraction, 0.0, 1.0);
    if (x == 0.0 || x == 1.0) return x;
    constexpr double kTolerance = 1e-7;

    // Newton's method converges in a few steps where the curve's x is steep
    // enough; where the slope flattens out it can wander, so bisection (x grows
    // monotonically in t because x1 and x2 lie in 0..1) finishes the job.
    double t = x;
    for (int i = 0; i < 8; ++i) {
        const double error = bezier(x1, x2, t) - x;
        if (std::abs(error) < kTolerance) return bezier(y1, y2, t);
        const double slope = bezier_slope(x1, x2, t);
        if (std::abs(slope) < 1e-6) break;
        t -= error / slope;
        if (t < 0.0 || t > 1.0) break;
    }
    double low = 0.0;
    double high = 1.0;
    t = x;
    for (int i = 0; i < 60; ++i) {
        const double value = bezier(x1, x2, t);
        if (std::abs(value - x) < kTolerance) break;
        if (value < x) low = t; else high = t;
        t = 0.5 * (low + high);
    }
    return bezier(y1, y2, t);
}

}  // namespace zelvo_installer
