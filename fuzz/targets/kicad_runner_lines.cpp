// What a KiCad runner writes on its standard output: the bytes go through a
// pipe into the line reader (lines kept short here, so cutting is exercised),
// and every line through the ready-line and reply readers. Lines never exceed
// the limit or hold a line feed, and a reply is only ever one with the asked id.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "connectors/kicad/requests.hpp"
#include "connectors/kicad/runner.hpp"
#include "fuzz_target.hpp"
#include "platform/process.hpp"
#include "runtime/block_on.hpp"
#include "util/json_strict.hpp"

namespace kicad = drevon_connector_core::connectors::kicad;
namespace platform = drevon_connector_core::platform;
namespace runtime = drevon_connector_core::runtime;

namespace {

constexpr std::size_t LINE_LIMIT = 64;
// A pipe holds at least this much without a reader.
constexpr std::size_t PIPE_ROOM = 60000;

std::vector<platform::LineReader::Line> read_lines(std::string_view bytes) {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    bytes = bytes.substr(0, PIPE_ROOM);
    for (std::size_t done = 0; done < bytes.size();) {
        auto written = ::write(ends[1], bytes.data() + done, bytes.size() - done);
        if (written <= 0) std::abort();
        done += static_cast<std::size_t>(written);
    }
    ::close(ends[1]);
    boost::asio::io_context io;
    platform::LineReader reader(platform::PipeStream(io, ends[0]), LINE_LIMIT);
    return runtime::block_on(io, [&]() -> runtime::Task<std::vector<platform::LineReader::Line>> {
        std::vector<platform::LineReader::Line> lines;
        for (;;) {
            auto line = co_await reader.next();
            if (!line || !*line) co_return lines;
            lines.push_back(std::move(**line));
        }
    }());
}

}  // namespace

FUZZ_TARGET(kicad_runner_lines) {
    const auto bytes = zelvo_fuzz::as_text(data, size);
    for (const auto& line : read_lines(bytes)) {
        if (line.text.size() > LINE_LIMIT || line.text.find('\n') != std::string::npos) std::abort();
    }
    // The readers themselves see whole lines of any length.
    std::string_view rest = bytes;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        (void)kicad::read_ready_line(line);
        for (std::uint64_t id : {1u, 7u}) {
            if (!kicad::read_reply(line, id)) continue;
            auto value = drevon_connector_core::util::parse_json_strict(line);
            if (!value || !value->is_object() || (*value)["id"] != id) std::abort();
        }
    }
}
