#include "fold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zelvo_installer {

double fold_opacity(double angle_degrees, bool front) {
    const bool turned_over = angle_degrees <= -90.0;
    return turned_over != front ? 1.0 : 0.0;
}

FoldProjection::FoldProjection(double angle_degrees, double width, double height, double perspective) {
    const double radians = angle_degrees * std::numbers::pi / 180.0;
    cos_ = std::cos(radians);
    // A negative angle lifts the flap's lower edge up and towards the viewer.
    toward_viewer_ = -std::sin(radians);
    eye_ = std::max(width, height) / perspective;
}

RowProjection FoldProjection::project(double y) const {
    const double scale = eye_ / (eye_ - y * toward_viewer_);
    return {y * cos_ * scale, scale};
}

double FoldProjection::unproject(double projected_y) const {
    const double denominator = cos_ * eye_ + projected_y * toward_viewer_;
    if (std::abs(denominator) < 1e-12) return std::numeric_limits<double>::infinity();
    return projected_y * eye_ / denominator;
}

double FoldProjection::stretch(double y) const {
    const double depth = eye_ - y * toward_viewer_;
    return cos_ * eye_ * eye_ / (depth * depth);
}

void draw_folded(cairo_t* cr, cairo_surface_t* face, double pad, double width, double height, double x, double y,
                 double angle_degrees) {
    const FoldProjection projection(angle_degrees, width, height);
    const double top = -pad;
    const double bottom = height + pad;
    const double a = projection.project(top).y;
    const double b = projection.project(bottom).y;
    const double from = std::min(a, b);
    const double to = std::max(a, b);
    if (to - from < 1e-9) return;  // edge-on: nothing to see

    // One device pixel row at a time: each shows one line of the face, scaled
    // about the centre by that line's depth.
    double scale_x = 1.0;
    double scale_y = 1.0;
    cairo_surface_get_device_scale(cairo_get_target(cr), &scale_x, &scale_y);
    const double row = 1.0 / scale_y;
    const double centre = width / 2.0;
    const double first = std::floor((y + from) / row) * row;
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(face);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
    for (double row_top = first; row_top < y + to; row_top += row) {
        const double projected = row_top + row / 2.0 - y;
        const double line = projection.unproject(projected);
        if (!(line >= top && line <= bottom)) continue;
        const RowProjection where = projection.project(line);
        const double stretch = projection.stretch(line);
        if (std::abs(stretch) < 1e-9) continue;
        // User space to the face image: x about the centre by 1/scale, y along
        // the face by 1/stretch around this row's line.
        cairo_matrix_t matrix;
        cairo_matrix_init(&matrix, 1.0 / where.scale, 0.0, 0.0, 1.0 / stretch,
                          centre + pad - (x + centre) / where.scale, line + pad - (y + projected) / stretch);
        cairo_pattern_set_matrix(pattern, &matrix);
        cairo_set_source(cr, pattern);
        const double half = (width / 2.0 + pad) * where.scale;
        cairo_rectangle(cr, x + centre - half, row_top, 2.0 * half, row);
        cairo_fill(cr);
    }
    cairo_pattern_destroy(pattern);
}

}  // namespace zelvo_installer
