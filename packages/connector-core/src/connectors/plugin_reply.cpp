#include "connectors/plugin_reply.hpp"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cairo.h>
#include <png.h>

#include "runtime/blocking.hpp"
#include "util/base64.hpp"

namespace drevon_connector_core::connectors::plugin_link {

using nlohmann::json;

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ToolResult image(std::string data) {
    ToolResult result;
    result.content.push_back(json{{"data", std::move(data)}, {"mimeType", "image/png"}, {"type", "image"}});
    return result;
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// libpng reports errors by longjmp, so the functions that call it keep only
// plain data in their frames; nothing with a destructor crosses a setjmp.
struct PngInput {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (input->size - input->position < length) png_error(png, "truncated PNG");
    std::memcpy(out, input->data + input->position, length);
    input->position += length;
}

void silent_warning(png_structp, png_const_charp) {}
// libpng's own handler prints the message; the caller only needs the jump.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Decodes into a cairo ARGB32 surface (premultiplied, native byte order); null
// on any failure, including a declared side above MAX_CAPTURE_SIDE, which is
// refused before the pixels are allocated.
cairo_surface_t* decode_png(const unsigned char* data, std::size_t size) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, silent_warning);
    if (!png) return nullptr;
    png_infop info = png_create_info_struct(png);
    cairo_surface_t* volatile surface = nullptr;
    png_bytep* volatile rows = nullptr;
    PngInput input{data, size, 0};
    if (!info || setjmp(png_jmpbuf(png))) {
        std::free(rows);
        if (surface) cairo_surface_destroy(surface);
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return nullptr;
    }
    png_set_user_limits(png, MAX_CAPTURE_SIDE, MAX_CAPTURE_SIDE);
    png_set_chunk_malloc_max(png, 8u << 20);
    png_set_read_fn(png, &input, read_from_memory);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_strip_16(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(color_type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Cairo keeps pixels as native 32-bit ARGB: B, G, R, A in memory here.
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected pixel layout");

    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) png_error(png, "no raster");
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (!rows) png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + std::size_t{y} * static_cast<std::size_t>(stride);
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);

    // Straight alpha to cairo's premultiplied form.
    for (png_uint_32 y = 0; y < height; ++y) {
        unsigned char* row = pixels + std::size_t{y} * static_cast<std::size_t>(stride);
        for (png_uint_32 x = 0; x < width; ++x) {
            unsigned char* p = row + std::size_t{x} * 4;
            const unsigned alpha = p[3];
            if (alpha == 255) continue;
            for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>((p[c] * alpha + 127) / 255);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

void write_to_string(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void flush_nothing(png_structp) {}

// Encodes a cairo ARGB32 surface as an RGBA PNG into `out`; false on failure.
bool encode_png(cairo_surface_t* surface, std::string* out) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, silent_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    unsigned char* volatile row = nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        std::free(row);
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, out, write_to_string, flush_nothing);
    // Captures are screenshots: a light compression keeps each step quick.
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    row = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(width) * 4));
    if (!row) png_error(png, "out of memory");
    for (int y = 0; y < height; ++y) {
        const auto* source = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t argb = source[x];
            const unsigned alpha = argb >> 24;
            unsigned char* p = row + static_cast<std::size_t>(x) * 4;
            const unsigned channels[3] = {(argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF};
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<unsigned char>(alpha == 0 ? 0 : (channels[c] * 255 + alpha / 2) / alpha);
            p[3] = static_cast<unsigned char>(alpha);
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    std::free(row);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The current raster drawn at 3/4 of each side with a cubic filter; null when
// the new raster cannot be made.
Surface scale_down(cairo_surface_t* current, int width, int height) {
    const int next_width = 3 * width / 4;
    const int next_height = 3 * height / 4;
    Surface next(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, next_width, next_height));
    if (cairo_surface_status(next.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_t* cr = cairo_create(next.get());
    cairo_scale(cr, static_cast<double>(next_width) / width, static_cast<double>(next_height) / height);
    cairo_set_source_surface(cr, current, 0, 0);
    cairo_pattern_t* source = cairo_get_source(cr);
    // BEST is cairo's cubic (Catmull-Rom) resampling; PAD keeps the border
    // pixels from fading into the transparent outside.
    cairo_pattern_set_filter(source, CAIRO_FILTER_BEST);
    cairo_pattern_set_extend(source, CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    if (!drawn) return nullptr;
    return next;
}

}  // namespace

ToolResult text(const json& value) { return text_result(dump(value)); }

ToolResult error(std::string message) { return text_result(std::move(message), true); }

std::optional<std::string> shrink_capture(std::string_view base64_png, std::size_t limit,
                                          const std::function<void(unsigned, unsigned)>& on_step) {
    auto bytes = util::base64_decode(base64_png);
    if (!bytes) return std::nullopt;
    Surface current(decode_png(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
    if (!current) return std::nullopt;
    bytes.reset();
    for (;;) {
        const int width = cairo_image_surface_get_width(current.get());
        const int height = cairo_image_surface_get_height(current.get());
        // One more step would bring a side below 64 pixels.
        if (3 * width < 256 || 3 * height < 256) return std::nullopt;
        Surface next = scale_down(current.get(), width, height);
        if (!next) return std::nullopt;
        if (on_step)
            on_step(static_cast<unsigned>(cairo_image_surface_get_width(next.get())),
                    static_cast<unsigned>(cairo_image_surface_get_height(next.get())));
        std::string png;
        if (!encode_png(next.get(), &png)) return std::nullopt;
        if (util::base64_length(png.size()) <= limit) return util::base64(png);
        current = std::move(next);
    }
}

runtime::Task<ToolResult> present(json result) {
    if (result.is_object()) {
        auto found = result.find("image_data");
        if (found != result.end() && found->is_string()) {
            std::string data = std::move(found->get_ref<std::string&>());
            // Small captures pass untouched, without being decoded.
            if (data.size() <= IMAGE_TEXT_LIMIT) co_return image(std::move(data));
            // Named apart from the co_await (g++ 12 destroys such a lambda twice).
            auto shrinking = runtime::spawn_blocking([data = std::move(data)] { return shrink_capture(data); });
            auto shrunk = co_await std::move(shrinking);
            if (!shrunk) co_return error(std::string(TOO_DETAILED));
            co_return image(std::move(*shrunk));
        }
        auto success = result.find("success");
        const bool failed = success != result.end() && success->is_boolean() && !success->get<bool>();
        if (failed) co_return text_result(dump(result), true);
    }
    co_return text(result);
}

runtime::Task<ToolResult> present_outcome(LinkResult<json> outcome, std::string not_connected, std::string interrupted) {
    if (outcome) {
        // Named apart from the co_await (g++ 12 destroys such a temporary twice).
        auto presenting = present(std::move(*outcome));
        co_return co_await std::move(presenting);
    }
    switch (outcome.error().kind) {
        case LinkError::Kind::NotConnected:
            co_return error(std::move(not_connected));
        case LinkError::Kind::Interrupted:
            co_return error(std::move(interrupted));
        case LinkError::Kind::Message:
            break;
    }
    co_return error(std::move(outcome.error().message));
}

}  // namespace drevon_connector_core::connectors::plugin_link
