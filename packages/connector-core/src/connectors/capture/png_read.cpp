#include "connectors/capture/png_read.hpp"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

namespace drevon_connector_core::connectors::capture {

namespace {

constexpr unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// libpng reports errors by longjmp, so the function that calls it keeps its
// allocations here, in the caller's frame, and frees them whichever way it ends.
// What changes after the setjmp is volatile, so the jump cannot find it stale.
struct Allocations {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep volatile row = nullptr;    // the one row of a progressive read
    png_bytepp volatile rows = nullptr;  // row pointers into `image`
    // An interlaced image, whole, mapped apart so that the part already read
    // can go back to the system while the rest is still in use.
    unsigned char* volatile image = nullptr;
    volatile std::size_t image_size = 0;
    volatile std::size_t image_released = 0;  // bytes unmapped from the start

    ~Allocations() {
        std::free(row);
        std::free(rows);
        if (image && image_size > image_released) munmap(image + image_released, image_size - image_released);
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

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

// Text, colour profiles and metadata are never used: skipped unread, so none
// of them is inflated.
constexpr png_byte IGNORED_CHUNKS[] = {'i', 'C', 'C', 'P', 0, 'i', 'T', 'X', 't', 0, 't', 'E', 'X', 't', 0,
                                       'z', 'T', 'X', 't', 0, 's', 'P', 'L', 'T', 0, 'e', 'X', 'I', 'f', 0};

// Every step that can longjmp; `a` outlives the jump.
bool decode_with(Allocations& a, PngInput& input, RowSink& sink) {
    if (setjmp(png_jmpbuf(a.png))) return false;
    png_set_chunk_malloc_max(a.png, 8u << 20);
    png_set_keep_unknown_chunks(a.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(a.png, PNG_HANDLE_CHUNK_NEVER, IGNORED_CHUNKS, sizeof IGNORED_CHUNKS / 5);
    png_set_read_fn(a.png, &input, read_from_memory);
    png_read_info(a.png, a.info);

    const png_uint_32 width = png_get_image_width(a.png, a.info);
    const png_uint_32 height = png_get_image_height(a.png, a.info);
    const int color_type = png_get_color_type(a.png, a.info);
    const int bit_depth = png_get_bit_depth(a.png, a.info);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(a.png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(a.png);
    if (png_get_valid(a.png, a.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(a.png);
    if (bit_depth == 16) png_set_scale_16(a.png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(a.png);
    const int passes = png_set_interlace_handling(a.png);
    png_read_update_info(a.png, a.info);
    const unsigned channels = png_get_channels(a.png, a.info);
    const std::size_t row_bytes = png_get_rowbytes(a.png, a.info);
    if ((channels != 3 && channels != 4) || row_bytes != std::size_t{width} * channels)
        png_error(a.png, "unexpected pixel layout");
    if (!sink.begin(width, height, channels)) return false;

    if (passes == 1) {
        a.row = static_cast<png_bytep>(std::malloc(row_bytes));
        if (!a.row) png_error(a.png, "out of memory");
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(a.png, a.row, nullptr);
            sink.row(a.row);
        }
    } else {
        // Interlaced passes fill the whole image before any row is complete.
        // Rows are handed on in turn and the pages behind them unmapped, so
        // the target grows as the source shrinks.
        const std::size_t size = row_bytes * height;
        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) png_error(a.png, "out of memory");
        a.image = static_cast<unsigned char*>(mapped);
        a.image_size = size;
        a.rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * height));
        if (!a.rows) png_error(a.png, "out of memory");
        for (png_uint_32 y = 0; y < height; ++y) a.rows[y] = a.image + std::size_t{y} * row_bytes;
        png_read_image(a.png, a.rows);
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        for (png_uint_32 y = 0; y < height; ++y) {
            sink.row(a.rows[y]);
            const std::size_t done = (std::size_t{y} + 1) * row_bytes / page * page;
            if (done > a.image_released) {
                munmap(a.image + a.image_released, done - a.image_released);
                a.image_released = done;
            }
        }
    }
    png_read_end(a.png, nullptr);
    return true;
}

}  // namespace

std::optional<PngHeader> read_png_header(std::string_view bytes) {
    // Signature, then the IHDR chunk: length 13, type, 13 bytes of fields.
    if (bytes.size() < 8 + 8 + 13) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(p, SIGNATURE, 8) != 0) return std::nullopt;
    if (big_endian(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return std::nullopt;
    PngHeader header;
    header.width = big_endian(p + 16);
    header.height = big_endian(p + 20);
    header.bit_depth = p[24];
    header.color_type = p[25];
    header.interlaced = p[28] != 0;
    if (header.width == 0 || header.height == 0) return std::nullopt;
    return header;
}

bool decode_png(std::string_view bytes, RowSink& sink) {
    Allocations a;
    a.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, silent_warning);
    if (!a.png) return false;
    a.info = png_create_info_struct(a.png);
    if (!a.info) return false;
    PngInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    return decode_with(a, input, sink);
}

}  // namespace drevon_connector_core::connectors::capture
