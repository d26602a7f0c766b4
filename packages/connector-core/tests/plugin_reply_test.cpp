#include "connectors/plugin_reply.hpp"

#include <random>

#include <cairo.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "runtime/block_on.hpp"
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

// An opaque PNG of random pixels, which compresses badly, as base64.
std::string noisy_png(int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < width; ++x) row[x] = random() | 0xFF000000u;
    }
    cairo_surface_mark_dirty(surface);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    cairo_surface_destroy(surface);
    return util::base64(png);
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

TEST(PluginReply, large_capture_is_shrunk_by_quarters_until_it_fits) {
    const std::string original = noisy_png(2000, 2000);
    ASSERT_GT(original.size(), IMAGE_TEXT_LIMIT);
    std::vector<unsigned> sides;
    auto shrunk = shrink_capture(original, IMAGE_TEXT_LIMIT, [&](unsigned w, unsigned h) {
        EXPECT_EQ(w, h);
        sides.push_back(w);
    });
    ASSERT_TRUE(shrunk);
    EXPECT_LE(shrunk->size(), IMAGE_TEXT_LIMIT);
    ASSERT_FALSE(sides.empty());
    EXPECT_EQ(sides, std::vector<unsigned>(SHRINK_SIDES.begin(), SHRINK_SIDES.begin() + sides.size()));
    EXPECT_EQ(declared_size(*shrunk), std::make_pair(sides.back(), sides.back()));

    auto presented = block_on(present({{"image_data", original}}));
    EXPECT_EQ(presented, image_result(*shrunk));
}

TEST(PluginReply, shrinking_stops_before_a_side_falls_below_64) {
    std::vector<unsigned> sides;
    auto record = [&](unsigned w, unsigned) { sides.push_back(w); };
    // A limit nothing meets: every step is taken, then the capture is refused.
    EXPECT_FALSE(shrink_capture(noisy_png(2000, 2000), 16, record));
    EXPECT_EQ(sides, SHRINK_SIDES);

    sides.clear();
    EXPECT_FALSE(shrink_capture(noisy_png(1000, 84), 16, record));
    EXPECT_TRUE(sides.empty());
}

// Declared dimensions are refused before any pixel is allocated.
TEST(PluginReply, capture_declaring_huge_dimensions_is_refused) {
    const std::string ihdr = be32(100'000) + be32(100'000) + std::string{8, 6, 0, 0, 0};
    std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
    png += chunk("zzZz", std::string(700'000, '\0'));  // makes the text long enough to be decoded
    png += chunk("IEND", "");
    const std::string text = util::base64(png);
    ASSERT_GT(text.size(), IMAGE_TEXT_LIMIT);
    EXPECT_EQ(block_on(present({{"image_data", text}})), error(std::string(TOO_DETAILED)));
}
