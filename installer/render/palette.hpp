/*
 * Holds two fixed colour sets for the envelope and blends between them field by field: a blend of
 * 0 gives the beige set and 1 the rose set. The ink and paper colours take no part in the blend.
 */
#pragma once
// The envelope's colours, blended between the beige before and the rose after a
// successful install.
namespace zelvo_installer {

struct Rgb {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};

inline constexpr Rgb kInk{0.16, 0.15, 0.14};
inline constexpr Rgb kPaper{0.99, 0.98, 0.95};

struct Palette {
    Rgb back;
    Rgb flap_top;
    Rgb flap_bottom;
    Rgb sides;
    Rgb front_top;
    Rgb front_bottom;
};

inline constexpr Palette kBeige{{0.91, 0.88, 0.82}, {0.91, 0.88, 0.82}, {0.96, 0.94, 0.89},
                                {0.94, 0.92, 0.87}, {0.97, 0.95, 0.90}, {0.91, 0.88, 0.82}};
inline constexpr Palette kRose{{0.94, 0.82, 0.81}, {0.94, 0.82, 0.81}, {0.98, 0.90, 0.89},
                               {0.97, 0.87, 0.86}, {0.99, 0.91, 0.90}, {0.94, 0.82, 0.81}};

// t is not clamped, so it must stay within 0..1 to land between a and b. Half-way, the red of back
// is 0.91 + (0.94 - 0.91) * 0.5 = 0.925.
inline Rgb mix(Rgb a, Rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

inline Palette palette(double blend) {
    return {mix(kBeige.back, kRose.back, blend),           mix(kBeige.flap_top, kRose.flap_top, blend),
            mix(kBeige.flap_bottom, kRose.flap_bottom, blend), mix(kBeige.sides, kRose.sides, blend),
            mix(kBeige.front_top, kRose.front_top, blend), mix(kBeige.front_bottom, kRose.front_bottom, blend)};
}

}  // namespace zelvo_installer
