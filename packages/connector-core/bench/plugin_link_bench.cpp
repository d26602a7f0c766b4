// What the plug-in link adds to a round trip, how long a large capture takes
// to shrink, and how quick the RhinoScript search is. Run by hand:
//   plugin_link_bench [round_trips=20000]
//   link    - PluginLink::send of a small get_scene_info-sized call, through its
//             connection reuse, time limit and JSON handling
//   raw     - the same frame written and its reply read on a plain blocking socket
//   shrink  - a 4096x4096 screenshot-like capture shrunk until it fits
//   search  - search_rhinoscript_functions over the shipped reference
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

#include "connectors/plugin_link.hpp"
#include "connectors/plugin_reply.hpp"
#include "connectors/rhino/docs.hpp"
#include "runtime/block_on.hpp"
#include "support/fake_plugin.hpp"
#include "util/base64.hpp"

namespace asio = boost::asio;
namespace core = drevon_connector_core;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const json REPLY = {{"frame_range", {1, 250}},
                    {"objects", {{{"name", "Cube"}, {"type", "MESH"}}, {{"name", "Camera"}, {"type", "CAMERA"}}}},
                    {"render_engine", "BLENDER_EEVEE"},
                    {"units", "METRIC"}};

void bench_link(int count) {
    core::testing::FakePlugin plugin;
    plugin.set_script([](const json&, std::size_t) { return core::testing::PluginAction::success(REPLY); });

    // The link, one call after another on one connection.
    core::connectors::PluginLink link("Blender", plugin.port(), std::nullopt);
    asio::io_context io;
    auto run = [&]() -> core::runtime::Task<void> {
        for (int i = 0; i < count; ++i) {
            auto reply = co_await link.send("get_scene_info", json::object(), 1);
            if (!reply) std::abort();
        }
    };
    core::runtime::block_on(io, run());  // warm-up round
    auto start = Clock::now();
    core::runtime::block_on(io, run());
    const double link_seconds = seconds_since(start);

    // The same bytes on a plain socket.
    asio::io_context raw_io;
    tcp::socket socket(raw_io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), plugin.port()));
    socket.set_option(tcp::no_delay(true));
    const std::string body = R"({"params":{},"type":"get_scene_info"})";
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    frame += body;
    std::string reply;
    auto raw_round_trip = [&] {
        asio::write(socket, asio::buffer(frame));
        unsigned char header[4];
        asio::read(socket, asio::buffer(header));
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | header[3];
        reply.resize(length);
        asio::read(socket, asio::buffer(reply));
    };
    for (int i = 0; i < count; ++i) raw_round_trip();
    start = Clock::now();
    for (int i = 0; i < count; ++i) raw_round_trip();
    const double raw_seconds = seconds_since(start);

    fmt::print("link: {:>9.0f} round trips/s  ({:.1f} us each)\n", count / link_seconds, link_seconds / count * 1e6);
    fmt::print("raw:  {:>9.0f} round trips/s  ({:.1f} us each)\n", count / raw_seconds, raw_seconds / count * 1e6);
    fmt::print("link / raw time: {:.2f}x\n", link_seconds / raw_seconds);
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Something like a viewport: a shaded background, many shapes, a little grain.
std::string screenshot(int side) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(surface);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 0, side);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0.55, 0.6, 0.68);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0.2, 0.22, 0.25);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 400; ++i) {
        cairo_set_source_rgba(cr, unit(random), unit(random), unit(random), 0.8);
        cairo_arc(cr, unit(random) * side, unit(random) * side, unit(random) * side / 10, 0, 6.3);
        cairo_fill(cr);
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) data[static_cast<std::size_t>(y) * stride + x * 4] ^= random() & 7;
    cairo_surface_mark_dirty(surface);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    cairo_pattern_destroy(gradient);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return core::util::base64(png);
}

void bench_shrink() {
    const std::string capture = screenshot(4096);
    std::vector<double> times;
    std::vector<unsigned> sides;
    for (int round = 0; round < 3; ++round) {
        sides.clear();
        auto start = Clock::now();
        auto shrunk = core::connectors::plugin_link::shrink_capture(capture, core::connectors::plugin_link::IMAGE_TEXT_LIMIT,
                                                                    [&](unsigned w, unsigned) { sides.push_back(w); });
        times.push_back(seconds_since(start));
        if (!shrunk) std::abort();
    }
    std::sort(times.begin(), times.end());
    std::string steps;
    for (unsigned side : sides) steps += fmt::format(" {}", side);
    fmt::print("shrink 4096x4096 ({:.1f} MB of base64): median {:.0f} ms over 3, steps:{}\n", capture.size() / 1e6,
               times[1] * 1e3, steps);
}

void bench_search() {
    const std::vector<std::string> queries = {"add curve", "loft surface", "layer", "boolean union", "mesh vertices",
                                              "transform object", "text dot", "xyzzy"};
    core::connectors::rhino::reference();  // read once, outside the timing
    std::vector<double> times;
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
    const double total = seconds_since(all);
    std::sort(times.begin(), times.end());
    fmt::print("search_rhinoscript_functions: {:.0f} calls/s, median {:.3f} ms, p99 {:.3f} ms\n", times.size() / total,
               times[times.size() / 2] * 1e3, times[times.size() * 99 / 100] * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    bench_link(count);
    bench_shrink();
    bench_search();
}
