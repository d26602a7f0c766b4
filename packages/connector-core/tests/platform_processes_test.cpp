#include "platform/processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "runtime/block_on.hpp"
#include "support/temp_dir.hpp"

namespace platform = drevon_connector_core::platform;
namespace runtime = drevon_connector_core::runtime;
using drevon_connector_core::testing::TempDir;
using platform::RunningProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A /proc look-alike: one folder per process with the files the scan reads.
struct FakeProc {
    TempDir root;

    void add(int pid, std::optional<std::string> exe, std::string cmdline, unsigned effective_uid = ::geteuid()) {
        auto folder = root / std::to_string(pid);
        fs::create_directories(folder);
        if (exe) fs::create_symlink(*exe, folder / "exe");  // dangling is fine: only the link is read
        std::ofstream(folder / "cmdline", std::ios::binary) << cmdline;
        std::ofstream(folder / "status") << "Name:\tx\nUid:\t" << effective_uid + 1 << "\t" << effective_uid << "\t"
                                         << effective_uid << "\t" << effective_uid << "\n";
    }
    platform::ProcessScanConfig config() const { return {root.path(), 5s}; }
};

std::string args(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto part : parts) {
        text.append(part);
        text.push_back('\0');
    }
    return text;
}

}  // namespace

TEST(PlatformProcesses, names_match_the_full_executable_file_name_exactly) {
    FakeProc proc;
    proc.add(40, "/Applications/KiCad/KiCad.app/Contents/MacOS/kicad", args({"kicad"}));
    proc.add(7, "/opt/rhino/Rhinoceros Long Process Name", args({"/opt/rhino/Rhinoceros Long Process Name"}));
    proc.add(12, "/usr/bin/kicad-cli", args({"kicad-cli"}));
    proc.add(13, "/usr/bin/Kicad", args({"Kicad"}));
    proc.add(55, "/usr/lib/kicad (deleted)", args({"kicad"}));
    // Unreadable exe link (another user's process): argv[0]'s file name counts.
    proc.add(60, std::nullopt, args({"/opt/Fusion360", "--flag"}));
    proc.add(61, std::nullopt, args({"Autodesk Fusion"}), 4242);
    // Kernel thread: no link, empty command line.
    proc.add(2, std::nullopt, "");
    fs::create_directories(proc.root / "self");
    fs::create_directories(proc.root / "sys");

    struct Case {
        std::vector<std::string> names;
        std::vector<int> expected;
    };
    std::vector<Case> cases = {
        {{"kicad"}, {40, 55}},
        {{"Rhinoceros Long Process Name"}, {7}},
        {{"Rhinoceros Long"}, {}},  // what a 15-character comm would hold
        {{"Autodesk Fusion", "Fusion360"}, {60, 61}},
        {{"kicad-cl"}, {}},
        {{""}, {}},
    };
    for (const auto& c : cases) {
        auto ids = runtime::block_on(platform::find_processes_named(c.names, proc.config()));
        ASSERT_TRUE(ids) << ids.error().alternate();
        EXPECT_EQ(*ids, c.expected) << c.names[0];
    }
}

TEST(PlatformProcesses, user_processes_lists_only_the_current_user_with_executables) {
    FakeProc proc;
    proc.add(300, "/usr/bin/pcbnew", args({"pcbnew"}));
    proc.add(30, std::nullopt, args({"/usr/bin/eeschema", "board.kicad_sch"}));
    proc.add(31, "/usr/bin/other-users", args({"x"}), ::geteuid() + 1);
    proc.add(2, std::nullopt, "");
    auto listed = runtime::block_on(platform::user_processes(proc.config()));
    ASSERT_TRUE(listed) << listed.error().alternate();
    EXPECT_EQ(*listed, (std::vector<RunningProcess>{{30, "/usr/bin/eeschema"}, {300, "/usr/bin/pcbnew"}}));
}

TEST(PlatformProcesses, finds_a_real_process_with_a_long_name) {
    TempDir folder;
    auto program = folder / "zelvo-long-process-name-sleeper";
    fs::copy_file("/usr/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    boost::asio::io_context io;
    auto child = platform::ChildProcess::spawn(io.get_executor(), {program.string(), {"10"}, {}, {}}, {});
    ASSERT_TRUE(child) << child.error().alternate();

    auto ids = runtime::block_on(platform::find_processes_named({"zelvo-long-process-name-sleeper"}));
    ASSERT_TRUE(ids) << ids.error().alternate();
    // Other processes of that name may run on the machine; ours must be among them.
    EXPECT_NE(std::find(ids->begin(), ids->end(), child->pid()), ids->end());
    auto mine = runtime::block_on(platform::user_processes());
    ASSERT_TRUE(mine) << mine.error().alternate();
    EXPECT_NE(std::find(mine->begin(), mine->end(), RunningProcess{child->pid(), program}), mine->end());
}

TEST(PlatformProcesses, scan_errors_and_time_limit) {
    auto missing = runtime::block_on(platform::user_processes({"/nonexistent/proc", 5s}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().alternate(), "listing /nonexistent/proc: No such file or directory");

    // A command line that blocks when read (a FIFO without a writer) holds the
    // scan past its limit.
    FakeProc proc;
    proc.add(5, std::nullopt, "");
    fs::remove(proc.root / "5" / "cmdline");
    auto fifo = proc.root / "5" / "cmdline";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto slow = runtime::block_on(platform::find_processes_named({"x"}, {proc.root.path(), 50ms}));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(platform::is_timed_out(slow.error()));
    EXPECT_EQ(slow.error().alternate(), "listing processes: timed out");
    // Release the scan still blocked on the pool.
    for (int attempt = 0; attempt < 500; ++attempt) {
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
}
