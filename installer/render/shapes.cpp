#include "shapes.hpp"

namespace zelvo_installer {
namespace {

PathOp move(double x, double y) { return {PathOp::Kind::move, {x, y}, {}}; }
PathOp line(double x, double y) { return {PathOp::Kind::line, {x, y}, {}}; }
PathOp quad(double x, double y, double cx, double cy) { return {PathOp::Kind::quad, {x, y}, {cx, cy}}; }
PathOp close() { return {PathOp::Kind::close, {}, {}}; }

}  // namespace

Outline envelope_flap(double w, double h) {
    const double mx = w / 2;
    // The rounding is fixed in points: the curve leaves the slanted edges 8
    // above the bottom edge and touches it exactly at the centre.
    return {move(0, 0), line(w, 0), line(mx + 19, h - 8), quad(mx - 19, h - 8, mx, h + 8), line(0, 0), close()};
}

Outline envelope_front(double w, double h) {
    const double left = 0.36 * w;
    const double right = 0.64 * w;
    const double top = 0.32 * h;
    return {move(0, h),
            line(left - 6, top + 5),
            quad(left + 6, top, left, top),
            line(right - 6, top),
            quad(right + 6, top + 5, right, top),
            line(w, h),
            close()};
}

Outline envelope_sides(double w, double h) {
    const double mx = w / 2;
    return {move(0, 0),         line(0.36 * w, 0.38 * h), line(mx, 0.64 * h), line(0, h),  close(),
            move(w, 0),         line(0.64 * w, 0.38 * h), line(mx, 0.64 * h), line(w, h),  close()};
}

void append_outline(cairo_t* cr, const Outline& outline) {
    Point current{};
    Point start{};
    for (const PathOp& op : outline) {
        switch (op.kind) {
            case PathOp::Kind::move:
                cairo_move_to(cr, op.to.x, op.to.y);
                current = start = op.to;
                break;
            case PathOp::Kind::line:
                cairo_line_to(cr, op.to.x, op.to.y);
                current = op.to;
                break;
            case PathOp::Kind::quad: {
                // A quadratic curve is the cubic whose control points lie two
                // thirds of the way from each end towards the quadratic's one.
                const Point c1{current.x + 2.0 / 3.0 * (op.control.x - current.x),
                               current.y + 2.0 / 3.0 * (op.control.y - current.y)};
                const Point c2{op.to.x + 2.0 / 3.0 * (op.control.x - op.to.x),
                               op.to.y + 2.0 / 3.0 * (op.control.y - op.to.y)};
                cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, op.to.x, op.to.y);
                current = op.to;
                break;
            }
            case PathOp::Kind::close:
                cairo_close_path(cr);
                current = start;
                break;
        }
    }
}

}  // namespace zelvo_installer
