// What a root program may trust: folders root owns all the way down, a package
// read once as the invoking user could read it, and trees removed without
// following what is in them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>

#include "bundle_install.hpp"
#include "folder_mover.hpp"
#include "temp_folder.hpp"

namespace bi = zelvo::bundle_install;
namespace bt = zelvo::bundle_install::testing;
namespace fs = std::filesystem;
using zelvo_installer::testing::TempFolder;

namespace {

uid_t nobody() {
    const passwd* record = ::getpwnam("nobody");
    return record ? record->pw_uid : 65534;
}

void write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// A child ends one way or another within its deadline; one that stops or
// runs late is killed rather than waited for.
TEST(Child, EndsWithinItsDeadlineWhateverTheChildDoes) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::function<void()> body;  // the child's life; it _exits when done
        bi::Child::Outcome expected;
    };
    const std::vector<Case> cases = {
        {"exits", [] { ::_exit(3); }, {bi::Child::End::exited, 3}},
        {"is ended by a signal", [] { ::raise(SIGTERM); }, {bi::Child::End::signalled, SIGTERM}},
        {"stops itself", [] { ::raise(SIGSTOP); }, {bi::Child::End::stopped, SIGKILL}},
        {"never ends", [] { ::pause(); }, {bi::Child::End::late, SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            c.body();
            ::_exit(0);
        }
        bi::Child child(pid);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(child.finish(started + 500ms), c.expected);
        // Killed and reaped: nothing of it is left to wait for.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    }
}

TEST(Child, WaitsForInputUntilTheChildEnds) {
    using namespace std::chrono_literals;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    bi::UniqueFd read_end(ends[0]);
    bi::UniqueFd write_end(ends[1]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Keeps the pipe open and stops: no input, no end of input.
        (void)::write(ends[1], "x", 1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    bi::Child child(pid);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    EXPECT_TRUE(child.wait_for_input(read_end.get(), deadline));
    char byte = 0;
    ASSERT_EQ(::read(read_end.get(), &byte, 1), 1);
    write_end = bi::UniqueFd();
    EXPECT_FALSE(child.wait_for_input(read_end.get(), deadline));
    EXPECT_EQ(child.outcome(), (bi::Child::Outcome{bi::Child::End::stopped, SIGKILL}));
}

TEST(RootOwnedFolder, AcceptsOnlyFoldersRootAloneCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder top;  // root's, 0700, inside the sticky /tmp
    fs::create_directories(top / "ok/inner");
    fs::create_directories(top / "sticky/root-owned");
    ::chmod((top / "sticky").c_str(), 01777);
    fs::create_directories(top / "theirs/inner");
    ::chown((top / "theirs").c_str(), nobody(), 0);
    fs::create_directories(top / "group-writable/inner");
    ::chmod((top / "group-writable").c_str(), 0775);
    fs::create_directories(top / "real");
    fs::create_symlink(top / "real", top / "link");
    write_file(top / "file", "x");

    struct Case {
        fs::path path;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {top / "ok/inner", true},
        {top / "ok", true},
        {top / "sticky/root-owned", true},  // /tmp-like on the way, root's below
        {top / "sticky", false},            // but never the folder itself
        {top / "theirs/inner", false},
        {top / "theirs", false},
        {top / "group-writable/inner", false},
        {top / "link", false},
        {top / "link/.", false},
        {top / "ok/../theirs", false},
        {top / "file", false},
        {top / "missing", false},
        {"relative/folder", false},
    };
    for (const auto& c : cases) {
        const auto opened = bi::open_root_owned_folder(c.path);
        EXPECT_EQ(opened.has_value(), c.accepted) << c.path << ": " << (opened ? "" : opened.error());
    }
}

TEST(RootOwnedFolder, MakesOrOpensAChildUnderTheSameRule) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder top;
    bi::UniqueFd parent(::open(top.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(parent);

    auto made = bi::open_or_make_root_owned_folder(parent.get(), "Applications");
    ASSERT_TRUE(made) << made.error();
    struct stat info {};
    ASSERT_EQ(::stat((top / "Applications").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(bi::open_or_make_root_owned_folder(parent.get(), "Applications"));

    fs::create_directories(top / "elsewhere");
    fs::create_symlink(top / "elsewhere", top / "Linked");
    fs::create_directories(top / "Theirs");
    ::chown((top / "Theirs").c_str(), nobody(), 0);
    for (const char* name : {"Linked", "Theirs", "..", "a/b", ""})
        EXPECT_FALSE(bi::open_or_make_root_owned_folder(parent.get(), name)) << name;
}

TEST(SealedCopy, HoldsTheBytesAsReadAndCannotChange) {
    TempFolder scratch;
    write_file(scratch / "package", "first");
    auto copy = bi::sealed_copy(scratch / "package");
    ASSERT_TRUE(copy) << copy.error();
    write_file(scratch / "package", "changed later");
    EXPECT_EQ(copy->bytes(), "first");
    EXPECT_EQ(::write(copy->fd(), "x", 1), -1);
    EXPECT_EQ(::ftruncate(copy->fd(), 0), -1);

    auto empty = bi::sealed_copy_of_bytes("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes(), "");
}

TEST(SealedCopy, RefusesWhatIsNotAPlainFileWithinTheLimit) {
    TempFolder scratch;
    write_file(scratch / "package", "abcdef");
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
    fs::create_symlink(scratch / "package", scratch / "link");
    {
        std::ofstream sparse(scratch / "sparse");
    }
    ASSERT_EQ(::truncate((scratch / "sparse").c_str(), std::int64_t{3} << 30), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socket_path = (scratch / "socket").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        fs::path path;
        std::uint64_t limit;
        const char* why;
    };
    const std::vector<Case> cases = {
        {scratch / "fifo", bi::MAX_PACKAGE_BYTES, "not a regular file"},
        {"/dev/zero", bi::MAX_PACKAGE_BYTES, "not a regular file"},
        {scratch / "link", bi::MAX_PACKAGE_BYTES, "couldn't open"},
        {scratch.path(), bi::MAX_PACKAGE_BYTES, "not a regular file"},
        {scratch / "socket", bi::MAX_PACKAGE_BYTES, "couldn't open"},
        {scratch / "missing", bi::MAX_PACKAGE_BYTES, "couldn't open"},
        {scratch / "sparse", bi::MAX_PACKAGE_BYTES, "larger than"},
        {scratch / "package", 5, "larger than"},
    };
    for (const auto& c : cases) {
        const auto copy = bi::sealed_copy(c.path, c.limit);
        ASSERT_FALSE(copy) << c.path;
        EXPECT_NE(copy.error().find(c.why), std::string::npos) << c.path << ": " << copy.error();
    }
    ::close(listener);
    EXPECT_TRUE(bi::sealed_copy(scratch / "package", 6));
}

TEST(SealedCopy, ReadsWithTheInvokingUsersRightsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder scratch;  // 0700 root: nobody cannot pass through it
    ::chmod(scratch.path().c_str(), 0755);
    write_file(scratch / "root-only", "secret", 0600);
    write_file(scratch / "readable", "public", 0644);
    fs::create_directories(scratch / "closed");
    ::chmod((scratch / "closed").c_str(), 0700);
    write_file(scratch / "closed/readable", "public", 0644);
    fs::create_directories(scratch / "closed/open");
    write_file(scratch / "closed/open/readable", "public", 0644);

    EXPECT_FALSE(bi::sealed_copy(scratch / "root-only", bi::MAX_PACKAGE_BYTES, nobody()));
    EXPECT_FALSE(bi::sealed_copy(scratch / "closed/readable", bi::MAX_PACKAGE_BYTES, nobody()));
    {
        // A readable file in an open folder behind the closed one, reached through
        // another root process's working folder: only a capability that root
        // keeps would let the user past the closed folder that way.
        int hold[2];
        ASSERT_EQ(::pipe(hold), 0);
        bi::UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::chdir((scratch / "closed/open").c_str()), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            char ignored;
            ::close(hold[1]);
            (void)::read(hold[0], &ignored, 1);
            ::_exit(0);
        }
        ASSERT_EQ(::fchdir(here.get()), 0);
        ::close(hold[0]);
        const fs::path through_proc = "/proc/" + std::to_string(holder) + "/cwd/readable";
        EXPECT_TRUE(bi::sealed_copy(through_proc)) << "root itself reaches it";
        const auto as_user = bi::sealed_copy(through_proc, bi::MAX_PACKAGE_BYTES, nobody());
        EXPECT_FALSE(as_user) << "read " << through_proc << " with nobody's rights";
        if (!as_user) {
            EXPECT_NE(as_user.error().find("couldn't open the package"), std::string::npos) << as_user.error();
        }
        // Nor when whoever started this process asked that taking a user's ids
        // keep the capabilities: the reading refuses to go on with any left.
        const pid_t keeping = ::fork();
        if (keeping == 0) {
            if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0) ::_exit(2);
            ::_exit(bi::sealed_copy(through_proc, bi::MAX_PACKAGE_BYTES, nobody()) ? 1 : 0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(keeping, &status, 0), keeping);
        EXPECT_EQ(status, 0) << "read with the capabilities kept";
        ::close(hold[1]);
        EXPECT_EQ(::waitpid(holder, nullptr, 0), holder);
    }
    auto readable = bi::sealed_copy(scratch / "readable", bi::MAX_PACKAGE_BYTES, nobody());
    ASSERT_TRUE(readable) << readable.error();
    EXPECT_EQ(readable->bytes(), "public");
    // Root's own rights are back afterwards.
    EXPECT_TRUE(bi::sealed_copy(scratch / "root-only"));
    EXPECT_EQ(::access((scratch / "closed/readable").c_str(), R_OK), 0);
}

TEST(PackageReader, TakesOnlyAPlainUserIdAndRefusesAnythingElseSet) {
    EXPECT_EQ(bi::package_reader("1000").value(), std::optional<uid_t>(1000));
    EXPECT_EQ(bi::package_reader("0").value(), std::optional<uid_t>(0));
    // Unset: run directly by root, who reads as itself.
    EXPECT_EQ(bi::package_reader(nullptr).value(), std::optional<uid_t>());
    for (const char* text : {"", "-1", "1000x", " 1000", "4294967295", "99999999999"})
        EXPECT_FALSE(bi::package_reader(text)) << text;
}

TEST(RemoveTree, RemovesDeepTreesAndNothingALinkPointsAt) {
    TempFolder outside;
    write_file(outside / "keep", "kept");
    TempFolder scratch;
    bi::UniqueFd top(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
    // Far deeper than any bundle unpacks to, each level with a link out; a tree
    // deeper than the removal holds descriptors for stays below that depth.
    for (const int depth : {250, 300}) {
        SCOPED_TRACE(depth);
        ASSERT_EQ(::mkdirat(top.get(), "tree", 0700), 0);
        bi::UniqueFd level(::openat(top.get(), "tree", O_RDONLY | O_DIRECTORY));
        for (int i = 0; i < depth; ++i) {
            ASSERT_EQ(::mkdirat(level.get(), "d", 0700), 0);
            ::symlinkat(outside.path().c_str(), level.get(), "out");
            bi::UniqueFd next(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY));
            ASSERT_TRUE(next);
            level = std::move(next);
        }
        level = bi::UniqueFd();
        fs::create_directories(scratch / "tree/wide");
        for (int i = 0; i < 200; ++i) write_file(scratch / ("tree/wide/" + std::to_string(i)), "x");

        const bool deep = depth > 255;
        EXPECT_EQ(bi::remove_tree(top.get(), "tree"), !deep);
        EXPECT_EQ(fs::exists(scratch / "tree"), deep);
        EXPECT_FALSE(fs::exists(scratch / "tree/wide"));
        EXPECT_EQ(fs::directory_iterator(outside.path())->path().filename(), "keep");
        if (deep) fs::remove_all(scratch / "tree");
    }
    EXPECT_TRUE(bi::remove_tree(top.get(), "tree"));  // already gone
}

// A user moving a folder of their tree out while root removes the tree: root
// must not climb from their place into the folders above it and remove what
// bears the tree's names there.
TEST(RemoveTree, AUserMovingAFolderOutMeanwhileChangesNothingOutsideTheTree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder scratch;
    const auto tree = scratch / "private/tree";
    fs::create_directories(tree / "a/b/c");
    fs::create_directories(scratch / "outside/place");
    // Root's folders named as the tree's are, where a climb out of the place would land.
    fs::create_directories(scratch / "outside/b");
    fs::create_directories(scratch / "a");
    write_file(scratch / "outside/kept", "kept");
    constexpr int FILES = 50'000;
    bt::fill_with_files(tree / "a/b/c", FILES);
    for (const auto& path : {tree, tree / "a", tree / "a/b", tree / "a/b/c", scratch / "outside/place"})
        ASSERT_EQ(::chown(path.c_str(), nobody(), nobody()), 0);
    const auto before = bt::paths_under(scratch.path(), scratch / "private");

    bt::FolderMover mover(tree / "a/b", "c", scratch / "outside/place", FILES);
    ASSERT_TRUE(mover.ready());
    bi::UniqueFd parent(::open((scratch / "private").c_str(), O_RDONLY | O_DIRECTORY));
    bi::remove_tree(parent.get(), "tree");
    ASSERT_TRUE(mover.moved()) << "the user did not move the folder while root cleared it";

    // What the user moved into their own place is theirs to keep or lose.
    auto after = bt::paths_under(scratch.path(), scratch / "private");
    std::erase_if(after, [&](const std::string& path) { return path.starts_with((scratch / "outside/place/c").string()); });
    EXPECT_EQ(after, before);
}

// What was unpacked reaches the disk before any item changes places, and the
// target folder after the last one; a flush that fails changes nothing.
TEST(PlaceItems, FlushesBeforeTheExchangeAndTheTargetAfterIt) {
    TempFolder scratch;
    fs::create_directories(scratch / "staging/Old.app");
    fs::create_directories(scratch / "staging/New.app");
    fs::create_directories(scratch / "target/Old.app");
    bi::UniqueFd staging(::open((scratch / "staging").c_str(), O_RDONLY | O_DIRECTORY));
    bi::UniqueFd target(::open((scratch / "target").c_str(), O_RDONLY | O_DIRECTORY));

    for (const bool flush_fails : {false, true}) {
        SCOPED_TRACE(flush_fails ? "the flush fails" : "the flush works");
        std::vector<std::string> steps;
        auto system = bi::system_renames();
        bi::Renames recorded{
            [&](int a, const std::string& b, int c, const std::string& d) {
                steps.push_back("exchange " + b);
                return system.exchange(a, b, c, d);
            },
            [&](int a, const std::string& b, int c, const std::string& d) {
                steps.push_back("move " + b);
                return system.move(a, b, c, d);
            },
            [&](int folder) {
                steps.push_back(folder == staging.get() ? "flush the staging file system" : "flush another");
                return flush_fails ? EIO : system.flush_file_system(folder);
            },
            [&](int folder) {
                steps.push_back(folder == target.get() ? "flush the target" : "flush another");
                return system.flush_folder(folder);
            },
        };
        const auto placed = bi::place_items(staging.get(), target.get(), {"Old.app", "New.app"}, recorded);
        if (flush_fails) {
            EXPECT_FALSE(placed);
            EXPECT_EQ(steps, std::vector<std::string>{"flush the staging file system"});
            continue;
        }
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_EQ(steps, (std::vector<std::string>{"flush the staging file system", "exchange Old.app", "move New.app",
                                                   "flush the target"}));
        // Put back for the next row: a fresh copy to place.
        fs::rename(scratch / "target/New.app", scratch / "staging/New.app");
    }
}

TEST(RemoveStale, LeavesAFolderAnotherRunStillWorksIn) {
    TempFolder scratch;
    bi::UniqueFd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
    auto live = bi::make_private_folder(parent.get(), ".zelvo-test-");
    ASSERT_TRUE(live) << live.error();
    struct stat info {};
    ASSERT_EQ(::fstat(live->fd.get(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    fs::create_directories(scratch / ".zelvo-test-left/Zelvo Connector.app/Contents");
    write_file(scratch / ".zelvo-test-file", "x");
    write_file(scratch / "Other.app", "x");

    // The clean-up runs in another process, as a later run would.
    const pid_t child = ::fork();
    if (child == 0) {
        bi::remove_stale(parent.get(), ".zelvo-test-");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_TRUE(fs::exists(scratch / live->name));
    EXPECT_FALSE(fs::exists(scratch / ".zelvo-test-left"));
    EXPECT_FALSE(fs::exists(scratch / ".zelvo-test-file"));
    EXPECT_TRUE(fs::exists(scratch / "Other.app"));
}

// A child of `parent` whose real user is `user`, once there is one; -1 when
// none came within `limit`.
pid_t child_running_as(pid_t parent, uid_t user, std::chrono::seconds limit) {
    const auto pid_text = std::to_string(parent);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream children("/proc/" + pid_text + "/task/" + pid_text + "/children");
        pid_t child = 0;
        while (children >> child) {
            std::ifstream status("/proc/" + std::to_string(child) + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.starts_with("Uid:") && std::stoul(line.substr(4)) == user) return child;
        }
        ::usleep(1000);
    }
    return -1;
}

// Whether nobody can read the link `path` (a process's descriptor in /proc).
bool nobody_reaches(const fs::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const uid_t user = nobody();
        char target[256];
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            ::_exit(2);
        ::_exit(::readlink(path.c_str(), target, sizeof target) >= 0 ? 0 : 1);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The owner of a folder in a tree stops the child that clears it with their
// rights: the removal answers false and leaves the folder with what it still
// held. Until then the child holds nothing of root's: /dev/null on 0-2, the
// folder on 3, and no dumpable flag that would open it to that user.
TEST(RemoveTree, AChildItsUserStopsIsKilledAndTheirFolderStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    using namespace std::chrono_literals;
    TempFolder scratch;
    const auto theirs = scratch / "tree/theirs";
    fs::create_directories(theirs);
    bt::fill_with_files(theirs, 30'000);
    ASSERT_EQ(::chown(theirs.c_str(), nobody(), nobody()), 0);

    // The removal runs in a process of its own, which the test holds still
    // while it looks at the child.
    const pid_t remover = ::fork();
    ASSERT_GE(remover, 0);
    if (remover == 0) {
        bi::UniqueFd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ::_exit(bi::remove_tree(parent.get(), "tree") ? 0 : 1);
    }
    const pid_t child = child_running_as(remover, nobody(), 30s);
    ::kill(remover, SIGSTOP);
    if (child > 0) ::kill(child, SIGSTOP);  // as its user may
    EXPECT_GT(child, 0) << "no child took the folder owner's ids";
    if (child > 0) {
        const auto proc = fs::path("/proc") / std::to_string(child);
        for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null") << fd;
        EXPECT_EQ(fs::read_symlink(proc / "fd/3"), theirs);
        // Beyond those, only what its own work opened in the folder.
        for (const auto& entry : fs::directory_iterator(proc / "fd"))
            if (std::stoi(entry.path().filename()) > 3) {
                EXPECT_TRUE(fs::read_symlink(entry.path()).string().starts_with(theirs.string())) << entry.path();
            }
        EXPECT_FALSE(nobody_reaches(proc / "fd/3")) << "dumpable: its user can reach its descriptors";
    }
    ::kill(remover, SIGCONT);

    // Only a hang: the stop is noticed within milliseconds.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    int status = -1;
    bool ended = false;
    while (!(ended = ::waitpid(remover, &status, WNOHANG) == remover) && std::chrono::steady_clock::now() < give_up)
        ::usleep(10'000);
    if (!ended) {
        ::kill(remover, SIGKILL);
        if (child > 0) ::kill(child, SIGKILL);
        ::waitpid(remover, &status, 0);
        FAIL() << "the removal still waited for the stopped child after 60 s";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the removal answered " << status;
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_FALSE(fs::is_empty(theirs));
}

// A root program started with 0-2 closed: the descriptors that its children
// for a user keep may sit there, and must outlast /dev/null taking 0-2.
TEST(UserChildren, DoTheirWorkWhenTheProgramBeganWithoutStandardDescriptors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    write_file(scratch / "readable", "public");
    fs::create_directories(scratch / "tree/theirs");
    write_file(scratch / "tree/theirs/file", "x");
    ASSERT_EQ(::chown((scratch / "tree/theirs").c_str(), nobody(), nobody()), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
        const auto copy = bi::sealed_copy(scratch / "readable", bi::MAX_PACKAGE_BYTES, nobody());
        bi::UniqueFd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const bool read = copy && copy->bytes() == "public";
        const bool removed = bi::remove_tree(parent.get(), "tree");
        ::_exit((read ? 0 : 1) | (removed ? 0 : 2));
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the package was not read; 2: the tree stayed";
    EXPECT_FALSE(fs::exists(scratch / "tree"));
}

}  // namespace
