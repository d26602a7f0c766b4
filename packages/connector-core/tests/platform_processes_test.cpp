// The process checks read /proc in this process: full executable names (not the
// 15-character comm), argv[0] when the exe link is closed, the current user by
// the owner of the process's folder, and one walk shared by the checks of a pass.
#include "platform/processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "applications.hpp"
#include "connectors/kicad/connector.hpp"
#include "fusion_setup/fusion_setup.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "rhino_setup/state.hpp"
#include "runtime/block_on.hpp"
#include "runtime/fan_out.hpp"
#include "support/temp_dir.hpp"

namespace platform = drevon_connector_core::platform;
namespace runtime = drevon_connector_core::runtime;
using drevon_connector_core::testing::TempDir;
using platform::RunningProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A /proc look-alike: one folder per process, owned by the process's user as in
// /proc, with the exe link and the command line.
struct FakeProc {
    TempDir root;

    void add(int pid, std::optional<std::string> exe, std::string cmdline, uid_t owner = ::geteuid()) {
        auto folder = root / std::to_string(pid);
        fs::create_directories(folder);
        if (exe) fs::create_symlink(*exe, folder / "exe");  // dangling is fine: only the link is read
        std::ofstream(folder / "cmdline", std::ios::binary) << cmdline;
        if (owner != ::geteuid() && ::chown(folder.c_str(), owner, static_cast<gid_t>(-1)) != 0)
            ADD_FAILURE() << "chown " << folder;
    }
    // A command line that blocks whoever opens it (a FIFO without a writer).
    void block_cmdline(int pid) {
        auto fifo = root / std::to_string(pid) / "cmdline";
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    // Lets a reader blocked on that command line go on.
    void release_cmdline(int pid) {
        auto fifo = root / std::to_string(pid) / "cmdline";
        for (int attempt = 0; attempt < 500; ++attempt) {
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    platform::ProcessScanConfig config() const { return {root.path(), 5s}; }
    std::uint64_t walks() const { return platform::ProcessTable::of(root.path())->walks(); }
};

constexpr uid_t OTHER_USER = 4242;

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
    if (::geteuid() != 0) GTEST_SKIP() << "giving fake processes other owners takes root";
    FakeProc proc;
    proc.add(40, "/Applications/KiCad/KiCad.app/Contents/MacOS/kicad", args({"kicad"}));
    proc.add(7, "/opt/rhino/Rhinoceros Long Process Name", args({"/opt/rhino/Rhinoceros Long Process Name"}));
    proc.add(12, "/usr/bin/kicad-cli", args({"kicad-cli"}));
    proc.add(13, "/usr/bin/Kicad", args({"Kicad"}));
    proc.add(55, "/usr/lib/kicad (deleted)", args({"kicad"}));
    // Unreadable exe link (another user's process): argv[0]'s file name counts.
    proc.add(60, std::nullopt, args({"/opt/Fusion360", "--flag"}));
    proc.add(61, std::nullopt, args({"Autodesk Fusion"}), OTHER_USER);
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
    if (::geteuid() != 0) GTEST_SKIP() << "giving fake processes other owners takes root";
    FakeProc proc;
    proc.add(300, "/usr/bin/pcbnew", args({"pcbnew"}));
    proc.add(30, std::nullopt, args({"/usr/bin/eeschema", "board.kicad_sch"}));
    proc.add(31, "/usr/bin/other-users", args({"x"}), OTHER_USER);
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

    // A command line that blocks when read holds the walk past the limit.
    FakeProc proc;
    proc.add(5, std::nullopt, "");
    proc.block_cmdline(5);
    auto slow = runtime::block_on(platform::find_processes_named({"x"}, {proc.root.path(), 50ms}));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(platform::is_timed_out(slow.error()));
    EXPECT_EQ(slow.error().alternate(), "listing processes: timed out");
    // A check coming while that walk still hangs waits for it, under its own limit.
    auto waiting = runtime::block_on(platform::user_processes({proc.root.path(), 50ms}));
    ASSERT_FALSE(waiting);
    EXPECT_TRUE(platform::is_timed_out(waiting.error()));
    EXPECT_EQ(proc.walks(), 1u);
    proc.release_cmdline(5);
}

// The checks of one pass, started together as the host watch starts them, with
// the matching rules each of them has: KiCad's GUI programs among the current
// user's, Rhino and an application by exact name among everyone's, and Fusion's
// two process names.
TEST(PlatformProcesses, checks_started_together_share_one_walk_and_keep_their_rules) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving fake processes other owners takes root";
    FakeProc proc;
    const uid_t me = ::geteuid();
    proc.add(10, "/Applications/KiCad/KiCad.app/Contents/MacOS/pcbnew", args({"pcbnew"}), OTHER_USER);
    proc.add(11, "/usr/bin/kicad-cli", args({"kicad-cli"}), me);
    proc.add(20, "/opt/rhino/Rhinoceros (deleted)", args({"Rhinoceros"}), OTHER_USER);
    proc.add(30, std::nullopt, args({"/opt/blender-4.2-linux-x64-release/blender-launcher-long", "-b"}), OTHER_USER);
    proc.add(31, "/opt/blender/blender-launcher-lo", args({"x"}), me);  // what the 15-character cut would leave, and more
    proc.add(40, std::nullopt, args({"Autodesk Fusion"}), OTHER_USER);
    proc.add(2, std::nullopt, "", 0);  // kernel thread

    struct Found {
        std::expected<bool, drevon_connector_core::connectors::ConnectorError> kicad = false;
        bool rhino = false;
        std::expected<bool, drevon_connector_core::util::ErrorChain> blender = false;
        drevon_connector_core::fusion_setup::ProcessIds fusion;
    };
    auto pass = [&](Found& found) -> runtime::Task<void> {
        drevon_connector_core::rhino_setup::RhinoSetupConfig rhino;
        rhino.proc_root = proc.root.path();
        std::vector<runtime::Task<void>> checks;
        checks.push_back([](Found& found, platform::ProcessScanConfig scan) -> runtime::Task<void> {
            auto checking = drevon_connector_core::connectors::kicad::gui_running(scan);
            found.kicad = co_await std::move(checking);
        }(found, proc.config()));
        checks.push_back([](Found& found, drevon_connector_core::rhino_setup::RhinoSetupConfig config) -> runtime::Task<void> {
            auto checking = drevon_connector_core::rhino_setup::rhino_running(config);
            found.rhino = co_await std::move(checking);
        }(found, rhino));
        checks.push_back([](Found& found, platform::ProcessScanConfig scan) -> runtime::Task<void> {
            auto checking = drevon_connector_core::applications::process_running(
                "blender", "/opt/blender-4.2-linux-x64-release/blender-launcher-long", scan);
            found.blender = co_await std::move(checking);
        }(found, proc.config()));
        checks.push_back([](Found& found, platform::ProcessScanConfig scan) -> runtime::Task<void> {
            auto checking = drevon_connector_core::fusion_setup::fusion_processes(scan);
            found.fusion = co_await std::move(checking);
        }(found, proc.config()));
        const auto limit = checks.size();
        auto all = runtime::bounded_all(std::move(checks), limit);
        co_await std::move(all);
    };

    Found first;
    runtime::block_on(pass(first));
    EXPECT_EQ(proc.walks(), 1u);
    // Another user's pcbnew is not this user's KiCad; kicad-cli is no GUI program.
    ASSERT_TRUE(first.kicad);
    EXPECT_FALSE(*first.kicad);
    EXPECT_TRUE(first.rhino);  // any user's, its file since replaced
    ASSERT_TRUE(first.blender);
    EXPECT_TRUE(*first.blender);  // argv[0] of a process whose link is closed
    ASSERT_TRUE(first.fusion);
    EXPECT_EQ(*first.fusion, (std::vector<std::uint32_t>{40}));

    // The next pass, later than the snapshot may be reused, reads /proc again and
    // sees what changed: this user's KiCad opened, Rhino closed.
    proc.add(12, "/usr/lib/kicad/bin/eeschema (deleted)", args({"eeschema"}), me);
    fs::remove_all(proc.root / "20");
    std::this_thread::sleep_for(platform::ProcessScanConfig{}.reuse_within + 100ms);
    Found second;
    runtime::block_on(pass(second));
    EXPECT_EQ(proc.walks(), 2u);
    ASSERT_TRUE(second.kicad);
    EXPECT_TRUE(*second.kicad);
    EXPECT_FALSE(second.rhino);
}

TEST(PlatformProcesses, a_current_user_walk_opens_nothing_of_other_users_and_is_completed_without_a_second_listing) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving fake processes other owners takes root";
    FakeProc proc;
    proc.add(7, "/usr/bin/pcbnew", args({"pcbnew"}));
    // Another user's process whose command line would block any reader.
    proc.add(8, std::nullopt, "", OTHER_USER);
    proc.block_cmdline(8);
    proc.add(9, "/opt/rhino/Rhinoceros", args({"Rhinoceros"}), OTHER_USER);

    // Reused however busy the machine is.
    const auto long_life = 60s;
    auto mine = runtime::block_on(platform::user_processes({proc.root.path(), 2s, long_life}));
    ASSERT_TRUE(mine) << mine.error().alternate();
    EXPECT_EQ(*mine, (std::vector<RunningProcess>{{7, "/usr/bin/pcbnew"}}));

    // Everyone's processes, asked within the snapshot's life: the same listing,
    // completed (the blocked command line is then read).
    std::thread releaser([&] { proc.release_cmdline(8); });
    auto rhino =
        runtime::block_on(platform::find_processes_named({"Rhinoceros"}, {proc.root.path(), 5s, long_life}));
    releaser.join();
    ASSERT_TRUE(rhino) << rhino.error().alternate();
    EXPECT_EQ(*rhino, std::vector<int>{9});
    EXPECT_EQ(proc.walks(), 1u);

    // A check that wants a fresh reading lists the folder again (and, for the
    // current user only, still leaves the blocking command line alone).
    proc.block_cmdline(8);
    platform::ProcessScanConfig fresh{proc.root.path(), 2s, 0s};
    auto again = runtime::block_on(platform::user_processes(fresh));
    ASSERT_TRUE(again) << again.error().alternate();
    EXPECT_EQ(*again, (std::vector<RunningProcess>{{7, "/usr/bin/pcbnew"}}));
    EXPECT_EQ(proc.walks(), 2u);
}

// An every-user check that waited on a current-user walk starts the walk that
// completes it, and is cancelled just then: the walk it marked as under way
// still runs, so later checks are not left waiting for one that never comes.
TEST(PlatformProcesses, a_check_cancelled_as_it_starts_a_walk_leaves_none_pending) {
    namespace asio = boost::asio;
    FakeProc proc;
    proc.add(100, "/usr/bin/a", args({"a"}));
    proc.add(200, std::nullopt, "");
    proc.block_cmdline(200);  // holds the current-user walk until released

    asio::io_context loop;
    asio::cancellation_signal cancel;
    const platform::ProcessScanConfig reused{proc.root.path(), 60s, 60s};
    auto mine = [](platform::ProcessScanConfig scan) -> runtime::Task<void> {
        auto listing = platform::user_processes(scan);
        co_await std::move(listing);
    };
    auto everyone = [](platform::ProcessScanConfig scan) -> runtime::Task<void> {
        try {
            auto finding = platform::find_processes_named(std::vector<std::string>{"a"}, scan);
            co_await std::move(finding);
        } catch (const std::exception&) {
        }
    };
    asio::co_spawn(loop, mine(reused), asio::detached);
    loop.poll();
    asio::co_spawn(loop, everyone(reused), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    loop.poll();
    // On the loop's thread, so the waiting check cannot run meanwhile: the walk
    // ends and wakes it, then its caller gives up before it resumes.
    asio::post(loop, [&] {
        proc.release_cmdline(200);
        std::this_thread::sleep_for(1s);
        cancel.emit(asio::cancellation_type::terminal);
    });
    loop.run_for(30s);

    fs::remove(proc.root / "200/cmdline");  // a plain command line again, for the fresh walk below
    proc.add(200, std::nullopt, "");
    const platform::ProcessScanConfig fresh{proc.root.path(), 60s, 0s};
    auto later = runtime::block_on(platform::find_processes_named({"a"}, fresh));
    ASSERT_TRUE(later) << later.error().alternate();
    EXPECT_EQ(*later, std::vector<int>{100});
}
