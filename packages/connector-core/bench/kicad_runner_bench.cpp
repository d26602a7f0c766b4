// How long the KiCad runner's output reader takes to hand over one long reply
// line, as a whole board's reply is. Run by hand:
//   kicad_runner_bench [MiB...]   (default: 16 32 64)
// A thread writes the line into a pipe while the reader, with the runner's
// 64 MiB line limit and its 8 KiB reads, takes it out on an io_context.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "connectors/kicad/runner.hpp"
#include "platform/process.hpp"
#include "runtime/block_on.hpp"

namespace core = drevon_connector_core;
using Clock = std::chrono::steady_clock;

namespace {

double read_one_line(std::size_t bytes) {
    std::string output(bytes, 'x');
    output += '\n';
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    const auto start = Clock::now();
    std::thread writer([&] {
        for (std::size_t done = 0; done < output.size();) {
            const auto written = ::write(ends[1], output.data() + done, output.size() - done);
            if (written <= 0) std::abort();
            done += static_cast<std::size_t>(written);
        }
        ::close(ends[1]);
    });
    boost::asio::io_context io;
    core::platform::LineReader reader(core::platform::PipeStream(io, ends[0]),
                                      core::connectors::kicad::RunnerConfig{}.stdout_line_limit);
    auto line = core::runtime::block_on(io, reader.next());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    if (!line || !*line || (*line)->cut || (*line)->text.size() != bytes) std::abort();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {16, 32, 64};
    for (auto mib : sizes) {
        const double seconds = read_one_line(mib << 20);
        std::printf("line %3zu MiB: %8.3f s  (%.1f MiB/s)\n", mib, seconds, static_cast<double>(mib) / seconds);
    }
    return 0;
}
