// Replays every committed input through its target: fuzz/corpus/<name>/* and
// fuzz/crashes/<name>/*. A target that crashes ends the program (and fails the
// test); a folder without a target, or a target without seeds, fails it too, so
// a target's name and its folders cannot drift apart.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace fs = std::filesystem;

namespace zelvo_fuzz {

static std::map<std::string, TargetBody, std::less<>>& targets() {
    static std::map<std::string, TargetBody, std::less<>> table;
    return table;
}

bool register_target(std::string_view name, TargetBody body) {
    targets().emplace(std::string(name), body);
    return true;
}

}  // namespace zelvo_fuzz

namespace {

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs each regular file under `folder` through `body`; the number run.
std::size_t replay_folder(const fs::path& folder, zelvo_fuzz::TargetBody body) {
    std::size_t count = 0;
    if (!fs::is_directory(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
        auto bytes = read_bytes(entry.path());
        body(bytes.data(), bytes.size());
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    int failures = 0;
    for (const char* kind : {"corpus", "crashes"}) {
        if (!fs::is_directory(root / kind)) continue;
        for (const auto& entry : fs::directory_iterator(root / kind)) {
            if (!entry.is_directory()) continue;
            const auto name = entry.path().filename().string();
            if (!zelvo_fuzz::targets().contains(name)) {
                std::fprintf(stderr, "%s/%s: no fuzz target of that name\n", kind, name.c_str());
                ++failures;
            }
        }
    }
    for (const auto& [name, body] : zelvo_fuzz::targets()) {
        const std::size_t seeds = replay_folder(root / "corpus" / name, body);
        const std::size_t crashes = replay_folder(root / "crashes" / name, body);
        std::printf("%-24s %zu corpus inputs, %zu saved crash inputs\n", name.c_str(), seeds, crashes);
        if (seeds == 0) {
            std::fprintf(stderr, "%s: no seed inputs in corpus/%s\n", name.c_str(), name.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
