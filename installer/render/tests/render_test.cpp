// The installer's picture rendered without a display: outlines as data, the
// fold's projection and face switch, and golden images of every phase with
// colour probes of named places.
//
// ZELVO_UPDATE_GOLDENS=1 rewrites the committed goldens from this build's
// renders; every render is also written to RENDER_OUTPUT_DIR for review.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "blur.hpp"
#include "fold.hpp"
#include "logo.hpp"
#include "render.hpp"
#include "shapes.hpp"

namespace zelvo_installer {
namespace {

namespace fs = std::filesystem;
using Kind = PathOp::Kind;

TEST(Shapes, FlapIn460By150) {
    const Outline expected{{Kind::move, {0, 0}, {}},       {Kind::line, {460, 0}, {}},
                           {Kind::line, {249, 142}, {}},   {Kind::quad, {211, 142}, {230, 158}},
                           {Kind::line, {0, 0}, {}},       {Kind::close, {}, {}}};
    EXPECT_EQ(envelope_flap(460, 150), expected);
}

TEST(Shapes, FrontAndSidesIn100By100) {
    const Outline front{{Kind::move, {0, 100}, {}},      {Kind::line, {30, 37}, {}},
                        {Kind::quad, {42, 32}, {36, 32}}, {Kind::line, {58, 32}, {}},
                        {Kind::quad, {70, 37}, {64, 32}}, {Kind::line, {100, 100}, {}},
                        {Kind::close, {}, {}}};
    const Outline sides{{Kind::move, {0, 0}, {}},    {Kind::line, {36, 38}, {}},   {Kind::line, {50, 64}, {}},
                        {Kind::line, {0, 100}, {}},  {Kind::close, {}, {}},        {Kind::move, {100, 0}, {}},
                        {Kind::line, {64, 38}, {}},  {Kind::line, {50, 64}, {}},   {Kind::line, {100, 100}, {}},
                        {Kind::close, {}, {}}};
    const auto near = [](const Outline& a, const Outline& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].kind != b[i].kind || std::abs(a[i].to.x - b[i].to.x) > 1e-9 ||
                std::abs(a[i].to.y - b[i].to.y) > 1e-9 || std::abs(a[i].control.x - b[i].control.x) > 1e-9 ||
                std::abs(a[i].control.y - b[i].control.y) > 1e-9)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(near(envelope_front(100, 100), front));
    EXPECT_TRUE(near(envelope_sides(100, 100), sides));
}

// The flap's rounded tip, traced by cairo from the cubic it becomes, passes
// through the quadratic's lowest point (230, 150) and stays above it.
TEST(Shapes, QuadraticTipBecomesTheSameCurve) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(surface);
    append_outline(cr, envelope_flap(460, 150));
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_set_tolerance(cr, 0.001);
    cairo_path_extents(cr, &x1, &y1, &x2, &y2);
    EXPECT_NEAR(y2, 150.0, 1e-3);
    cairo_path_t* path = cairo_copy_path(cr);
    // move, line, line, curve: the curve's control points sit two thirds of the
    // way towards the quadratic's control point.
    const cairo_path_data_t* data = path->data;
    int index = 0;
    for (int op = 0; op < 3; ++op) index += data[index].header.length;
    ASSERT_EQ(data[index].header.type, CAIRO_PATH_CURVE_TO);
    // cairo keeps paths in 24.8 fixed point.
    constexpr double kFixed = 1.0 / 128;
    EXPECT_NEAR(data[index + 1].point.x, 249 + 2.0 / 3.0 * (230 - 249), kFixed);
    EXPECT_NEAR(data[index + 1].point.y, 142 + 2.0 / 3.0 * (158 - 142), kFixed);
    EXPECT_NEAR(data[index + 2].point.x, 211 + 2.0 / 3.0 * (230 - 211), kFixed);
    EXPECT_NEAR(data[index + 2].point.y, 142 + 2.0 / 3.0 * (158 - 142), kFixed);
    EXPECT_NEAR(data[index + 3].point.x, 211, kFixed);
    EXPECT_NEAR(data[index + 3].point.y, 142, kFixed);
    cairo_path_destroy(path);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

TEST(Fold, OneFaceShowsAtEveryAngle) {
    struct Case {
        double angle;
        double front;
        double back;
    };
    for (const Case c : {Case{0, 1, 0}, Case{-89.9, 1, 0}, Case{-90, 0, 1}, Case{-180, 0, 1}}) {
        EXPECT_EQ(fold_opacity(c.angle, true), c.front) << c.angle;
        EXPECT_EQ(fold_opacity(c.angle, false), c.back) << c.angle;
    }
}

TEST(Fold, ProjectionKeepsTheHingeAndCollapsesEdgeOn) {
    for (const double angle : {0.0, -30.0, -89.9, -90.0, -135.0, -180.0}) {
        const FoldProjection projection(angle, 460, 150);
        EXPECT_NEAR(projection.project(0).y, 0.0, 1e-12) << angle;
        EXPECT_NEAR(projection.project(0).scale, 1.0, 1e-12) << angle;
    }
    const FoldProjection flat(0, 460, 150);
    EXPECT_NEAR(flat.project(150).y, 150.0, 1e-12);
    EXPECT_NEAR(flat.project(150).scale, 1.0, 1e-12);
    const FoldProjection edge_on(-90, 460, 150);
    for (const double y : {10.0, 75.0, 150.0}) EXPECT_NEAR(edge_on.project(y).y, 0.0, 1e-9) << y;
    const FoldProjection open(-180, 460, 150);
    EXPECT_NEAR(open.project(150).y, -150.0, 1e-9);  // turned over, above the hinge
    // Half-way the lower edge comes towards the viewer: wider, and shorter than
    // the flat face's cosine alone would make it... but never off the hinge.
    const FoldProjection half(-45, 460, 150);
    const RowProjection tip = half.project(150);
    EXPECT_GT(tip.scale, 1.0);
    EXPECT_GT(tip.y, 150 * std::cos(M_PI / 4));
    // Unprojection finds the line again.
    for (const double y : {0.0, 40.0, 150.0}) EXPECT_NEAR(half.unproject(half.project(y).y), y, 1e-9);
}

TEST(Blur, SpreadsAndKeepsTheMass) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 41, 41);
    cairo_t* cr = cairo_create(surface);
    cairo_rectangle(cr, 15, 15, 11, 11);
    cairo_fill(cr);
    cairo_destroy(cr);
    const auto sum = [&] {
        cairo_surface_flush(surface);
        long total = 0;
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < 41; ++y)
            for (int x = 0; x < 41; ++x) total += data[y * cairo_image_surface_get_stride(surface) + x];
        return total;
    };
    const long before = sum();
    blur_alpha(surface, 3.0);
    EXPECT_NEAR(static_cast<double>(sum()), static_cast<double>(before), before * 0.02);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    EXPECT_LT(data[20 * stride + 20], 255);  // the centre gives some away
    EXPECT_GT(data[20 * stride + 10], 0);    // outside the square gets some
    EXPECT_EQ(data[0], 0);                   // far away stays clear
    cairo_surface_destroy(surface);
}

// --- golden images -------------------------------------------------------------

struct Pixel {
    double r, g, b, a;  // straight (not premultiplied) 0..1
};

Pixel pixel_at(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const auto value = *reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface) + x * 4);
    const double a = (value >> 24) / 255.0;
    if (a == 0) return {0, 0, 0, 0};
    return {((value >> 16) & 0xff) / 255.0 / a, ((value >> 8) & 0xff) / 255.0 / a, (value & 0xff) / 255.0 / a, a};
}

cairo_surface_t* render(const ViewState& state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kViewWidth, kViewHeight);
    cairo_t* cr = cairo_create(surface);
    draw(cr, state);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

// Share of pixels whose channels differ by more than a few steps, and the
// largest difference seen.
struct Difference {
    double share = 1.0;
    int largest = 255;
};

Difference compare(cairo_surface_t* a, cairo_surface_t* b) {
    if (cairo_image_surface_get_width(a) != cairo_image_surface_get_width(b) ||
        cairo_image_surface_get_height(a) != cairo_image_surface_get_height(b))
        return {};
    const int w = cairo_image_surface_get_width(a);
    const int h = cairo_image_surface_get_height(a);
    long differing = 0;
    int largest = 0;
    for (int y = 0; y < h; ++y) {
        const unsigned char* ra = cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a);
        const unsigned char* rb = cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b);
        for (int x = 0; x < w * 4; x += 4) {
            int worst = 0;
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(ra[x + c] - rb[x + c]));
            largest = std::max(largest, worst);
            if (worst > 6) ++differing;
        }
    }
    return {static_cast<double>(differing) / (w * h), largest};
}

struct Probe {
    const char* place;
    int x, y;
    double r, g, b;  // expected straight colour, opaque
};

struct Golden {
    const char* name;
    ViewState state;
    bool with_logo;
    std::vector<Probe> probes;
};

constexpr double kBeigeBack[] = {0.91, 0.88, 0.82};
constexpr double kRoseBack[] = {0.94, 0.82, 0.81};

class GoldenImages : public ::testing::Test {
   protected:
    static cairo_surface_t* logo() {
        static LogoBitmap bitmap = load_logo(INSTALLER_LOGO_SVG);
        return bitmap.get();
    }
};

TEST_F(GoldenImages, EveryPhaseMatchesItsGoldenAndItsProbes) {
    ASSERT_NE(logo(), nullptr);
    const bool update = std::getenv("ZELVO_UPDATE_GOLDENS") != nullptr;
    fs::create_directories(RENDER_OUTPUT_DIR);
    const Probe back_beige{"back panel beige", 40, 244, kBeigeBack[0], kBeigeBack[1], kBeigeBack[2]};
    const Probe back_rose{"back panel rose", 40, 244, kRoseBack[0], kRoseBack[1], kRoseBack[2]};
    const Probe paper_up{"card paper above the envelope", 100, 200, 0.99, 0.98, 0.95};
    // Closed: the front face of the flap lies over the card (its gradient, not paper).
    const Probe flap_over_card{"front flap face over the card", 260, 250, 0.91, 0.88, 0.82};
    const Golden goldens[] = {
        {"closed", {0, 240, 0, false, 0, nullptr}, true, {flap_over_card}},
        {"flap-90", {-90, 240, 0, false, 0, nullptr}, true, {}},
        {"open", {-180, 240, 0, false, 0, nullptr}, true, {back_beige}},
        {"revealed", {-180, 140, 0, false, 0, nullptr}, true, {back_beige, paper_up}},
        {"installing", {-180, 140, 0, true, 0.3, nullptr}, true, {back_beige, paper_up}},
        {"mid-blend", {-180, 140, 0.5, true, 0.6, nullptr}, true,
         {{"back panel half-way", 40, 244, (kBeigeBack[0] + kRoseBack[0]) / 2, (kBeigeBack[1] + kRoseBack[1]) / 2,
           (kBeigeBack[2] + kRoseBack[2]) / 2}}},
        {"finished", {-180, 140, 1, false, 0, nullptr}, true, {back_rose, paper_up}},
        {"no-logo", {-180, 140, 0, true, 0.3, nullptr}, false, {back_beige}},
        {"flap-45", {-45, 240, 0, false, 0, nullptr}, true, {}},
    };
    for (const auto& golden : goldens) {
        SCOPED_TRACE(golden.name);
        ViewState state = golden.state;
        if (golden.with_logo) state.logo = logo();
        cairo_surface_t* actual = render(state);
        const std::string file = std::string(golden.name) + ".png";
        cairo_surface_write_to_png(actual, (fs::path(RENDER_OUTPUT_DIR) / file).c_str());
        const fs::path golden_file = fs::path(GOLDEN_DIR) / file;
        if (update) cairo_surface_write_to_png(actual, golden_file.c_str());
        cairo_surface_t* expected = cairo_image_surface_create_from_png(golden_file.c_str());
        ASSERT_EQ(cairo_surface_status(expected), CAIRO_STATUS_SUCCESS) << "no golden " << golden_file;
        const Difference difference = compare(actual, expected);
        EXPECT_LT(difference.share, 0.002) << "largest channel difference " << difference.largest;
        for (const Probe& probe : golden.probes) {
            const Pixel p = pixel_at(actual, probe.x, probe.y);
            EXPECT_NEAR(p.a, 1.0, 0.01) << probe.place;
            EXPECT_NEAR(p.r, probe.r, 0.015) << probe.place;
            EXPECT_NEAR(p.g, probe.g, 0.015) << probe.place;
            EXPECT_NEAR(p.b, probe.b, 0.015) << probe.place;
        }
        cairo_surface_destroy(expected);
        cairo_surface_destroy(actual);
    }
}

// The card inside the envelope is cut at the envelope's bottom edge: below
// y 490 only the back panel's faint shadow remains, never paper.
TEST_F(GoldenImages, CardIsCutAtTheEnvelopesBottomEdge) {
    cairo_surface_t* closed = render({-180, 240, 0, false, 0, logo()});
    EXPECT_GT(pixel_at(closed, 260, 489).a, 0.99);
    for (const int y : {491, 500, 509}) EXPECT_LT(pixel_at(closed, 260, y).a, 0.1) << y;
    cairo_surface_destroy(closed);
}

// While the card is out, its logo sits centred 44 below its top edge.
TEST_F(GoldenImages, LogoSitsCentredAtTheTopOfTheCard) {
    cairo_surface_t* without = render({-180, 140, 0, false, 0, nullptr});
    cairo_surface_t* with = render({-180, 140, 0, false, 0, logo()});
    // The 40 x 35 box starts at (240, 184); left of the letter the mark is dark.
    const Pixel mark = pixel_at(with, 245, 201);
    EXPECT_LT(mark.r + mark.g + mark.b, 0.5);
    EXPECT_NE(compare(without, with).share, 0.0);
    // Just above the logo's box the two pictures agree: paper.
    const Pixel above = pixel_at(with, 260, 182);
    const Pixel plain = pixel_at(without, 260, 182);
    EXPECT_NEAR(above.r, plain.r, 0.01);
    EXPECT_NEAR(above.g, plain.g, 0.01);
    EXPECT_NEAR(above.b, plain.b, 0.01);
    cairo_surface_destroy(with);
    cairo_surface_destroy(without);
}

}  // namespace
}  // namespace zelvo_installer
