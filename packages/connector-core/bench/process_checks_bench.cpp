// What the process checks of one host-watch pass cost: the KiCad check (the
// current user's programs), the Rhino check and an application check (any
// user's process by name) started together, as the pass starts them. "before":
// each check walking /proc on its own, as they did until they shared one
// snapshot (that walk is kept here, as it was, for the comparison); "after":
// the checks themselves. Run by hand, as root:
//   process_checks_bench [processes...]   (default: 100 400 1000)
// For each count the machine is topped up to that many processes with idle
// `sleep`s (through `setpriv`), one third of the user "daemon" and two thirds
// of "nobody". The checks then run as "daemon" (effective user id only, taken
// back to start more sleepers), so other users' exe links are closed to them as
// on a desktop. Passes run one after another, each later than the checks'
// shared snapshot may be reused. Printed: mean wall time and CPU time (every
// thread of this process) of one pass, and the load average.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "applications.hpp"
#include "connectors/kicad/connector.hpp"
#include "rhino_setup/state.hpp"
#include "runtime/block_on.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fan_out.hpp"

namespace core = drevon_connector_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int processes_now() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++count;
    }
    return count;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

constexpr uid_t CHECKING_USER = 1;  // "daemon"

pid_t start_sleeper(bool other_user) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const char* user = other_user ? "--reuid=nobody" : "--reuid=daemon";
        ::execlp("setpriv", "setpriv", user, "--regid=nogroup", "--clear-groups", "sleep", "3600", nullptr);
        ::_exit(127);
    }
    return pid;
}

// ---- the walk each check made before the checks shared one -----------------------

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

std::optional<fs::path> executable_of(const fs::path& process_folder) {
    std::error_code error;
    auto target = fs::read_symlink(process_folder / "exe", error);
    if (!error && !target.empty()) {
        auto text = target.string();
        if (text.ends_with(" (deleted)")) text.resize(text.size() - 10);
        return fs::path(text);
    }
    auto cmdline = read_small_file(process_folder / "cmdline");
    if (!cmdline) return std::nullopt;
    auto argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (argv0.empty()) return std::nullopt;
    return fs::path(argv0);
}

std::optional<uid_t> effective_uid(const fs::path& process_folder) {
    auto status = read_small_file(process_folder / "status");
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) return static_cast<uid_t>(effective);
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::pair<int, fs::path>> separate_walk(bool current_user_only) {
    std::error_code error;
    fs::directory_iterator entries("/proc", error);
    if (error) std::abort();
    uid_t me = ::geteuid();
    std::vector<std::pair<int, fs::path>> found;
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (current_user_only && effective_uid(entry.path()) != me) continue;
        auto executable = executable_of(entry.path());
        if (!executable) continue;
        found.emplace_back(std::stoi(name), std::move(*executable));
    }
    std::sort(found.begin(), found.end());
    return found;
}

core::runtime::Task<void> one_pass_before() {
    std::vector<core::runtime::Task<void>> checks;
    for (bool current_user_only : {true, false, false}) {
        checks.push_back([](bool mine) -> core::runtime::Task<void> {
            auto walking = core::runtime::spawn_blocking([mine] { return separate_walk(mine); });
            auto found = co_await std::move(walking);
            (void)found;
        }(current_user_only));
    }
    const auto limit = checks.size();
    auto all = core::runtime::bounded_all(std::move(checks), limit);
    co_await std::move(all);
}

// ---- the checks as they are ----------------------------------------------------------

core::runtime::Task<void> one_pass() {
    std::vector<core::runtime::Task<void>> checks;
    checks.push_back([]() -> core::runtime::Task<void> {
        auto checking = core::connectors::kicad::gui_running(core::platform::ProcessScanConfig{});
        auto running = co_await std::move(checking);
        if (!running) std::abort();
    }());
    checks.push_back([]() -> core::runtime::Task<void> {
        auto checking = core::rhino_setup::rhino_running();
        co_await std::move(checking);
    }());
    checks.push_back([]() -> core::runtime::Task<void> {
        auto checking = core::applications::process_running("blender", "/usr/bin/blender", {});
        auto running = co_await std::move(checking);
        if (!running) std::abort();
    }());
    const auto limit = checks.size();
    auto all = core::runtime::bounded_all(std::move(checks), limit);
    co_await std::move(all);
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> targets;
    for (int i = 1; i < argc; ++i) targets.push_back(std::atoi(argv[i]));
    if (targets.empty()) targets = {100, 400, 1000};
    constexpr int PASSES = 12;

    std::vector<pid_t> sleepers;
    int started_of_mine = 0;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "process_checks_bench: run it as root\n");
        return 2;
    }
    // A change of the effective user applies to every thread (glibc), the
    // blocking pool's included.
    boost::asio::io_context io;
    for (int target : targets) {
        for (int now = processes_now(); now < target; ++now) {
            const bool other = (sleepers.size() % 3) != 0;
            if (!other) ++started_of_mine;
            sleepers.push_back(start_sleeper(other));
        }
        std::this_thread::sleep_for(500ms);  // setpriv has become sleep
        const int count = processes_now();
        if (::seteuid(CHECKING_USER) != 0) std::abort();
        for (const bool before : {true, false}) {
            double wall_total = 0, cpu_total = 0, wall_worst = 0;
            for (int pass = 0; pass < PASSES; ++pass) {
                // Later than a shared snapshot lives, so every pass reads /proc itself.
                std::this_thread::sleep_for(1100ms);
                const double cpu_before = cpu_seconds();
                const auto started = Clock::now();
                core::runtime::block_on(io, before ? one_pass_before() : one_pass());
                const double wall = std::chrono::duration<double>(Clock::now() - started).count();
                const double cpu = cpu_seconds() - cpu_before;
                if (pass == 0) continue;  // warm-up
                wall_total += wall;
                cpu_total += cpu;
                wall_worst = std::max(wall_worst, wall);
            }
            const int measured = PASSES - 1;
            std::printf("%-6s %5d processes (%zu idle sleeps started, %d of them the checking user's): pass %7.2f ms "
                        "wall (worst %7.2f), %7.2f ms CPU; load average %s\n",
                        before ? "before" : "after", count, sleepers.size(), started_of_mine,
                        1000 * wall_total / measured, 1000 * wall_worst, 1000 * cpu_total / measured,
                        load_average().c_str());
            std::fflush(stdout);
        }
        if (::seteuid(0) != 0) std::abort();
    }
    for (pid_t pid : sleepers) ::kill(-pid, SIGKILL);
    for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
    return 0;
}
