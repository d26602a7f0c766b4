#include "connectors/plugin_reply.hpp"

#include <algorithm>
#include <random>

#include <cairo.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "connectors/capture/png_read.hpp"
#include "connectors/capture/shrink.hpp"
#include "runtime/block_on.hpp"
#include "support/viewport_picture.hpp"
#include "util/base64.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace drevon_connector_core::connectors::plugin_link;
using nlohmann::json;
using runtime::block_on;

namespace {

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A PNG of random pixels, which compresses badly, as base64: opaque, or with
// random alpha, some pixels fully transparent.
std::string noisy_png(int width, int height, bool transparent = false) {
    cairo_surface_t* surface = cairo_image_surface_create(transparent ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t value = random();
            if (!transparent) {
                row[x] = value | 0xFF000000u;
                continue;
            }
            // Premultiplied, as cairo keeps it.
            const std::uint32_t alpha = (value >> 24) < 16 ? 0 : value >> 24;
            row[x] = (alpha << 24) | ((value >> 16 & 0xFF) * alpha / 255) << 16 | ((value >> 8 & 0xFF) * alpha / 255) << 8 |
                     ((value & 0xFF) * alpha / 255);
        }
    }
    cairo_surface_mark_dirty(surface);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    cairo_surface_destroy(surface);
    return util::base64(png);
}

// Something like a viewport: a shaded background and many shapes, as base64.
std::string screenshot_png(int side) {
    std::mt19937 random(11);
    cairo_surface_t* surface = drevon_connector_core::testing::viewport_picture(side, CAIRO_FORMAT_RGB24, random);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    cairo_surface_destroy(surface);
    return util::base64(png);
}

// zlib data of `rows` PNG rows of `row_bytes` zero bytes each (filter byte 0).
std::string blank_rows(std::uint32_t rows, std::uint32_t row_bytes) {
    z_stream stream{};
    deflateInit(&stream, 1);
    const std::string row(row_bytes + 1, '\0');
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    for (std::uint32_t y = 0; y <= rows; ++y) {
        const bool last = y == rows;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

std::string be32(std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

std::string chunk(const std::string& type, const std::string& data) {
    const std::string typed = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(static_cast<std::uint32_t>(crc));
}

// The width and height a PNG's header declares.
std::pair<std::uint32_t, std::uint32_t> declared_size(const std::string& base64) {
    auto bytes = util::base64_decode(base64).value();
    auto read = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    return {read(16), read(20)};
}

ToolResult image_result(std::string data) {
    return ToolResult{{json{{"data", std::move(data)}, {"mimeType", "image/png"}, {"type", "image"}}}, std::nullopt};
}

const std::vector<unsigned> SHRINK_SIDES = {1500, 1125, 843, 632, 474, 355, 266, 199, 149, 111, 83};

}  // namespace

TEST(PluginReply, results_without_an_image_are_shown_as_text) {
    struct Case {
        json result;
        std::optional<bool> is_error;
    };
    const std::vector<Case> cases = {
        {{{"success", false}, {"error", "x"}}, true},
        {{{"success", true}}, std::nullopt},
        {{{"status", 1}}, std::nullopt},
        {{{"success", "false"}}, std::nullopt},
        {{{"image_data", 5}, {"width", 3}}, std::nullopt},
        {json::array({1, 2}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.dump());
        EXPECT_EQ(block_on(present(c.result)), text_result(c.result.dump(), c.is_error));
    }
    EXPECT_EQ(error("broken"), text_result("broken", true));
}

// Up to the limit the text passes without being looked at; one character more
// and it must decode, which this text cannot.
TEST(PluginReply, image_text_at_the_limit_passes_unchanged) {
    const std::string at_limit(IMAGE_TEXT_LIMIT, 'A');
    EXPECT_EQ(block_on(present({{"image_data", at_limit}, {"width", 1}, {"height", 1}})), image_result(at_limit));
    EXPECT_EQ(block_on(present({{"image_data", ""}})), image_result(""));
    EXPECT_EQ(block_on(present({{"image_data", std::string(IMAGE_TEXT_LIMIT + 1, 'A')}})),
              error(std::string(TOO_DETAILED)));
}

// Checks a shrunk capture against the limits: short enough, a size of the
// source's ladder, every side at least 64, and a PNG that decodes.
void expect_within_limits(const std::string& shrunk, std::uint32_t width, std::uint32_t height) {
    EXPECT_LE(shrunk.size(), IMAGE_TEXT_LIMIT);
    const auto size = declared_size(shrunk);
    const auto ladder = capture::shrink_ladder(width, height);
    EXPECT_NE(std::find(ladder.begin(), ladder.end(), capture::Size{size.first, size.second}), ladder.end())
        << size.first << "x" << size.second;
    EXPECT_GE(std::min(size.first, size.second), 64u);
    struct Count final : capture::RowSink {
        bool begin(std::uint32_t, std::uint32_t, unsigned) override { return true; }
        void row(const std::uint8_t*) override { ++rows; }
        std::uint32_t rows = 0;
    } count;
    EXPECT_TRUE(capture::decode_png(util::base64_decode(shrunk).value(), count));
    EXPECT_EQ(count.rows, size.second);
}

TEST(PluginReply, large_captures_are_fitted_at_a_size_of_the_quarter_ladder) {
    struct Case {
        std::string name;
        std::string capture;  // base64, longer than the limit
        std::uint32_t width, height;
        bool fits;
        std::uint8_t color_type = 2;  // of the result: RGB for an opaque capture
    };
    // A tiny image made long by a chunk nobody reads.
    auto padded = [](const std::string& base64) {
        std::string png = util::base64_decode(base64).value();
        png.insert(33, chunk("zzZz", std::string(700'000, 'x')));
        return util::base64(png);
    };
    const std::vector<Case> cases = {
        {"tiny, one step above 64", padded(noisy_png(90, 90)), 90, 90, true},
        {"tiny, a step would go below 64", padded(noisy_png(85, 85)), 85, 85, false},
        {"short side just allows one step", padded(noisy_png(1000, 86)), 1000, 86, true},
        {"short side just too short", padded(noisy_png(1000, 85)), 1000, 85, false},
        {"opaque noise", noisy_png(2000, 2000), 2000, 2000, true},
        {"transparent", noisy_png(1200, 1000, true), 1200, 1000, true, 6},
        {"just over the text limit", noisy_png(540, 430), 540, 430, true},
        {"4096x4096 screenshot", screenshot_png(4096), 4096, 4096, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.capture.size(), IMAGE_TEXT_LIMIT);
        std::vector<std::pair<unsigned, unsigned>> made;
        auto shrunk = shrink_capture(c.capture, IMAGE_TEXT_LIMIT, [&](unsigned w, unsigned h) { made.emplace_back(w, h); });
        ASSERT_EQ(shrunk.has_value(), c.fits);
        if (!c.fits) {
            EXPECT_TRUE(made.empty());
            continue;
        }
        expect_within_limits(*shrunk, c.width, c.height);
        EXPECT_EQ(made.back(), declared_size(*shrunk));
        // Each size made is smaller than the one before.
        for (std::size_t i = 1; i < made.size(); ++i) EXPECT_LT(made[i].first, made[i - 1].first);
        EXPECT_EQ(static_cast<std::uint8_t>(util::base64_decode(*shrunk).value()[25]), c.color_type);
    }
}

TEST(PluginReply, present_passes_the_shrunk_capture_on_as_an_image) {
    const std::string original = noisy_png(2000, 2000);
    auto shrunk = shrink_capture(original);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(block_on(present({{"image_data", original}, {"width", 2000}, {"height", 2000}})), image_result(*shrunk));
}

TEST(PluginReply, shrinking_stops_before_a_side_falls_below_64) {
    std::vector<unsigned> sides;
    auto record = [&](unsigned w, unsigned) { sides.push_back(w); };
    // A limit nothing meets: the capture is refused, and no size made goes
    // below the ladder's last rung.
    EXPECT_FALSE(shrink_capture(noisy_png(2000, 2000), 16, record));
    ASSERT_FALSE(sides.empty());
    EXPECT_EQ(sides.back(), SHRINK_SIDES.back());
    for (unsigned side : sides) EXPECT_NE(std::find(SHRINK_SIDES.begin(), SHRINK_SIDES.end(), side), SHRINK_SIDES.end());

    sides.clear();
    EXPECT_FALSE(shrink_capture(noisy_png(1000, 84), 16, record));
    EXPECT_TRUE(sides.empty());
}

// A capture declaring far more pixels than any tool asks for is refused from
// its header: this one is a complete, valid 16384x16384 image of 1.4 MB, which
// decoded would take a 1 GiB raster and minutes.
TEST(PluginReply, capture_declaring_huge_dimensions_is_refused) {
    const std::string ihdr = be32(16384) + be32(16384) + std::string{8, 6, 0, 0, 0};
    std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
    png += chunk("IDAT", blank_rows(16384, 16384 * 4));
    png += chunk("IEND", "");
    const std::string text = util::base64(png);
    ASSERT_GT(text.size(), IMAGE_TEXT_LIMIT);
    std::vector<unsigned> sides;
    EXPECT_FALSE(shrink_capture(text, IMAGE_TEXT_LIMIT, [&](unsigned w, unsigned) { sides.push_back(w); }));
    EXPECT_TRUE(sides.empty());
    EXPECT_EQ(block_on(present({{"image_data", text}})), error(std::string(TOO_DETAILED)));

    // The same header with 100,000 a side and no pixel data at all.
    const std::string huge = "\x89PNG\r\n\x1a\n" + chunk("IHDR", be32(100'000) + be32(100'000) + std::string{8, 6, 0, 0, 0}) +
                             chunk("zzZz", std::string(700'000, '\0')) + chunk("IEND", "");
    EXPECT_EQ(block_on(present({{"image_data", util::base64(huge)}})), error(std::string(TOO_DETAILED)));
}
