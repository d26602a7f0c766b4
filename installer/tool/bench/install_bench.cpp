// Time and peak memory of the root tool on the packages that ask the most of
// it: the connector's own, the largest the caps allow, and the shapes that ask
// libarchive's parsing for memory or work. Run by hand as root (built with
// -DZELVO_BENCH=ON), naming the tool, so that two builds can be compared:
//   build/default/installer/tool/zelvo_install_bench "<tool>" [<connector package>]
// Each package is installed into a fresh target three times; the median run is
// shown, with the largest peak of the tool and its children.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "package_shapes.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
namespace shapes = zelvo_installer::testing;

namespace {

struct Run {
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;
};

Run run_tool(const std::string& tool, const fs::path& package, const fs::path& target) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDERR_FILENO);
        ::execl(tool.c_str(), tool.c_str(), "-pkg", package.c_str(), "-target", target.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_kb = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

void measure(const std::string& tool, const char* name, const fs::path& package) {
    std::vector<Run> runs;
    for (int i = 0; i < 3; ++i) {
        shapes::TempFolder target;
        runs.push_back(run_tool(tool, package, target.path()));
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    long peak = 0;
    for (const auto& run : runs) peak = std::max(peak, run.peak_kb);
    std::printf("%-46s %8.2f s  %8.1f MB peak  exit %d  (%.1f MB package)\n", name, runs[1].seconds, peak / 1024.0,
                runs[1].status, static_cast<double>(fs::file_size(package)) / (1 << 20));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || ::geteuid() != 0) {
        std::fprintf(stderr, "usage (as root): zelvo_install_bench <root tool> [<connector package>]\n");
        return 2;
    }
    const std::string tool = argv[1];
    shapes::TempFolder packages;
    struct Shape {
        const char* name;
        std::function<void(const fs::path&)> write;
    };
    std::vector<Shape> shapes_to_run = {
        {"largest the caps allow (100,000 entries)", shapes::write_largest_package},
        {"one file of 1.9 GiB zeros", [](const fs::path& p) { shapes::write_zeros_package(p, 2'060'000'000); }},
        {"old-GNU sparse map, 200,000 blocks", [](const fs::path& p) { shapes::write_sparse_map_package(p, 200'000, 0); }},
        {"sparse map, 120,000 blocks, behind 5,000 files",
         [](const fs::path& p) { shapes::write_sparse_map_package(p, 120'000, 5'000); }},
        {"GNU dumpdir carrying 1 GiB", [](const fs::path& p) { shapes::write_dumpdir_package(p, 1ull << 30); }},
        {"2,000 files behind 900 kB pax headers",
         [](const fs::path& p) { shapes::write_pax_header_package(p, 2'000, 900'000); }},
    };
    if (argc > 2) measure(tool, "the connector's own package", argv[2]);
    for (std::size_t i = 0; i < shapes_to_run.size(); ++i) {
        const auto package = packages / ("shape" + std::to_string(i) + ".pkg");
        shapes_to_run[i].write(package);
        measure(tool, shapes_to_run[i].name, package);
    }
    return 0;
}
