// The logo: its fit into the 160 x 140 bitmap, the real SVG, and every way of
// getting no logo at all.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "logo.hpp"

namespace zelvo_installer {
namespace {

namespace fs = std::filesystem;

// The cases cover equal ratios, a fit bound by height (100 x 100: 1.6 against 1.4, leaving 20
// pixels, 10 on each side), one bound by width, and 60 x 55, whose scale has no exact binary value
// and needs the tolerances.
TEST(LogoFit, FitsInsideTheBitmapKeepingTheAspectRatio) {
    struct Case {
        double w, h;
        double scale, x, y, width, height;
    };
    const Case cases[] = {
        {320, 280, 0.5, 0, 0, 160, 140},
        {100, 100, 1.4, 10, 0, 140, 140},
        {400, 100, 0.4, 0, 50, 160, 40},
        {60, 55, 140.0 / 55, (160 - 60 * 140.0 / 55) / 2, 0, 60 * 140.0 / 55, 140},
    };
    for (const auto& c : cases) {
        const auto fit = fit_logo(c.w, c.h);
        ASSERT_TRUE(fit) << c.w << "x" << c.h;
        EXPECT_NEAR(fit->scale, c.scale, 1e-12);
        EXPECT_NEAR(fit->x, c.x, 1e-9);
        EXPECT_NEAR(fit->y, c.y, 1e-9);
        EXPECT_NEAR(fit->width, c.width, 1e-9);
        EXPECT_NEAR(fit->height, c.height, 1e-9);
    }
    // Zero is tried on each side in turn, so a check of the width alone would not pass.
    for (const auto& [w, h] : {std::pair{0.0, 100.0}, {100.0, 0.0}, {-5.0, 10.0}, {std::nan(""), 10.0}, {10.0, INFINITY}})
        EXPECT_FALSE(fit_logo(w, h)) << w << "x" << h;
}

// An ARGB32 pixel is one 32-bit word in native byte order with alpha on top, so the shift works on
// either endianness. The flush comes first because the memory is read directly.
double alpha_at(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const auto* data = cairo_image_surface_get_data(surface);
    return (*reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface) + x * 4) >> 24) /
           255.0;
}

TEST(Logo, TheShippedSvgBecomesThe160By140Bitmap) {
    const LogoBitmap logo = load_logo(INSTALLER_LOGO_SVG);
    ASSERT_TRUE(logo);
    EXPECT_EQ(cairo_image_surface_get_width(logo.get()), kLogoPixelsWide);
    EXPECT_EQ(cairo_image_surface_get_height(logo.get()), kLogoPixelsHigh);
    // Exact comparison is fine here: 255 / 255.0 is exactly 1 and 0 / 255.0 exactly 0.
    EXPECT_EQ(alpha_at(logo.get(), 80, 70), 1.0);  // centre opaque
    for (const auto& [x, y] : {std::pair{0, 0}, {159, 0}, {0, 139}, {159, 139}})
        EXPECT_EQ(alpha_at(logo.get(), x, y), 0.0) << x << "," << y;
}

// Gives each test an empty folder of its own. The process id in the name keeps test processes
// running side by side apart, and the removal afterwards lets tests reuse the same file names.
class LogoFiles : public ::testing::Test {
   protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("zelvo-logo-test-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
        return folder_ / name;
    }
    fs::path folder_;
};

TEST_F(LogoFiles, ARasterIsFittedAndCentred) {
    // A 4 x 1 opaque red PNG, written by cairo: 0.4 x ... scaled by 40 to 160 x 40 at y 50.
    cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 1);
    cairo_t* cr = cairo_create(source);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    const fs::path file = folder_ / "installer-logo.png";
    cairo_surface_write_to_png(source, file.c_str());
    cairo_surface_destroy(source);
    const LogoBitmap logo = load_logo(file);
    ASSERT_TRUE(logo);
    // The picture covers rows 50 to 89. Rows 48 and 91 lie just outside, with one row of slack on
    // either side, and must have stayed transparent.
    EXPECT_EQ(alpha_at(logo.get(), 80, 70), 1.0);
    EXPECT_EQ(alpha_at(logo.get(), 80, 48), 0.0);
    EXPECT_EQ(alpha_at(logo.get(), 80, 91), 0.0);
}

// The cases stop at different stages: the missing file and the folder before reading, the empty
// file before decoding, the two texts in a decoder, and the zero width because it leaves nothing
// to fit. The broken PNG begins with the real signature, so recognising the format is not enough.
TEST_F(LogoFiles, AnythingButAnImageGivesNoLogo) {
    fs::create_directories(folder_ / "installer-logo.d.svg");
    const fs::path cases[] = {
        folder_ / "installer-logo.svg",                 // missing
        write("not-an-image.svg", "hello, not an image"),
        write("not-an-image.png", "\x89PNG\r\n\x1a\n broken"),
        write("empty.svg", ""),
        write("no-size.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='0' height='10'/>"),
        folder_ / "installer-logo.d.svg",                // a folder
    };
    for (const fs::path& file : cases) EXPECT_FALSE(load_logo(file)) << file;
}

// The bundle holds only the SVG while the extension setting names another
// format: the logo is looked up under that other name and is missing.
TEST_F(LogoFiles, AnExtensionWithoutItsFileGivesNoLogo) {
    fs::copy_file(INSTALLER_LOGO_SVG, folder_ / "installer-logo.svg");
    // Loading the copy under its own name first shows that the file is good, so the failures below
    // come from the name alone.
    EXPECT_TRUE(load_logo(folder_ / "installer-logo.svg"));
    EXPECT_FALSE(load_logo(folder_ / "installer-logo.png"));
    EXPECT_FALSE(load_logo(folder_ / "installer-logo.pdf"));
}

// Relies on no earlier installer_logo call in the same process, since the first call settles the
// result. The empty file makes that call fail; the valid SVG then put in its place must not be
// picked up.
TEST_F(LogoFiles, TheProcessLogoIsLoadedOnceAndKept) {
    const fs::path file = write("installer-logo.svg", "");
    EXPECT_EQ(installer_logo(file), nullptr);
    fs::copy_file(INSTALLER_LOGO_SVG, file, fs::copy_options::overwrite_existing);
    EXPECT_EQ(installer_logo(file), nullptr);  // a missing logo stays missing
}

}  // namespace
}  // namespace zelvo_installer
