#pragma once
// Cubic Bézier timing curves from (0, 0) to (1, 1), written (a, b, c, d) like a
// CSS cubic-bezier: the control points are (a, b) and (c, d).

namespace zelvo_installer {

struct TimingCurve {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 1.0;
    double y2 = 1.0;

    // The eased progress for a time fraction; fractions outside 0..1 are clamped.
    double operator()(double fraction) const;
};

inline constexpr TimingCurve kEaseInOut{0.42, 0.0, 0.58, 1.0};
inline constexpr TimingCurve kFlapCurve{0.42, 0.0, 0.25, 1.0};
inline constexpr TimingCurve kCardCurve{0.25, 0.1, 0.25, 1.0};

}  // namespace zelvo_installer
