/*
 * Checks the image steps of the capture code: reading and writing PNG, scaling by area, choosing
 * smaller sizes and refusing bad or oversized headers. Test images are computed from pixel
 * coordinates, so the expected bytes are known without stored files. The reader delivers an image
 * piece by piece to a sink, first its dimensions and then its rows, and the helpers here gather
 * these into a raster for comparison.
 */
#include <gtest/gtest.h>
#include <png.h>

#include "connectors/capture/area_scale.hpp"
#include "connectors/capture/png_read.hpp"
#include "connectors/capture/png_write.hpp"
#include "connectors/capture/shrink.hpp"

using namespace drevon_connector_core::connectors::capture;

namespace {

using Pixel = std::vector<std::uint8_t>;

// Fills the raster row by row from the left. The pixel function must return exactly as many bytes
// as there are channels, or all later pixels shift.
Raster raster_of(std::uint32_t width, std::uint32_t height, unsigned channels,
                 const std::function<Pixel(std::uint32_t x, std::uint32_t y)>& pixel) {
    Raster raster{width, height, channels, {}};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const Pixel p = pixel(x, y);
            raster.pixels.insert(raster.pixels.end(), p.begin(), p.end());
        }
    return raster;
}

// A PNG written by libpng itself, so the reader is checked against another writer.
std::string png_file(const Raster& raster, bool interlaced) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Sends the bytes to a string in memory. The flush callback is empty because there is nothing
    // to flush.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, raster.width, raster.height, 8,
                 raster.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Gives 7 passes for an interlaced image and 1 otherwise. The full set of rows is offered in
    // each pass, and libpng picks the pixels that belong to it.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < raster.height; ++y) png_write_row(png, const_cast<png_bytep>(raster.row(y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Collects what the reader hands over.
class Collect final : public RowSink {
public:
    // Must come before the first row: row() takes its length from the width and channels stored
    // here. Starting a new raster also drops rows from an earlier use, and returning true accepts
    // the image.
    bool begin(std::uint32_t width, std::uint32_t height, unsigned channels) override {
        raster = Raster{width, height, channels, {}};
        return true;
    }
    void row(const std::uint8_t* pixels) override {
        raster.pixels.insert(raster.pixels.end(), pixels, pixels + raster.row_bytes());
    }
    Raster raster;
};

// A failed decode is recorded but does not stop the test, so the raster may then be incomplete.
Raster decoded(const std::string& png) {
    Collect sink;
    EXPECT_TRUE(decode_png(png, sink));
    return sink.raster;
}

// A pattern that varies along both axes, so swapped or shifted rows and channels show up. Values
// wrap at 256: x = 40, y = 0 gives 280 in the first channel, stored as 24.
Pixel busy(std::uint32_t x, std::uint32_t y, unsigned channels) {
    Pixel p = {std::uint8_t(x * 7 + y), std::uint8_t(x ^ y), std::uint8_t(y * 3)};
    if (channels == 4) p.push_back(std::uint8_t(x * 11 + y * 5));
    return p;
}

}  // namespace

TEST(Capture, png_rows_come_back_as_written_interlaced_or_not) {
    for (unsigned channels : {3u, 4u})
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, interlaced " << interlaced);
            // Wide enough that the rows of an interlaced image span several pages.
            const Raster raster = raster_of(1500, 37, channels, [&](auto x, auto y) { return busy(x, y, channels); });
            const Raster back = decoded(png_file(raster, interlaced));
            EXPECT_EQ(back.width, raster.width);
            EXPECT_EQ(back.height, raster.height);
            EXPECT_EQ(back.channels, channels);
            EXPECT_EQ(back.pixels, raster.pixels);
        }
}

TEST(Capture, encoder_writes_rgb_only_when_every_pixel_is_opaque) {
    struct Case {
        unsigned channels;
        std::uint8_t alpha_of_one_pixel;
        std::uint8_t color_type;
    };
    // Opaque four-channel input is written as RGB. In the last case a single pixel of alpha 254 is
    // enough to keep the alpha channel, and it sits in the final corner, so a scan that ended
    // early would miss it.
    for (const Case& c : {Case{3, 255, PNG_COLOR_TYPE_RGB}, Case{4, 255, PNG_COLOR_TYPE_RGB},
                          Case{4, 254, PNG_COLOR_TYPE_RGB_ALPHA}}) {
        const Raster raster = raster_of(9, 5, c.channels, [&](auto x, auto y) {
            Pixel p = busy(x, y, 3);
            if (c.channels == 4) p.push_back(x == 8 && y == 4 ? c.alpha_of_one_pixel : 255);
            return p;
        });
        const auto png = encode_png(raster);
        ASSERT_TRUE(png);
        const auto header = read_png_header(*png);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->color_type, c.color_type);
        const Raster back = decoded(*png);
        ASSERT_EQ(back.pixels.size(), 9u * 5 * (c.color_type == PNG_COLOR_TYPE_RGB ? 3 : 4));
        // The two rasters may differ in pixel width, 3 bytes against 4, so each is indexed with
        // its own channel count.
        for (std::uint32_t y = 0; y < 5; ++y)
            for (std::uint32_t x = 0; x < 9; ++x)
                for (unsigned k = 0; k < 3; ++k)
                    EXPECT_EQ(back.row(y)[x * back.channels + k], raster.row(y)[x * c.channels + k]);
    }
}

TEST(Capture, area_averaging_weighs_the_covered_part_of_each_pixel) {
    // 3 pixels into 2: each target pixel is one whole source pixel and half the middle one.
    const Raster row = raster_of(3, 1, 3, [](auto x, auto) { return Pixel{std::uint8_t(x * 100), 0, 255}; });
    const Raster two = scale_down(row, 2, 1);
    // The source reds are 0, 100 and 200. Left: (0 + 100 / 2) / 1.5 = 33.3, stored as 33. Right:
    // (100 / 2 + 200) / 1.5 = 166.7, stored as 167.
    EXPECT_EQ(two.pixels, (std::vector<std::uint8_t>{33, 0, 255, 167, 0, 255}));

    // 4x4 into 2x2: plain means of 2x2 blocks.
    const Raster square = raster_of(4, 4, 3, [](auto x, auto y) { return Pixel{std::uint8_t(x * 10 + y), 0, 0}; });
    const Raster quarter = scale_down(square, 2, 2);
    // The first block holds 0, 10, 1 and 11 with a mean of 5.5, which becomes 6, so halves round
    // up. The others are 25.5, 7.5 and 27.5.
    EXPECT_EQ(quarter.pixels, (std::vector<std::uint8_t>{6, 0, 0, 26, 0, 0, 8, 0, 0, 28, 0, 0}));

    // Transparent pixels lend no colour: red at half alpha beside transparent
    // black stays red, at a quarter alpha.
    const Raster mixed = raster_of(2, 2, 4, [](auto x, auto) {
        return x == 0 ? Pixel{255, 0, 0, 128} : Pixel{0, 0, 0, 0};
    });
    // Alpha is the plain mean (128 + 0 + 128 + 0) / 4 = 64. Colour is weighted by alpha, so the
    // black pixels have weight 0; a plain mean would give a red of 128.
    EXPECT_EQ(scale_down(mixed, 1, 1).pixels, (std::vector<std::uint8_t>{255, 0, 0, 64}));
    const Raster clear = raster_of(2, 2, 4, [](auto, auto) { return Pixel{9, 9, 9, 0}; });
    // The weights sum to 0 here, a case that must not reach a division. The hidden colour 9 is not
    // carried over.
    EXPECT_EQ(scale_down(clear, 1, 1).pixels, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Capture, ladder_steps_by_quarters_and_stops_above_64) {
    // Each side is three quarters of the one before, cut to a whole number before the next step:
    // 266 gives 199.5 and so 199. After 83 would come 62, which is too small.
    const std::vector<std::uint32_t> sides = {1500, 1125, 843, 632, 474, 355, 266, 199, 149, 111, 83};
    std::vector<Size> expected;
    for (auto side : sides) expected.push_back({side, side});
    EXPECT_EQ(shrink_ladder(2000, 2000), expected);
    // The shorter side decides: 84 would become 63 and 85 would too, so there is no first step. 86
    // becomes 64, which is still allowed, and the step after it would give 48.
    EXPECT_TRUE(shrink_ladder(1000, 84).empty());
    EXPECT_TRUE(shrink_ladder(85, 5000).empty());
    EXPECT_EQ(shrink_ladder(1000, 86), (std::vector<Size>{{750, 64}}));
}

TEST(Capture, declared_pixel_count_bounds_what_is_decoded) {
    struct Case {
        std::uint32_t width, height;
        bool within;
    };
    // The limit is on the area, not on a side: 8192 x 8192 and 16384 x 4096 are both 67,108,864
    // pixels and pass, while one more column or row fails.
    for (const Case& c : {Case{8192, 8192, true}, Case{8193, 8192, false}, Case{16384, 4096, true},
                          Case{16384, 4097, false}, Case{100'000, 100'000, false}, Case{4096, 4096, true}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_EQ(within_bounds(PngHeader{c.width, c.height, 8, PNG_COLOR_TYPE_RGB, false}), c.within);
    }
}

TEST(Capture, header_reader_refuses_what_is_not_a_png_header) {
    const std::string good = png_file(raster_of(70, 3, 3, [](auto x, auto y) { return busy(x, y, 3); }), true);
    const auto header = read_png_header(good);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 70u);
    EXPECT_EQ(header->height, 3u);
    EXPECT_TRUE(header->interlaced);

    std::string bad_signature = good;
    bad_signature[1] = 'Q';
    std::string not_ihdr = good;
    not_ihdr[12] = 'X';
    std::string zero_width = good;
    zero_width.replace(16, 4, std::string(4, '\0'));
    // The header runs through byte 28, where the interlace flag sits, so 28 bytes are one too few.
    // The altered copies change the signature at byte 1, the chunk type at 12 and the width at 16
    // to 19.
    for (const std::string& bytes : {std::string(), good.substr(0, 28), bad_signature, not_ihdr, zero_width})
        EXPECT_FALSE(read_png_header(bytes));
}

// Cut anywhere, a PNG fails cleanly; the rows already handed on stay handed on.
TEST(Capture, truncated_png_fails_without_leaking) {
    for (bool interlaced : {false, true}) {
        const std::string good = png_file(raster_of(300, 200, 4, [](auto x, auto y) { return busy(x, y, 4); }), interlaced);
        // The cuts fall just after the 33 bytes of signature and header chunk, in the middle of
        // the data, and one byte before the closing 12-byte chunk. The last one shows that nearly
        // complete pixel data is still reported as a failure.
        for (std::size_t cut : {std::size_t{40}, good.size() / 3, good.size() - 13}) {
            Collect sink;
            EXPECT_FALSE(decode_png(good.substr(0, cut), sink)) << cut;
        }
    }
}
