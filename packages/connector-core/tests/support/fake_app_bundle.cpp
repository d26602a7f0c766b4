/*
 * Builds a throwaway bundle on disk whose executable is a shell script, and learns about its
 * starts from the script's log. Each start appends one process id; the wait and the destructor
 * both work from the parsed log, so nothing is shared in memory with the started processes.
 */
#include "support/fake_app_bundle.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace drevon_connector_core::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

FakeAppBundle::FakeAppBundle(Mode mode) {
    static std::atomic<int> counter{0};
    name_ = fmt::format("ZelvoFakeCad-{}-{}", ::getpid(), ++counter);
    bundle_ = folder_ / (name_ + ".app");
    executable_ = bundle_ / "Contents" / "MacOS" / name_;
    resident_ = folder_ / "resident" / name_;
    log_ = folder_ / "launches.log";
    fs::create_directories(executable_.parent_path());
    fs::create_directories(resident_.parent_path());
    fs::copy_file("/usr/bin/sleep", resident_);
    fs::permissions(resident_, fs::perms::owner_all);

    std::string script = fmt::format("#!/bin/sh\necho $$ >> '{}'\n", log_.string());
    // `exec` keeps the process id, so the `$$` logged by the shell is also the id of the resident
    // copy.
    if (mode == Mode::stays) script += fmt::format("exec '{}' 60\n", resident_.string());
    std::ofstream(executable_, std::ios::binary) << script;
    fs::permissions(executable_, fs::perms::owner_all);
}

FakeAppBundle::~FakeAppBundle() {
    // Only processes still running as the resident copy: an id that was freed
    // may belong to someone else by now.
    for (int pid : launches()) {
        std::error_code error;
        // The overload with an error code keeps an already vanished process from throwing out of
        // the destructor.
        auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
        if (!error && exe == resident_) ::kill(pid, SIGKILL);
    }
}

std::vector<int> FakeAppBundle::launches() const {
    std::vector<int> pids;
    std::ifstream in(log_);
    // A log that does not exist yet fails the first read and gives an empty list.
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

bool FakeAppBundle::wait_for_launches(std::size_t count) const {
    for (int attempt = 0; attempt < 6000; ++attempt) {
        if (launches().size() >= count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return launches().size() >= count;
}

}  // namespace drevon_connector_core::testing
