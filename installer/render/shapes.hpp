#pragma once
// The envelope's outlines as data: moves, lines, quadratic curves and closings in
// the coordinates of the rectangle they are drawn in (y grows downward).
#include <cairo.h>

#include <vector>

namespace zelvo_installer {

struct Point {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point&) const = default;
};

struct PathOp {
    enum class Kind { move, line, quad, close };
    Kind kind;
    Point to{};
    Point control{};  // quadratic curves only
    bool operator==(const PathOp&) const = default;
};

using Outline = std::vector<PathOp>;

// The flap: a downward triangle over the full top edge with its tip rounded.
Outline envelope_flap(double w, double h);
// The front pocket: a trapezoid from the bottom corners with rounded top corners.
Outline envelope_front(double w, double h);
// The two side panels, meeting below the centre.
Outline envelope_sides(double w, double h);

// Adds the outline to the current path at the current origin. Quadratic curves
// become the cubic curves that trace exactly the same points.
void append_outline(cairo_t* cr, const Outline& outline);

}  // namespace zelvo_installer
