/*
 * Paints a frame of the envelope as overlapping layers, so the order of the calls in draw decides
 * what hides what. The palette is blended once per frame and handed to the layers that use it.
 * Slow work (blurred shadows, the flat picture of the flap, the text layout) lives in a per-thread
 * cache, and the layers borrow pointers from it without owning them. Layers that move the origin
 * or set a clip restore the context afterwards; draw_face_content does not, and so runs on
 * contexts of its own.
 */
#include "render.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <tuple>

#include "blur.hpp"
#include "fold.hpp"
#include "palette.hpp"
#include "shapes.hpp"

namespace zelvo_installer {
namespace {

// Layout of the envelope, in points.
constexpr double kEnvelopeX = 30.0;
constexpr double kEnvelopeY = 240.0;
constexpr double kEnvelopeW = 460.0;
constexpr double kEnvelopeH = 250.0;
constexpr double kFlapH = 150.0;
constexpr double kCardX = 52.0;
constexpr double kCardW = 416.0;
constexpr double kCardH = 270.0;
constexpr double kCardCorner = 2.0;
constexpr double kClipBottom = 490.0;  // the envelope's bottom edge cuts the card
constexpr double kLogoW = 40.0;
constexpr double kLogoH = 35.0;
constexpr double kRowW = 112.0;
constexpr double kRowH = 36.0;
constexpr double kSpinnerSize = 12.0;
constexpr double kFacePad = 3.0;  // room around the face for its outline and shadow

// One black shadow: radius goes through shadow_sigma to become the blur's sigma, and dx and dy
// shift the shadow in points.
struct Shadow {
    double alpha;
    double radius;
    double dx;
    double dy;
};

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// Taking void* lets one deleter serve any GObject type; it gives up one reference.
struct GObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};

// What does not change from frame to frame: blurred shadow masks of the fixed
// shapes, the flap's face for the current colours, and the text layout.
struct Cache {
    // Keyed by width, height, corner, radius and scale; the value pairs the mask with its margin
    // in points.
    std::map<std::tuple<double, double, double, double, double>, std::pair<Surface, double>> shadows;
    Surface face;
    Surface face_shadow;
    // The blend and scale that face was last drawn with; flap_face compares them exactly to decide
    // whether it can be reused.
    double face_blend = -1.0;
    double face_scale = 0.0;
    std::unique_ptr<PangoLayout, GObjectDeleter> text;
};

Cache& cache() {
    thread_local Cache instance;
    return instance;
}

// Reads the target surface's own scale, not one set in the context's matrix. The larger axis wins,
// so cached images have enough pixels for both.
double device_scale(cairo_t* cr) {
    double x = 1.0;
    double y = 1.0;
    cairo_surface_get_device_scale(cairo_get_target(cr), &x, &y);
    return std::max(x, y);
}

// Makes an image measured in points but holding scaled pixels, rounded up so that no edge is lost:
// 466 x 156 points at scale 1.25 become 583 x 195 pixels. The device scale then lets callers go on
// drawing in points.
Surface image(cairo_format_t format, double width, double height, double scale) {
    Surface surface(cairo_image_surface_create(format, static_cast<int>(std::ceil(width * scale)),
                                               static_cast<int>(std::ceil(height * scale))));
    cairo_surface_set_device_scale(surface.get(), scale, scale);
    return surface;
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    if (r <= 0.0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    constexpr double pi = std::numbers::pi;
    // Without a new sub-path, cairo would join an existing current point to the start of the first
    // arc with a stray line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// A blurred mask of a (rounded) rectangle; `pad` receives the margin around it.
cairo_surface_t* shadow_mask(double w, double h, double corner, double radius, double scale, double& pad) {
    // Offset and opacity are left out of the key because they are applied when the mask is laid
    // down. Nothing removes entries, which stays small because the shapes are fixed: the panel and
    // the card need four masks per scale.
    auto key = std::tuple{w, h, corner, radius, scale};
    auto& shadows = cache().shadows;
    auto found = shadows.find(key);
    if (found == shadows.end()) {
        const double sigma = shadow_sigma(radius);
        // A Gaussian has all but faded out three sigmas away, so this margin keeps the blur from
        // being cut off. A sigma of 2.5 gives ceil(7.5) + 1 = 9 points on each side.
        const double margin = std::ceil(3.0 * sigma) + 1.0;
        Surface mask = image(CAIRO_FORMAT_A8, w + 2 * margin, h + 2 * margin, scale);
        cairo_t* cr = cairo_create(mask.get());
        rounded_rect(cr, margin, margin, w, h, corner);
        cairo_fill(cr);
        cairo_destroy(cr);
        // The blur works on pixels, so the sigma in points is multiplied by the scale.
        blur_alpha(mask.get(), sigma * scale);
        found = shadows.emplace(key, std::pair{std::move(mask), margin}).first;
    }
    pad = found->second.second;
    return found->second.first.get();
}

// Lays down only the shadows, in list order. Callers fill the shape afterwards, which covers the
// part of the shadow beneath it.
void draw_shadows(cairo_t* cr, double x, double y, double w, double h, double corner,
                  std::initializer_list<Shadow> shadows) {
    const double scale = device_scale(cr);
    for (const Shadow& shadow : shadows) {
        double pad = 0.0;
        cairo_surface_t* mask = shadow_mask(w, h, corner, shadow.radius, scale, pad);
        cairo_set_source_rgba(cr, 0, 0, 0, shadow.alpha);
        // On whole device pixels: a blurred mask looks the same a fraction of a
        // pixel away, and is far cheaper to lay down unresampled.
        double mx = x + shadow.dx - pad;
        // The mask's corner lies pad points outside the shape's corner, hence the subtraction on
        // both axes.
        double my = y + shadow.dy - pad;
        cairo_user_to_device(cr, &mx, &my);
        mx = std::round(mx);
        my = std::round(my);
        cairo_device_to_user(cr, &mx, &my);
        cairo_mask_surface(cr, mask, mx, my);
    }
}

void set_rgb(cairo_t* cr, Rgb c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// The gradient runs from y 0 to height in the current coordinates, so the origin must already be
// at the shape's top edge.
void fill_gradient(cairo_t* cr, Rgb top, Rgb bottom, double height) {
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 0, height);
    cairo_pattern_add_color_stop_rgb(gradient, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(gradient, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, gradient);
    // Keeps the path, because both callers stroke the same outline next.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(gradient);
}

// 1. The back panel with its border inside the edge and its two shadows.
void draw_back_panel(cairo_t* cr, const Palette& colours) {
    draw_shadows(cr, kEnvelopeX, kEnvelopeY, kEnvelopeW, kEnvelopeH, 0,
                 {{0.045, 22, 0, 10}, {0.055, 5, 0, 2}});
    cairo_rectangle(cr, kEnvelopeX, kEnvelopeY, kEnvelopeW, kEnvelopeH);
    set_rgb(cr, colours.back);
    cairo_fill(cr);
    // Inset by half the line width, so the stroke stays inside the panel: centred on x 30.25, it
    // covers 30 to 30.5.
    cairo_rectangle(cr, kEnvelopeX + 0.25, kEnvelopeY + 0.25, kEnvelopeW - 0.5, kEnvelopeH - 0.5);
    cairo_set_line_width(cr, 0.5);
    set_rgb(cr, kInk, 0.05);
    cairo_stroke(cr);
}

// The flap's face, flat, as both faces show it: gradient, outline, the top
// hairline band and the face's soft shadow. Its shape, and so its shadow, is
// the same in every colour: only the colours are redrawn while they blend.
void draw_face_content(cairo_t* cr, const Palette& colours) {
    // This shift is not undone, so anything placed relative to the image's corner must be drawn
    // before this call.
    cairo_translate(cr, kFacePad, kFacePad);
    append_outline(cr, envelope_flap(kEnvelopeW, kFlapH));
    fill_gradient(cr, colours.flap_top, colours.flap_bottom, kFlapH);
    cairo_set_line_width(cr, 0.5);
    set_rgb(cr, kInk, 0.07);
    cairo_stroke(cr);
    cairo_rectangle(cr, 0, 0, kEnvelopeW, 1);
    set_rgb(cr, kInk, 0.035);
    cairo_fill(cr);
}

cairo_surface_t* flap_face(const Palette& colours, double blend, double scale) {
    Cache& c = cache();
    if (c.face && c.face_blend == blend && c.face_scale == scale) return c.face.get();
    const double w = kEnvelopeW + 2 * kFacePad;
    const double h = kFlapH + 2 * kFacePad;
    // An A8 image stores only coverage, so a change of blend leaves this mask valid and only a new
    // scale rebuilds it.
    if (!c.face_shadow || c.face_scale != scale) {
        c.face_shadow = image(CAIRO_FORMAT_A8, w, h, scale);
        cairo_t* cr = cairo_create(c.face_shadow.get());
        draw_face_content(cr, colours);
        cairo_destroy(cr);
        blur_alpha(c.face_shadow.get(), shadow_sigma(1.0) * scale);
    }
    if (!c.face || c.face_scale != scale) c.face = image(CAIRO_FORMAT_ARGB32, w, h, scale);
    cairo_t* cr = cairo_create(c.face.get());
    // The image is reused while only the blend changes, so the old picture must be wiped or its
    // translucent edges would build up.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    set_rgb(cr, kInk, 0.035);
    // One point lower than the face, and laid first so that the face covers all but its soft rim.
    cairo_mask_surface(cr, c.face_shadow.get(), 0, 1);
    draw_face_content(cr, colours);
    cairo_destroy(cr);
    // Recorded last, since both scale checks above still need the previous value.
    c.face_blend = blend;
    c.face_scale = scale;
    return c.face.get();
}

// 2. and 6. One face of the flap, turned about the envelope's top edge.
void draw_flap(cairo_t* cr, const ViewState& state, const Palette& colours, bool front) {
    // Called twice per frame, before and after the card; the angle decides which call draws. At
    // -89.9 degrees it is the front, from -90 the back.
    if (fold_opacity(state.flap_angle, front) == 0.0) return;
    cairo_surface_t* face = flap_face(colours, state.colour_blend, device_scale(cr));
    draw_folded(cr, face, kFacePad, kEnvelopeW, kFlapH, kEnvelopeX, kEnvelopeY, state.flap_angle);
}

PangoLayout* status_text() {
    Cache& c = cache();
    if (!c.text) {
        PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
        // The same glyph shapes on every target: no hinting, grey antialiasing.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        PangoLayout* layout = pango_layout_new(context);
        // The layout holds its own reference to the context.
        g_object_unref(context);
        PangoFontDescription* font = pango_font_description_from_string("Sans");
        pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
        // An absolute size is not multiplied by the font map's resolution, so the text keeps its
        // size on every screen.
        pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_set_text(layout, "Installing\u2026", -1);
        c.text.reset(layout);
    }
    return c.text.get();
}

// A small indeterminate spinner: spokes whose shade runs round in steps.
void draw_spinner(cairo_t* cr, double cx, double cy, double phase) {
    // Keeps the fraction of a turn, also for negative phases: 2.3 gives 0.3 and -0.25 gives 0.75.
    const double turn = phase - std::floor(phase);
    // With 8 steps, 0.3 of a turn gives 2.4, so spoke 2 leads. The remainder brings a turn rounded
    // up to 1.0 back to spoke 0.
    const int head = static_cast<int>(turn * kSpinnerSteps) % kSpinnerSteps;
    constexpr double kSpokeWidth = 1.6;
    constexpr double kInner = kSpinnerSize * 0.22;
    // Stops half a line width short, because the round cap adds that much: 5.2 + 0.8 = 6 points.
    constexpr double kOuter = kSpinnerSize / 2 - kSpokeWidth / 2;
    cairo_set_line_width(cr, kSpokeWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int i = 0; i < kSpinnerSteps; ++i) {
        // The quarter turn back puts spoke 0 at the top; as y grows downward, the spokes follow
        // clockwise.
        const double angle = 2.0 * std::numbers::pi * i / kSpinnerSteps - std::numbers::pi / 2;
        // Steps since the head passed this spoke. With the head at 2, spoke 1 is 1 behind and
        // spoke 3 is 7 behind, so opacity falls from 0.85 at the head to 0.15 at the spoke just
        // ahead of it.
        const int behind = (head - i + kSpinnerSteps) % kSpinnerSteps;
        const double dx = std::cos(angle);
        const double dy = std::sin(angle);
        cairo_move_to(cr, cx + dx * kInner, cy + dy * kInner);
        cairo_line_to(cr, cx + dx * kOuter, cy + dy * kOuter);
        set_rgb(cr, kInk, 0.85 - 0.7 * behind / (kSpinnerSteps - 1));
        cairo_stroke(cr);
    }
}

void draw_status_row(cairo_t* cr, const Box& row, double phase) {
    PangoLayout* layout = status_text();
    pango_cairo_update_layout(cr, layout);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    const double text_w = static_cast<double>(logical.width) / PANGO_SCALE;
    const double text_h = static_cast<double>(logical.height) / PANGO_SCALE;
    constexpr double kGap = 7.0;
    // Centres spinner, gap and text as one group: text 61 wide makes 80 in all, leaving 16 on each
    // side of the 112-point row.
    const double left = row.x + (row.width - (kSpinnerSize + kGap + text_w)) / 2.0;
    const double middle = row.y + row.height / 2.0;
    draw_spinner(cr, left + kSpinnerSize / 2, middle, phase);
    // The platform's secondary label colour in its light appearance.
    cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
    cairo_move_to(cr, left + kSpinnerSize + kGap, middle - text_h / 2.0);
    pango_cairo_show_layout(cr, layout);
}

// 3. The card, cut at the envelope's bottom edge.
void draw_card(cairo_t* cr, const ViewState& state) {
    cairo_save(cr);
    // At an offset of 240 the card would reach y 510, so its last 20 points are cut; at 140 it
    // ends at 410 and is whole. The clip also cuts the card's shadows.
    cairo_rectangle(cr, 0, 0, kViewWidth, kClipBottom);
    cairo_clip(cr);
    const double top = state.card_offset;
    draw_shadows(cr, kCardX, top, kCardW, kCardH, kCardCorner, {{0.045, 18, 0, 6}, {0.04, 3, 0, 1}});
    rounded_rect(cr, kCardX, top, kCardW, kCardH, kCardCorner);
    set_rgb(cr, kPaper);
    cairo_fill(cr);

    if (state.logo) {
        const double x = kCardX + (kCardW - kLogoW) / 2.0;
        const double y = top + 44.0;
        // Each axis is scaled separately to fill the 40 x 35 box, so an 80 x 70 image gets 0.5 on
        // both. The logo must be an image surface with a non-zero size.
        const double sx = kLogoW / cairo_image_surface_get_width(state.logo);
        const double sy = kLogoH / cairo_image_surface_get_height(state.logo);
        cairo_save(cr);
        cairo_translate(cr, x, y);
        cairo_scale(cr, sx, sy);
        cairo_set_source_surface(cr, state.logo, 0, 0);
        // The filter belongs to the source pattern, so it has to be set after the source.
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    if (state.status_row) draw_status_row(cr, status_row_box(top, state.logo != nullptr), state.spinner_phase);
    cairo_restore(cr);
}

// 4. The side panels.
void draw_sides(cairo_t* cr, const Palette& colours) {
    cairo_save(cr);
    // The outlines start at their own (0, 0), so the origin moves to the envelope's corner first.
    cairo_translate(cr, kEnvelopeX, kEnvelopeY);
    append_outline(cr, envelope_sides(kEnvelopeW, kEnvelopeH));
    set_rgb(cr, colours.sides);
    cairo_fill(cr);
    cairo_restore(cr);
}

// 5. The front pocket.
void draw_front(cairo_t* cr, const Palette& colours) {
    cairo_save(cr);
    cairo_translate(cr, kEnvelopeX, kEnvelopeY);
    append_outline(cr, envelope_front(kEnvelopeW, kEnvelopeH));
    fill_gradient(cr, colours.front_top, colours.front_bottom, kEnvelopeH);
    cairo_set_line_width(cr, 0.5);
    set_rgb(cr, kInk, 0.06);
    cairo_stroke(cr);
    cairo_restore(cr);
}

}  // namespace

Box status_row_box(double card_offset, bool with_logo) {
    // The card's content starts 44 below its top edge: the logo, 34 points, the row.
    const double y = card_offset + 44.0 + (with_logo ? kLogoH + 34.0 : 0.0);
    return {kCardX + (kCardW - kRowW) / 2.0, y, kRowW, kRowH};
}

void draw(cairo_t* cr, const ViewState& state) {
    const Palette colours = palette(state.colour_blend);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    draw_back_panel(cr, colours);
    draw_flap(cr, state, colours, false);
    draw_card(cr, state);
    draw_sides(cr, colours);
    draw_front(cr, colours);
    // The front face lies above everything else, the card included.
    draw_flap(cr, state, colours, true);
    cairo_restore(cr);
}

}  // namespace zelvo_installer
