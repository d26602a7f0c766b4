/*
 * Builds add-in folders on disk and runs a real child process under a chosen executable name.
 * write_addin_version() puts its text in quotes and hands it to write_addin(), which places it in
 * the manifest as raw JSON. FakeFusion copies a system program into its own temporary folder,
 * spawns it, and leaves its constructor once the child really runs that copy.
 */
#include "support/fusion_fixture.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace drevon_connector_core::testing {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

void write_addin(const fs::path& folder, std::optional<std::string_view> version_json, bool with_script) {
    std::string manifest = R"({"id": "zelvo-fusion-addin")";
    // The text goes in as it stands: 5 gives a number and "1.2.0" with its quotes a string, so a
    // test can also write a version that is not a string.
    if (version_json) manifest += std::string(R"(, "version": )") + std::string(*version_json);
    manifest += "}";
    write_file(folder / "ZelvoFusion.manifest", manifest);
    if (with_script) {
        write_file(folder / "ZelvoFusion.py", "# the add-in\n");
        write_file(folder / "lib/helpers.py", "# helpers\n");
    }
}

void write_addin_version(const fs::path& folder, std::string_view version, bool with_script) {
    write_addin(folder, "\"" + std::string(version) + "\"", with_script);
}

fs::path payload_in(const fs::path& resource_dir) { return resource_dir / "fusion/ZelvoFusion.bundle/Contents"; }

FakeFusion::FakeFusion(std::string_view name) {
    const auto executable = folder_ / fs::path(std::string(name));
    fs::copy_file("/usr/bin/sleep", executable);
    std::string program = executable.string();
    std::string seconds = "60";
    std::vector<char*> argv{program.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("couldn't start the fake Fusion");
    }
    // Until the child has called exec it still runs as the test program.
    for (int round = 0; round < 6000; ++round) {
        // With an error code, a link that can't be read gives an empty path and another round;
        // 6000 rounds of 10 ms make about a minute.
        std::error_code error;
        if (fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "exe", error) == executable) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child is killed and reaped first, because a constructor that throws does not run its
    // destructor.
    throw std::runtime_error("the fake Fusion did not start");
}

FakeFusion::~FakeFusion() {
    // kill() with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace drevon_connector_core::testing
