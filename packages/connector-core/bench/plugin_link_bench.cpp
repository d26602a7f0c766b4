// What the plug-in link adds to a round trip, how long captures take to shrink,
// and how quick the RhinoScript search is. Run by hand:
//   plugin_link_bench [part...]            (no part: link shrink hostile search)
//   link [blocks=40] [trips=1000]  - PluginLink::send of a small get_scene_info-sized
//                                    call against the same frame on a plain blocking
//                                    socket, in alternating blocks, so a drifting
//                                    machine weighs on both alike
//   pin                            - runs what follows on one core (the one it started on), the
//                                    plug-in thread included: round trips then cost CPU and
//                                    context switches only, without cross-core wake-ups, whose
//                                    latency swings with the machine's load
//   shrink                         - a 4096x4096 screenshot-like capture shrunk to fit
//   ladder                         - for a few captures: the PNG size at every rung of
//                                    the ladder and the rung the shrinking chose
//   hostile                        - huge declared or decoded captures, each in a
//                                    child process: time and peak memory
//   search                         - search_rhinoscript_functions over the shipped reference
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cairo.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connectors/capture/area_scale.hpp"
#include "connectors/capture/png_write.hpp"
#include "connectors/capture/shrink.hpp"
#include "connectors/plugin_link.hpp"
#include "connectors/plugin_reply.hpp"
#include "connectors/rhino/docs.hpp"
#include "runtime/block_on.hpp"
#include "support/fake_plugin.hpp"
#include "support/viewport_picture.hpp"
#include "util/base64.hpp"

namespace asio = boost::asio;
namespace core = drevon_connector_core;
namespace capture = core::connectors::capture;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the steady clock, so a change of the system time during a run cannot bend a measurement.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the first three fields of /proc/loadavg, the averages over 1, 5 and 15 minutes, and keeps
// them as text because they are only printed. If the file cannot be read, the strings stay empty
// and the benchmark goes on.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

// CPU time of the calling thread (the client's side of a round trip).
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Joins whole seconds and nanoseconds: 2 s and 500,000,000 ns give 2.5.
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Picks the value at the nearest rank, without interpolating. For 40 values, q = 0.25 gives 0.25 *
// 39 + 0.5 = 10.25, so index 10, and q = 0.5 gives index 20, the upper of the two middle values.
// The vector is taken by value, so sorting leaves the caller's order alone, which the per-block
// list in bench_link relies on. It must hold at least one value.
double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * double(values.size() - 1) + 0.5)];
}

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

// The nested braces become JSON by shape: a list made up only of pairs that start with a string
// turns into an object, other lists into arrays. So "frame_range" is the array [1, 250] and
// "objects" an array of two objects.
const json REPLY = {{"frame_range", {1, 250}},
                    {"objects", {{{"name", "Cube"}, {"type", "MESH"}}, {{"name", "Camera"}, {"type", "CAMERA"}}}},
                    {"render_engine", "BLENDER_EEVEE"},
                    {"units", "METRIC"}};

// Times the same call over PluginLink and over a hand-written blocking client, both connected to
// one fake plug-in. The plug-in's own cost is therefore in both figures, and what differs is the
// client side.
void bench_link(int blocks, int trips) {
    core::testing::FakePlugin plugin;
    // Answers whatever is asked with the same reply, so every round trip carries the same payload.
    plugin.set_script([](const json&, std::size_t) { return core::testing::PluginAction::success(REPLY); });

    // The link, one call after another on one connection.
    core::connectors::PluginLink link("Blender", plugin.port(), std::nullopt);
    asio::io_context io;
    // The coroutine reaches link and trips through this lambda's captures, so the lambda has to
    // outlive each task made from it; as a local of the function it does.
    auto link_block = [&]() -> core::runtime::Task<void> {
        for (int i = 0; i < trips; ++i) {
            auto reply = co_await link.send("get_scene_info", json::object(), 1);
            // A failed call would make the block's time meaningless, so the run ends here instead
            // of reporting it.
            if (!reply) std::abort();
        }
    };

    // The same bytes on a plain socket.
    asio::io_context raw_io;
    tcp::socket socket(raw_io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), plugin.port()));
    // Without this, Nagle's algorithm could hold back a small write while earlier data is
    // unacknowledged, and the baseline would include that wait.
    socket.set_option(tcp::no_delay(true));
    const std::string body = R"({"params":{},"type":"get_scene_info"})";
    const auto n = static_cast<std::uint32_t>(body.size());
    // The length goes first as four bytes, highest byte first. The body has 37 characters, so the
    // header is 00 00 00 25 in hex and the whole frame 41 bytes.
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    frame += body;
    std::string reply;
    auto raw_block = [&] {
        for (int i = 0; i < trips; ++i) {
            asio::write(socket, asio::buffer(frame));
            unsigned char header[4];
            asio::read(socket, asio::buffer(header));
            // Puts the big-endian length back together: header bytes 00 00 01 2C give 300. The
            // casts to 32 bits come before the shifts, so a high byte is not shifted into the sign
            // bit of an int.
            const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                         (std::uint32_t{header[2]} << 8) | header[3];
            // The string is shared by all trips and keeps its capacity, so once it has grown to
            // the reply's size, later trips do not allocate.
            reply.resize(length);
            asio::read(socket, asio::buffer(reply));
        }
    };

    // A warm-up block of each, then alternating blocks, the order swapped
    // every other block.
    core::runtime::block_on(io, link_block());
    raw_block();
    // Read after the warm-up and before the first timed block; the second reading is taken while
    // the last line is printed, so the two enclose the measured part.
    const std::string load_before = load_average();
    std::vector<double> link_times, raw_times, ratios, link_cpu, raw_cpu;
    for (int b = 0; b < blocks; ++b) {
        double link_seconds = 0, raw_seconds = 0;
        auto time_link = [&] {
            auto start = Clock::now();
            const double cpu = thread_cpu_seconds();
            core::runtime::block_on(io, link_block());
            // Seconds for the block become microseconds for one trip: 0.02 s over 1000 trips is 20
            // us. Only this thread's CPU time counts, so time spent blocked on the socket is left
            // out.
            link_cpu.push_back((thread_cpu_seconds() - cpu) / trips * 1e6);
            link_seconds = seconds_since(start);
        };
        auto time_raw = [&] {
            auto start = Clock::now();
            const double cpu = thread_cpu_seconds();
            raw_block();
            raw_cpu.push_back((thread_cpu_seconds() - cpu) / trips * 1e6);
            raw_seconds = seconds_since(start);
        };
        // If one side ran first in every pair, a machine growing slower or faster would favour the
        // same side each time. Swapping makes that bias cancel over the pairs.
        if (b % 2 == 0) {
            time_link();
            time_raw();
        } else {
            time_raw();
            time_link();
        }
        link_times.push_back(link_seconds / trips * 1e6);
        raw_times.push_back(raw_seconds / trips * 1e6);
        // Each ratio compares two blocks that ran back to back, so load that lasts through both
        // largely drops out. 0.06 s against 0.05 s gives 1.2, the link taking 20 % longer. The
        // median of these ratios is not the same as the ratio of the two medians printed first.
        ratios.push_back(link_seconds / raw_seconds);
    }
    std::string each;
    for (double ratio : ratios) each += fmt::format(" {:.2f}", ratio);
    fmt::print("link: median {:.1f} us a round trip, raw: median {:.1f} us ({} blocks of {} trips each)\n",
               median(link_times), median(raw_times), blocks, trips);
    fmt::print("client thread CPU a round trip: link {:.1f} us, raw {:.1f} us\n", median(link_cpu), median(raw_cpu));
    fmt::print("link / raw per block:{}\n", each);
    fmt::print("link / raw median: {:.2f}x (quartiles {:.2f}x to {:.2f}x)   load average before {}, after {}\n",
               median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75), load_before, load_average());
}

// Cairo calls this repeatedly, with one piece of the PNG at a time; closure is the string that
// png_of passes in, and the pieces are appended in order.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The surface stays the caller's, who still has to destroy it.
std::string png_of(cairo_surface_t* surface) {
    std::string png;
    cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    return png;
}

// Something like a viewport: a shaded background, many shapes, and with
// `grain` a little sensor-like noise.
std::string screenshot(int side, bool grain) {
    // The fixed seed starts the generator at the same point in every run, so figures from
    // different runs can be compared.
    std::mt19937 random(11);
    cairo_surface_t* surface = drevon_connector_core::testing::viewport_picture(side, CAIRO_FORMAT_ARGB32, random);
    if (grain) {
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        // x * 4 is the first byte of each four-byte pixel, and the XOR touches only its lowest
        // three bits, so the byte moves by at most 7: 0x50 with a random 5 becomes 0x55. That is
        // hard to see but makes the PNG compress worse. Rows are found through the stride, which
        // may be larger than side * 4.
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) data[static_cast<std::size_t>(y) * stride + x * 4] ^= random() & 7;
        // The pixels were changed behind cairo's back; it has to be told before the surface is
        // used again.
        cairo_surface_mark_dirty(surface);
    }
    std::string png = png_of(surface);
    cairo_surface_destroy(surface);
    return png;
}

// Every pixel gets a random colour, which leaves PNG compression almost nothing to gain: the
// opposite end from the clean screenshots in the ladder.
std::string noise(int side) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::mt19937 random(7);
    for (int y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        // RGB24 still stores 32 bits a pixel, with the top byte unused; it is set to a constant,
        // and the 24 colour bits stay random.
        for (int x = 0; x < side; ++x) row[x] = random() | 0xFF000000u;
    }
    cairo_surface_mark_dirty(surface);
    std::string png = png_of(surface);
    cairo_surface_destroy(surface);
    return png;
}

void bench_shrink() {
    // Drawn and encoded once, outside the timing; each round then shrinks the same text.
    const std::string capture = core::util::base64(screenshot(4096, true));
    std::vector<double> times;
    std::vector<unsigned> sides;
    std::size_t size = 0;
    for (int round = 0; round < 3; ++round) {
        // Cleared in every round, so the sizes printed are those of the last round and not three
        // lists in a row.
        sides.clear();
        auto start = Clock::now();
        auto shrunk = core::connectors::plugin_link::shrink_capture(capture, core::connectors::plugin_link::IMAGE_TEXT_LIMIT,
                                                                    [&](unsigned w, unsigned) { sides.push_back(w); });
        times.push_back(seconds_since(start));
        if (!shrunk) std::abort();
        size = shrunk->size();
    }
    std::string steps;
    for (unsigned side : sides) steps += fmt::format(" {}", side);
    fmt::print("shrink 4096x4096 ({:.1f} MB of base64): median {:.0f} ms over 3, sizes made:{}, {} characters; "
               "load average {}\n",
               capture.size() / 1e6, median(times) * 1e3, steps, size, load_average());
}

// The whole capture as a raster (an area scaler at the same size copies it).
class WholeSink final : public capture::RowSink {
public:
    // The scaler can only be built once the picture's size is known, hence the optional. row and
    // take use it unchecked, so begin has to come before them.
    bool begin(std::uint32_t width, std::uint32_t height, unsigned channels) override {
        scaler_.emplace(width, height, width, height, channels);
        return true;
    }
    void row(const std::uint8_t* pixels) override { scaler_->push_row(pixels); }
    capture::Raster take() { return scaler_->take(); }

private:
    std::optional<capture::AreaScaler> scaler_;
};

void bench_ladder() {
    // Base64 writes 3 bytes as 4 characters, so this is the largest PNG whose text still fits the
    // limit. Dividing first rounds down to whole groups: a limit of 1003 would give 250 * 3 = 750
    // bytes.
    const std::size_t budget = core::connectors::plugin_link::IMAGE_TEXT_LIMIT / 4 * 3;
    struct Case {
        std::string name;
        std::string png;
    };
    const std::vector<Case> cases = {{"screenshot 4096 with grain", screenshot(4096, true)},
                                     {"screenshot 4096 clean", screenshot(4096, false)},
                                     {"screenshot 2048 clean", screenshot(2048, false)},
                                     {"screenshot 1400 with grain", screenshot(1400, true)},
                                     {"noise 2000", noise(2000)}};
    for (const auto& c : cases) {
        WholeSink sink;
        if (!capture::decode_png(c.png, sink)) std::abort();
        const capture::Raster whole = sink.take();
        std::string line;
        std::uint32_t best = 0;
        // Encodes every rung, even after one has fitted, so the printed line shows how the size
        // falls along the whole ladder. This is the reference that the choice made by shrink_png
        // is compared with.
        for (const auto& size : capture::shrink_ladder(whole.width, whole.height)) {
            const auto encoded = capture::encode_png(capture::scale_down(whole, size.width, size.height));
            line += fmt::format(" {}:{}k", size.width, encoded->size() / 1000);
            // Zero means that nothing has fitted yet, and the first fit is kept. It is the largest
            // fitting side as long as the ladder runs from large to small.
            if (!best && encoded->size() <= budget) best = size.width;
        }
        std::vector<std::uint32_t> made;
        // The clock starts after the walk over the ladder, so the time covers shrink_png alone,
        // working from the PNG. The callback notes the widths it makes on the way.
        auto start = Clock::now();
        auto shrunk = capture::shrink_png(c.png, budget, [&](std::uint32_t w, std::uint32_t) { made.push_back(w); });
        const double seconds = seconds_since(start);
        std::string chosen;
        for (auto w : made) chosen += fmt::format(" {}", w);
        fmt::print("{} ({} kB): largest fitting side {}, made{} in {:.0f} ms\n  sizes:{}\n", c.name, c.png.size() / 1000,
                   best, chosen, seconds * 1e3, line);
    }
}

// A PNG of `width` x `height` pixels, written a row at a time: all zero, or
// with `grain` broad bands with a random low bit in one channel, which
// compresses to a PNG near the largest a reply frame can carry.
std::string synthetic_png(std::uint32_t width, std::uint32_t height, int color_type, bool interlaced, bool grain) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Output goes to memory: libpng hands each piece to the first callback, which finds the string
    // through the io pointer. There is nothing to flush, so the second one is empty.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        [](png_structp) {});
    // Level 9 packs the all-zero rows hard, so a small file can declare a huge picture; level 1
    // compresses the grained rows lightly and fast.
    png_set_compression_level(png, grain ? 1 : 9);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, width, height, 8, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Four bytes a pixel is enough for both colour types used. For RGB, libpng reads only the
    // first width * 3 bytes of the row.
    std::vector<unsigned char> row(std::size_t{width} * 4, 0);
    std::mt19937 random(5);
    // Gives 7 passes for Adam7 and 1 without interlacing. Every row has to be handed over again in
    // each pass; libpng picks out the pixels that belong to it.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < height; ++y) {
            if (grain)
                for (std::size_t i = 0; i < row.size(); i += 4) {
                    const std::uint32_t bits = random();
                    // The band value steps up every 256 bytes along the row and every 64 rows,
                    // with the lowest bit cleared to make room for the random one. At i = 1280, y
                    // = 0 it is 5 & 0xFE = 4, which the next line leaves at 4 or turns into 5. In
                    // the 8192x8192 picture the largest sum is 127 + 127 = 254, so it fits a byte.
                    for (int k = 0; k < 4; ++k) row[i + k] = std::uint8_t((i / 256 + y / 64) & 0xFE);
                    row[i] |= bits & 1;
                }
            png_write_row(png, row.data());
        }
    // Writes the end of the PNG; the string is a complete file only after this call.
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports this in KiB, so 204800 becomes 200 MiB. It is a high-water mark that does not
    // fall when memory is freed, which is why bench_hostile prints it both before and after the
    // call.
    return usage.ru_maxrss / 1024;
}

void bench_hostile() {
    struct Case {
        std::string name;
        std::uint32_t width, height;
        int color_type;
        bool interlaced;
        bool grain = false;
    };
    // The two cases named as refused lie above 8192 * 8192 = 67,108,864 pixels, 8193x8193 by only
    // 16,385. The others have exactly that many, 4096x16384 included, so a long side is tried
    // without a larger area.
    const std::vector<Case> cases = {
        {"16384x16384 RGBA (refused)", 16384, 16384, PNG_COLOR_TYPE_RGB_ALPHA, false},
        {"8193x8193 RGB (refused)", 8193, 8193, PNG_COLOR_TYPE_RGB, false},
        {"8192x8192 RGBA", 8192, 8192, PNG_COLOR_TYPE_RGB_ALPHA, false},
        {"8192x8192 RGBA interlaced", 8192, 8192, PNG_COLOR_TYPE_RGB_ALPHA, true},
        {"4096x16384 RGB", 4096, 16384, PNG_COLOR_TYPE_RGB, false},
        {"8192x8192 RGB with grain", 8192, 8192, PNG_COLOR_TYPE_RGB, false, true},
    };
    for (const auto& c : cases) {
        // Text still in the buffer would be copied into the child by fork and come out twice when
        // the child flushes its own copy.
        std::fflush(stdout);
        // A process of its own keeps one case's peak memory out of the next one's figure, and if a
        // child is killed for using too much, the parent still goes on.
        const pid_t child = fork();
        if (child == 0) {
            // The reply as the link hands it over: the base64 text inside a JSON result.
            json result = {{"image_data", core::util::base64(synthetic_png(c.width, c.height, c.color_type, c.interlaced, c.grain))}};
            // Has to be read before the call below, which is given the string to move from.
            const std::size_t text = result["image_data"].get_ref<const std::string&>().size();
            // Building the picture and its base64 text has already raised the peak, so this is the
            // level to compare the final peak with.
            const long before = peak_rss_mib();
            std::vector<unsigned> sides;
            auto start = Clock::now();
            // Through the blocking call `present` makes, so the text is freed as it would be.
            auto shrunk = core::connectors::plugin_link::shrink_capture(
                std::move(result["image_data"].get_ref<std::string&>()), core::connectors::plugin_link::IMAGE_TEXT_LIMIT,
                [&](unsigned w, unsigned) { sides.push_back(w); });
            const double seconds = seconds_since(start);
            std::string made;
            for (auto w : sides) made += fmt::format(" {}", w);
            fmt::print("{} ({} kB of base64): {} in {:.0f} ms, sizes made:{}; peak RSS {} MiB (before the call {} MiB)\n",
                       c.name, text / 1000, shrunk ? "fitted" : "refused", seconds * 1e3, made, peak_rss_mib(), before);
            std::fflush(stdout);
            // Ends the child without running the exit handlers and static destructors it inherited
            // from the parent. Buffers are not certain to be written out this way, so the flush
            // above must come first.
            std::_Exit(0);
        }
        int status = 0;
        // Waiting here keeps the cases one after another, so they do not compete for memory and
        // cores.
        waitpid(child, &status, 0);
    }
    fmt::print("load average {}\n", load_average());
}

void bench_search() {
    const std::vector<std::string> queries = {"add curve", "loft surface", "layer", "boolean union", "mesh vertices",
                                              "transform object", "text dot", "xyzzy"};
    core::connectors::rhino::reference();  // read once, outside the timing
    std::vector<double> times;
    // With the eight queries this makes 1600 timed calls, enough for the 99th percentile to rest
    // on more than a value or two.
    const int rounds = 200;
    auto all = Clock::now();
    for (int round = 0; round < rounds; ++round)
        for (const auto& query : queries) {
            auto start = Clock::now();
            auto answer =
                core::connectors::rhino::documentation("search_rhinoscript_functions", {{"query", query}, {"limit", 10}});
            times.push_back(seconds_since(start));
            if (!answer) std::abort();
        }
    // Taken before the sort, so the calls per second do not include it.
    const double total = seconds_since(all);
    std::sort(times.begin(), times.end());
    // With 1600 sorted times the median is index 800 and p99 index 1600 * 99 / 100 = 1584.
    // Multiplying before dividing keeps the integer division from giving zero.
    fmt::print("search_rhinoscript_functions: {:.0f} calls/s, median {:.3f} ms, p99 {:.3f} ms\n", times.size() / total,
               times[times.size() / 2] * 1e3, times[times.size() * 99 / 100] * 1e3);
}

}  // namespace

// Parts run in the order given, and one may be named more than once. The default leaves out
// ladder, which encodes every rung of every case, and pin, which would change the conditions for
// all that follows.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) args = {"link", "shrink", "hostile", "search"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& part = args[i];
        if (part == "link") {
            int blocks = 40, trips = 1000;
            // A following argument counts as a number only if it starts with a digit, and is then
            // consumed. "link 10 shrink" therefore runs 10 blocks of the default 1000 trips and
            // then shrink; trips can be given only after blocks. An empty argument is no problem,
            // as its [0] is the terminating null.
            if (i + 1 < args.size() && std::isdigit(static_cast<unsigned char>(args[i + 1][0]))) blocks = std::stoi(args[++i]);
            if (i + 1 < args.size() && std::isdigit(static_cast<unsigned char>(args[i + 1][0]))) trips = std::stoi(args[++i]);
            bench_link(blocks, trips);
        } else if (part == "pin") {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            // Zero means the calling thread. Threads and child processes started later inherit the
            // mask, so pin has to stand before the parts it should affect.
            if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
            fmt::print("pinned to core {}\n", sched_getcpu());
        } else if (part == "shrink") {
            bench_shrink();
        } else if (part == "ladder") {
            bench_ladder();
        } else if (part == "hostile") {
            bench_hostile();
        } else if (part == "search") {
            bench_search();
        } else {
            // Names are checked only when their turn comes, so the parts before an unknown one
            // have already run and printed their results.
            fmt::print(stderr, "unknown part {}\n", part);
            return 2;
        }
    }
}
