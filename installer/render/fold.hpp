#pragma once
// The flap's turn about its top edge: a rotation about the horizontal axis
// through the top edge, seen in perspective, and the switch between its faces.
#include <cairo.h>

namespace zelvo_installer {

// 1 or 0: the front face shows while the angle is above -90 degrees, the back
// face from -90 (edge-on) to -180.
double fold_opacity(double angle_degrees, bool front);

// Where one horizontal line of the face lands. A rotation about the x axis keeps
// every line at one depth, so each is only moved and scaled about the centre.
struct RowProjection {
    double y = 0.0;      // projected distance below the top edge (negative: above)
    double scale = 1.0;  // horizontal scale about the face's centre
};

class FoldProjection {
   public:
    // `perspective` grows the effect: the eye sits max(width, height) / perspective
    // in front of the face.
    FoldProjection(double angle_degrees, double width, double height, double perspective = 0.25);

    // A line `y` below the top edge of the flat face.
    RowProjection project(double y) const;
    // The face line that lands at projected height `projected_y`, or a value
    // outside every face when none does (the face seen edge-on).
    double unproject(double projected_y) const;
    // Projected lines per face line at face line `y` (negative once turned over).
    double stretch(double y) const;

   private:
    double cos_ = 1.0;
    double toward_viewer_ = 0.0;  // depth gained per unit of y
    double eye_ = 1.0;
};

// Draws `face` (an image whose face rectangle starts `pad` in from its top-left
// corner, `width` x `height` in user units) turned by `angle_degrees` about the
// rectangle's top edge, with that top edge placed at (x, y).
void draw_folded(cairo_t* cr, cairo_surface_t* face, double pad, double width, double height, double x, double y,
                 double angle_degrees);

}  // namespace zelvo_installer
