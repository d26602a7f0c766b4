// The root tool against temporary roots: the real connector package this build
// made, and hostile archives that must leave the previous installation as it
// was; and the unpacking caps it relies on, with caps small enough to reach.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "callers_state.hpp"
#include "child_process.hpp"
#include "payload_install.hpp"
#include "folder_mover.hpp"
#include "package_shapes.hpp"
#include "temp_folder.hpp"
#include "terminal_keys.hpp"
#include "user_stopper.hpp"

using namespace zelvo_installer;
using zelvo_installer::testing::TempFolder;
using zelvo_installer::testing::tar_data;
using zelvo_installer::testing::tar_header;
namespace fs = std::filesystem;
namespace bi = zelvo::bundle_install;
namespace bt = zelvo::bundle_install::testing;

namespace {

const fs::path REAL_PAYLOAD = INSTALLER_PAYLOAD;
const fs::path ROOT_TOOL_PROGRAM = ROOT_TOOL;
const std::string APP = "Applications/Zelvo Connector.app";
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

struct Entry {
    std::string name;
    mode_t type = AE_IFREG;
    std::string content;
    mode_t mode = 0644;
    std::string symlink;
    std::string hardlink;
};

Entry file(std::string name, std::string content, mode_t mode = 0644) {
    return {std::move(name), AE_IFREG, std::move(content), mode, {}, {}};
}
Entry folder(std::string name, mode_t mode = 0755) {
    return {std::move(name), AE_IFDIR, {}, mode, {}, {}};
}
Entry special(std::string name, mode_t type) {
    return {std::move(name), type, {}, 0644, {}, {}};
}
Entry symlink(std::string name, std::string target) {
    return {std::move(name), AE_IFLNK, {}, 0777, std::move(target), {}};
}
Entry hardlink(std::string name, std::string target) {
    return {std::move(name), AE_IFREG, {}, 0644, {}, std::move(target)};
}

void write_archive(const fs::path& file, const std::vector<Entry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
        archive_entry_set_size(entry, e.type == AE_IFREG ? e.content.size() : 0);
        archive_write_header(writer, entry);
        if (e.type == AE_IFREG) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

uid_t nobody() {
    const passwd* record = ::getpwnam("nobody");
    return record ? record->pw_uid : 65534;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every path under `folder`, relative, sorted: what an install left behind.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.push_back(fs::relative(entry.path(), folder).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::expected<tool::Installed, std::string> install_file(const fs::path& package, const fs::path& root,
                                                         const bi::Renames& renames = bi::system_renames()) {
    auto copy = bi::sealed_copy(package);
    if (!copy) return std::unexpected(copy.error());
    return tool::install_payload(*copy, root, renames);
}

void write_gzip(const fs::path& file, const std::string& raw) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_raw(writer);
    ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(writer, entry);
    archive_write_data(writer, raw.data(), raw.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
}

// About 1 GiB unpacked, a few megabytes packed: the tool runs for a while.
void write_large_package(const fs::path& package, const std::vector<Entry>& more = {}) {
    std::vector<Entry> entries = {folder(APP), folder(APP + "/Contents")};
    const std::string chunk(64 << 20, '\0');
    for (int i = 0; i < 16; ++i) entries.push_back(file(APP + "/Contents/blob" + std::to_string(i), chunk));
    entries.insert(entries.end(), more.begin(), more.end());
    write_archive(package, entries);
}

// Whether the tool is at work in `applications`: its private folder is there.
bool holds_private_folder(const fs::path& applications) {
    std::error_code error;
    for (const auto& item : fs::directory_iterator(applications, error))
        if (item.path().filename().string().starts_with(tool::PRIVATE_PREFIX)) return true;
    return false;
}

// A run of the root tool that may take at most a given time.
struct BoundedRun {
    pid_t pid = -1;
    fs::path errors;  // where its standard error goes
};
struct BoundedOutcome {
    bool finished = false;  // false: still running at the limit, then killed
    int status = -1;        // the exit status when it finished
    long peak_kb = 0;       // its peak resident memory
    double seconds = 0;
    std::string errors;
};

BoundedRun start_root_tool(const fs::path& package, const fs::path& target, const fs::path& errors) {
    const std::vector<std::string> argv = {ROOT_TOOL_PROGRAM.string(), "-pkg", package.string(), "-target",
                                           target.string()};
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return {pid, errors};
}

// Waits for `run` until `deadline`, then ends it.
BoundedOutcome finish(const BoundedRun& run, std::chrono::steady_clock::time_point started,
                      std::chrono::steady_clock::time_point deadline) {
    BoundedOutcome outcome;
    int status = 0;
    rusage usage {};
    for (;;) {
        if (::wait4(run.pid, &status, WNOHANG, &usage) == run.pid) {
            outcome.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(run.pid, SIGKILL);
            ::wait4(run.pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (outcome.finished && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    outcome.peak_kb = usage.ru_maxrss;
    outcome.errors = read_text(run.errors);
    return outcome;
}

// A target root that already holds an installed connector, inside a folder of
// its own whose other contents (a sibling of the target, a file elsewhere)
// must never change.
struct PreviousInstall {
    TempFolder outer;
    fs::path root = outer / "target";
    PreviousInstall() {
        fs::create_directories(root / APP / "Contents/MacOS");
        std::ofstream(root / APP / "Contents/MacOS/drevon-connector") << "previous";
        std::ofstream(root / "Applications/Other.app") << "someone else's";
        fs::create_directories(outer / "sibling");
        std::ofstream(outer / "sibling/file") << "beside the target";
        std::ofstream(outer / "elsewhere") << "elsewhere";
    }
    fs::path operator/(const fs::path& child) const { return root / child; }
    // Everything under the outer folder, so a write anywhere beside the target shows.
    std::vector<std::string> state() const { return listing(outer.path()); }
};

// The tool installs only into folders root owns, and reads packages as the
// invoking user: it is tested as root, as it runs.
class RootTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the root tool's tests run as root";
    }
};

void expect_unchanged(const PreviousInstall& target, const std::vector<std::string>& before) {
    EXPECT_EQ(target.state(), before);
    EXPECT_EQ(read_text(target / APP / "Contents/MacOS/drevon-connector"), "previous");
    EXPECT_EQ(read_text(target.outer / "sibling/file"), "beside the target");
    EXPECT_EQ(read_text(target.outer / "elsewhere"), "elsewhere");
}

// A package the tool must refuse, and the words its refusal holds.
struct Refused {
    std::string what;
    fs::path package;
    std::string refusal;
};

// Runs the real tool on every package at once (so the hang limit is waited
// for only once), each into a previous installation of its own: each must end
// within the limit, refused, in bounded memory (the largest of the tool and its
// unpacking child), with its target as it was.
void expect_each_refused_in_bounds(const std::vector<Refused>& packages, const fs::path& scratch) {
    struct Started {
        PreviousInstall target;
        std::vector<std::string> before;
        BoundedRun run;
    };
    std::vector<std::unique_ptr<Started>> started;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < packages.size(); ++i) {
        auto& one = *started.emplace_back(std::make_unique<Started>());
        one.before = one.target.state();
        one.run = start_root_tool(packages[i].package, one.target.root, scratch / ("errors" + std::to_string(i)));
    }
    const auto deadline = start + std::chrono::seconds(90);
    for (std::size_t i = 0; i < packages.size(); ++i) {
        SCOPED_TRACE(packages[i].what);
        const auto outcome = finish(started[i]->run, start, deadline);
        EXPECT_TRUE(outcome.finished) << "still running after " << outcome.seconds << " s";
        if (!outcome.finished) continue;
        EXPECT_EQ(outcome.status, 1) << outcome.errors;
        EXPECT_NE(outcome.errors.find(packages[i].refusal), std::string::npos) << outcome.errors;
        // Measured at about 6 MB; a sanitizer's own bookkeeping can take far more.
        if (!SANITIZED) {
            EXPECT_LT(outcome.peak_kb, 100 * 1024);
        }
        expect_unchanged(started[i]->target, started[i]->before);
    }
}

TEST_F(RootTool, InstallsTheRealPackageAndReplacesAPreviousOneWhole) {
    ASSERT_TRUE(fs::exists(REAL_PAYLOAD)) << REAL_PAYLOAD;
    PreviousInstall target;
    std::ofstream(target / APP / "Contents/stale-file") << "from the old version";

    const auto outcome = run_program({ROOT_TOOL_PROGRAM.string(), "-pkg", REAL_PAYLOAD.string(), "-target",
                                      target.root.string()});
    ASSERT_EQ(outcome, (RunOutcome{RunOutcome::Kind::exited, 0, {}}));

    const auto program = target / APP / "Contents/MacOS/drevon-connector";
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_GT(info.st_size, 1000);
    EXPECT_TRUE(fs::exists(target / APP / "Contents/Resources/icons/tray-icon.png"));
    EXPECT_FALSE(fs::exists(target / APP / "Contents/stale-file"));
    EXPECT_EQ(read_text(target / "Applications/Other.app"), "someone else's");
    // Nothing temporary is left beside the bundles.
    for (const auto& item : fs::directory_iterator(target / "Applications"))
        EXPECT_FALSE(item.path().filename().string().starts_with(".zelvo-")) << item.path();
    // The installed desktop entry names the installed program; its Quit action
    // still asks the running program to quit, and the entry is valid.
    const auto entry_file = target / APP / "Contents/Resources/com.zelvocad.drevonconnector.desktop";
    const auto entry = read_text(entry_file);
    EXPECT_NE(entry.find("\nExec=\"/Applications/Zelvo Connector.app/Contents/MacOS/drevon-connector\" %u\n"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\n[Desktop Action Quit]\nName=Quit\n"
                         "Exec=gapplication action com.zelvocad.drevonconnector quit\n"),
              std::string::npos)
        << entry;
    FILE* validating = ::popen(("desktop-file-validate '" + entry_file.string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(validating, nullptr);
    std::string validation;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, validating)) validation += buffer;
    EXPECT_EQ(::pclose(validating), 0) << validation;
    EXPECT_EQ(validation, "") << "desktop-file-validate's hints and warnings";
}

TEST_F(RootTool, HostileArchivesChangeNothing) {
    const Entry good_dir = folder(APP);
    const Entry good_file = file(APP + "/Contents/MacOS/drevon-connector", "new", 0755);
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases = {
        {"an absolute name", {good_dir, file("/tmp/zelvo-escape", "x")}},
        {"an absolute name under Applications", {good_dir, file("/Applications/x", "x")}},
        {"an absolute name behind Applications/", {good_dir, file("Applications//tmp/zelvo-escape", "x")}},
        {"an empty name inside", {good_dir, file(APP + "//Contents/x", "x")}},
        {"a dot name inside", {good_dir, file(APP + "/./x", "x")}},
        {"a name outside Applications", {good_dir, file("Library/LaunchDaemons/x.plist", "x")}},
        {"a dot-dot name", {good_dir, file("Applications/../etc/x", "x")}},
        {"a dot-dot deeper down", {good_dir, file(APP + "/../../../x", "x")}},
        {"a device file", {good_dir, special(APP + "/Contents/null", AE_IFCHR)}},
        {"a FIFO", {good_dir, special(APP + "/Contents/pipe", AE_IFIFO)}},
        {"an absolute link", {good_dir, symlink(APP + "/Contents/link", "/etc/passwd")}},
        {"a link leaving the target", {good_dir, symlink(APP + "/Contents/link", "../../../../x")}},
        {"a link chain leaving the target",
         {good_dir, folder(APP + "/b"), symlink(APP + "/b/up", ".."), symlink(APP + "/b/out", "up/../../x")}},
        {"a link climbing through an earlier link",
         {good_dir, symlink(APP + "/b", ".."), symlink(APP + "/up", "b/../../../x")}},
        {"a link into another item", {good_dir, symlink(APP + "/Contents/link", "../../Other.app")}},
        {"a link in place of the bundle", {symlink(APP, "/etc")}},
        {"an entry beneath a link", {good_dir, symlink(APP + "/lib", "Contents"), file(APP + "/lib/x", "x")}},
        {"a hard link to a name outside Applications", {good_dir, hardlink(APP + "/hard", "etc/passwd")}},
        {"a hard link to an absolute file", {good_dir, hardlink(APP + "/hard", "Applications//etc/passwd")}},
        {"a hard link to a file not in the package",
         {good_dir, hardlink(APP + "/hard", "Applications/Other.app")}},
        {"a good file then a bad one", {good_dir, good_file, file("Applications/../../x", "x")}},
        {"nothing under Applications", {folder("Applications")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreviousInstall target;
        const auto before = target.state();
        TempFolder scratch;
        write_archive(scratch / "payload.pkg", c.entries);
        const auto result = install_file(scratch / "payload.pkg", target.root);
        EXPECT_FALSE(result);
        expect_unchanged(target, before);
        EXPECT_FALSE(fs::exists("/tmp/zelvo-escape"));
    }
}

// A hard link that carries data would write that data into the file it names.
TEST_F(RootTool, RefusesAHardLinkCarryingData) {
    PreviousInstall target;
    const auto before = target.state();
    TempFolder scratch;
    const std::string program = APP + "/Contents/MacOS/drevon-connector";
    for (const auto& linked : {program, "Applications//" + (target / "Applications/Other.app").string()}) {
        SCOPED_TRACE(linked);
        write_gzip(scratch / "payload.pkg", tar_header(APP + "/", '5', 0) + tar_header(APP + "/Contents/", '5', 0) +
                                                tar_header(APP + "/Contents/MacOS/", '5', 0) +
                                                tar_header(program, '0', 3) + tar_data("new") +
                                                tar_header(APP + "/hard", '1', 9, linked) + tar_data("overwrite") +
                                                std::string(1024, '\0'));
        EXPECT_FALSE(install_file(scratch / "payload.pkg", target.root));
        expect_unchanged(target, before);
        EXPECT_EQ(read_text(target / "Applications/Other.app"), "someone else's");
    }
}

TEST_F(RootTool, RefusesSizesPastItsLimits) {
    PreviousInstall target;
    const auto before = target.state();
    TempFolder scratch;
    // A few kilobytes that claim a file larger than everything may unpack to.
    write_gzip(scratch / "claims.pkg",
               tar_header(APP + "/huge", '0', (std::uint64_t{2} << 30) + 1) + std::string(4096, '\0'));
    const auto claimed = install_file(scratch / "claims.pkg", target.root);
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().find("unpacks to more than"), std::string::npos) << claimed.error();
    expect_unchanged(target, before);

    // A few hundred kilobytes of empty headers, one past the entry cap.
    std::string headers;
    const auto header = tar_header("Applications/", '5', 0);
    for (std::uint64_t i = 0; i <= bi::MAX_ENTRIES; ++i) headers += header;
    write_gzip(scratch / "many.pkg", headers);
    const auto many = install_file(scratch / "many.pkg", target.root);
    ASSERT_FALSE(many);
    EXPECT_NE(many.error().find("more than 100000 entries"), std::string::npos) << many.error();
    expect_unchanged(target, before);
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

// Small packages that ask the tool for endless work: deep folder chains, links
// that wander down and up long chains, entries that jump between deep folders.
// Each ends well within a limit far above the work, in bounded memory, refused,
// with the target as it was.
TEST_F(RootTool, PackagesAskingForEndlessWorkAreRefusedQuicklyAndLeaveNothing) {
    const std::string deep_link = APP + repeated("/a", 61);  // the folder of links 62 names deep
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        const char* refusal;
    };
    std::vector<Case> cases = {
        {"files at the end of 2,000-folder chains", {}, "unsafe path"},
        {"links that go down and up a 1,500-folder chain", {file(APP + repeated("/a", 1501) + "/f", "")},
         "unsafe path"},
        {"40-link chains that go down and up a 62-folder chain", {file(deep_link + "/a/f", "")}, "steps through"},
        {"files alternating between two 62-folder chains", {}, "steps through"},
    };
    for (int i = 0; i < 20; ++i)
        cases[0].entries.push_back(file("Applications/c" + std::to_string(i) + repeated("/a", 1999) + "/f", ""));
    for (int i = 0; i < 50; ++i)
        cases[1].entries.push_back(
            symlink(APP + repeated("/a", 1500) + "/l" + std::to_string(i), repeated("a/../", 819)));
    // Each link is 4 KB of "a/../" on to the next: m0 through m38, and every l
    // through m0, as many links as one resolution may follow.
    for (int i = 38; i >= 0; --i)
        cases[2].entries.push_back(symlink(deep_link + "/m" + std::to_string(i),
                                           i == 38 ? repeated("a/../", 819)
                                                   : repeated("a/../", 818) + "m" + std::to_string(i + 1)));
    for (int i = 0; i < 1000; ++i)
        cases[2].entries.push_back(symlink(deep_link + "/l" + std::to_string(i), repeated("a/../", 818) + "m0"));
    for (int i = 0; i < 40000; ++i)
        cases[3].entries.push_back(
            file("Applications/c" + std::to_string(i % 2) + repeated("/a", 62) + "/f" + std::to_string(i), ""));

    TempFolder scratch;
    std::vector<Refused> packages;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto package = scratch / ("bomb" + std::to_string(i) + ".pkg");
        write_archive(package, cases[i].entries);
        EXPECT_LE(fs::file_size(package), 1u << 20) << cases[i].what;
        packages.push_back({cases[i].what, package, cases[i].refusal});
    }
    expect_each_refused_in_bounds(packages, scratch.path());
}

// Packages that ask libarchive's own parsing for memory or work before the
// unpacker sees an entry: the unpacking runs in a child under the kernel's
// limits and the tar stream is capped, so each is refused, in bounded memory,
// with the target as it was.
TEST_F(RootTool, PackagesAskingTheParserForMemoryOrWorkAreRefusedWithinItsLimits) {
    namespace shapes = zelvo_installer::testing;
    const std::string too_much = bi::TOO_MUCH_FOR_AN_INSTALL;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> write;
        std::string refusal;
    };
    std::vector<Case> cases = {
        {"a sparse file", shapes::write_sparse_file_package, "a sparse file"},
        {"an old-GNU sparse map of 200,000 blocks",
         [](const fs::path& p) { shapes::write_sparse_map_package(p, 200'000, 0); }, too_much},
        {"a GNU dumpdir carrying 1 GiB", [](const fs::path& p) { shapes::write_dumpdir_package(p, 1ull << 30); },
         "GNU dumpdir"},
        {"2,000 files behind pax headers of 900 kB",
         [](const fs::path& p) { shapes::write_pax_header_package(p, 2'000, 900'000); }, too_much},
        {"a multi-volume piece", [](const fs::path& p) { shapes::write_typed_entry_package(p, 'M', "piece"); },
         "no known type"},
    };
    // Many entries first widen what the stream may hold: a map behind them
    // meets the memory ceiling instead. A sanitizer's shadow memory leaves no
    // room for an address-space limit, so there the map is read whole.
    if (!SANITIZED) {
        cases.push_back({"a sparse map of 120,000 blocks behind 5,000 files",
                         [](const fs::path& p) { shapes::write_sparse_map_package(p, 120'000, 5'000); },
                         too_much + ": its unpacking ran out of memory"});
    }
    TempFolder scratch;
    std::vector<Refused> packages;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto package = scratch / ("shape" + std::to_string(i) + ".pkg");
        cases[i].write(package);
        EXPECT_LE(fs::file_size(package), 2u << 20) << cases[i].what;
        packages.push_back({cases[i].what, package, cases[i].refusal});
    }
    expect_each_refused_in_bounds(packages, scratch.path());
}

// The limits leave room for the largest package the caps allow.
TEST_F(RootTool, TheLargestPackageTheCapsAllowInstalls) {
    TempFolder scratch;
    zelvo_installer::testing::write_largest_package(scratch / "largest.pkg");
    PreviousInstall target;
    const auto start = std::chrono::steady_clock::now();
    const auto run = start_root_tool(scratch / "largest.pkg", target.root, scratch / "errors");
    const auto outcome = finish(run, start, start + std::chrono::seconds(100));
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target / APP / "Contents"))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 99'980u);
    if (!SANITIZED) {
        EXPECT_LT(outcome.peak_kb, 100 * 1024);
    }
}

// Unpacks `entries` by `rules` into the empty folder `out`.
std::expected<std::vector<std::string>, std::string> unpack_into(const std::vector<Entry>& entries,
                                                                 const bi::UnpackRules& rules, const fs::path& out) {
    TempFolder scratch;
    write_archive(scratch / "payload.pkg", entries);
    auto copy = bi::sealed_copy(scratch / "payload.pkg");
    if (!copy) return std::unexpected(copy.error());
    bi::UniqueFd folder(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return bi::unpack(copy->bytes(), folder.get(), rules);
}

const bi::UnpackRules STRICT_RULES{.prefix = "Applications/", .strict_names = true};

TEST(Unpack, RefusesANameDeeperThanTheCapBeforeMakingAnythingOfIt) {
    const bi::UnpackRules lenient{.prefix = "", .strict_names = false};
    // As many names below Applications as the cap allows.
    const std::string deepest = "Applications/App" + repeated("/d", bi::MAX_NAME_DEPTH - 1);
    struct Case {
        const char* what;
        Entry entry;
        bi::UnpackRules rules;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a file as deep as allowed", file(deepest, "x"), STRICT_RULES, true},
        {"a file one deeper", file(deepest + "/x", "x"), STRICT_RULES, false},
        {"a folder one deeper", folder(deepest + "/x"), STRICT_RULES, false},
        {"a link one deeper", symlink(deepest + "/x", "."), STRICT_RULES, false},
        {"a file one deeper once dots and doubled slashes are dropped",
         file("./App//" + repeated("d/", bi::MAX_NAME_DEPTH - 1) + "./x", "x"), lenient, false},
        {"a name longer than a file system takes", file("Applications/App/d/" + std::string(256, 'n') + "/x", "x"),
         STRICT_RULES, false},
    };
    // The folders made on the way get their mode whatever the umask.
    const mode_t previous_umask = ::umask(077);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder out;
        const auto unpacked = unpack_into({c.entry}, c.rules, out.path());
        EXPECT_EQ(unpacked.has_value(), c.accepted) << (unpacked ? "" : unpacked.error());
        const auto left = listing(out.path());
        if (!c.accepted) {
            EXPECT_EQ(left, std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(left.size(), bi::MAX_NAME_DEPTH);
        EXPECT_EQ(fs::status(out / "App/d").permissions(), fs::perms(0755));
    }
    ::umask(previous_umask);
}

// Folders made because an entry lies beneath them count as entries, and links'
// targets count as bytes: leaving folders unnamed or putting bytes into links
// does not get a package past the caps.
TEST(Unpack, CapsCountFoldersOnTheWayAndLinkTargetsAndBoundFolders) {
    const std::string app = "Applications/App";
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::uint64_t max_entries;
        const char* refusal;  // none: accepted
        std::uint64_t max_folders = 1000;
    };
    const std::vector<Case> cases = {
        {"a file with its 9 folders on the way", {file(app + repeated("/d", 8) + "/f", "x")}, 10, nullptr},
        {"a file with 10 folders on the way", {file(app + repeated("/d", 9) + "/f", "x")}, 10, "more than 10 entries"},
        {"files sharing the folders on their way",
         {folder(app), file(app + "/a/f", "x"), file(app + "/a/g", "x"), file(app + "/b/f", "x")}, 6, nullptr},
        {"a link's target past the byte cap",
         {folder(app), file(app + "/f", repeated("x", 60)), symlink(app + "/l", repeated("./", 25) + "f")}, 10,
         "more than 100 bytes"},
        {"folders of its own and on the way up to the folder cap",
         {folder(app), folder(app + "/a"), file(app + "/b/c/f", "x")}, 10, nullptr, 4},
        {"folders of its own and on the way past the folder cap",
         {folder(app), folder(app + "/a"), file(app + "/b/c/f", "x")}, 10, "makes more than 3 folders", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder out;
        auto rules = STRICT_RULES;
        rules.max_entries = c.max_entries;
        rules.max_folders = c.max_folders;
        rules.max_unpacked_bytes = 100;
        const auto unpacked = unpack_into(c.entries, rules, out.path());
        EXPECT_LE(listing(out.path()).size(), c.max_entries);
        const std::string error = unpacked ? "accepted" : unpacked.error();
        if (c.refusal) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        } else {
            EXPECT_TRUE(unpacked) << error;
        }
    }
}

// What a caller can hand the tool as its package: only a regular file it may
// read itself, within the copy limit, is read at all.
// The gzip layer is read here, as gzip reads it: members one after another,
// nothing after the last one that is not a member, never a stream cut short.
TEST(Unpack, ReadsTheGzipLayerAsGzipDoes) {
    namespace shapes = zelvo_installer::testing;
    TempFolder scratch;
    auto gzip = [&](const std::string& raw) {
        { shapes::GzipWriter(scratch / "member").write(raw); }
        return read_text(scratch / "member");
    };
    const std::string tar = tar_header(APP + "/", '5', 0) + tar_header(APP + "/f", '0', 2) + tar_data("hi");
    const std::string whole = gzip(tar + shapes::tar_end());
    struct Case {
        const char* what;
        std::string package;
        std::string refusal;  // empty: unpacked
    };
    const std::vector<Case> cases = {
        {"one member", whole, ""},
        {"the tar split over two members", gzip(tar) + gzip(shapes::tar_end()), ""},
        {"zeros after the last member", whole + std::string(4096, '\0'), ""},
        {"a plain tar", tar + shapes::tar_end(), "not a gzip-compressed tar"},
        {"a member cut short", whole.substr(0, whole.size() / 2), "damaged"},
        {"nothing at all", "", "not a gzip-compressed tar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder out;
        bi::UniqueFd folder(::open(out.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto unpacked = bi::unpack(c.package, folder.get(), STRICT_RULES);
        if (c.refusal.empty()) {
            ASSERT_TRUE(unpacked) << unpacked.error();
            EXPECT_EQ(read_text(out / "Zelvo Connector.app/f"), "hi");
        } else {
            ASSERT_FALSE(unpacked);
            EXPECT_NE(unpacked.error().find(c.refusal), std::string::npos) << unpacked.error();
        }
    }
}

TEST_F(RootTool, ReadsOnlyARegularPackageTheCallerMayRead) {
    PreviousInstall target;
    const auto before = target.state();
    TempFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0644), 0);
    {
        std::ofstream over(scratch / "over-limit.pkg");
    }
    ASSERT_EQ(::truncate((scratch / "over-limit.pkg").c_str(), (std::int64_t{1} << 30) + 1), 0);
    fs::copy_file(REAL_PAYLOAD, scratch / "root-only.pkg");
    ::chmod((scratch / "root-only.pkg").c_str(), 0600);
    fs::create_symlink(REAL_PAYLOAD, scratch / "link.pkg");
    const std::string nobody_uid = std::to_string(nobody());

    struct Case {
        std::string package;
        std::vector<std::string> environment;
    };
    const std::vector<Case> cases = {
        {(scratch / "fifo").string(), {}},
        {"/dev/zero", {}},
        {scratch.path().string(), {}},
        {(scratch / "over-limit.pkg").string(), {}},
        {(scratch / "link.pkg").string(), {}},
        {(scratch / "root-only.pkg").string(), {"PKEXEC_UID=" + nobody_uid}},
        // A caller that is no user id never falls back to root's read rights.
        {(scratch / "root-only.pkg").string(), {"PKEXEC_UID=nobody"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), c.environment.begin(), c.environment.end());
        argv.insert(argv.end(), {ROOT_TOOL_PROGRAM.string(), "-pkg", c.package, "-target", target.root.string()});
        EXPECT_EQ(run_program(argv), (RunOutcome{RunOutcome::Kind::exited, 1, {}}));
        expect_unchanged(target, before);
    }
    // The same package readable by the caller installs.
    ::chmod((scratch / "root-only.pkg").c_str(), 0644);
    EXPECT_EQ(run_program({"/usr/bin/env", "PKEXEC_UID=" + nobody_uid, ROOT_TOOL_PROGRAM.string(), "-pkg",
                           (scratch / "root-only.pkg").string(), "-target", target.root.string()}),
              (RunOutcome{RunOutcome::Kind::exited, 0, {}}));
}

// A target that someone other than root could change under the tool is refused
// before anything is written.
TEST_F(RootTool, RefusesTargetsAnotherUserCouldChange) {
    TempFolder scratch;
    write_archive(scratch / "payload.pkg", {folder(APP), file(APP + "/new", "new")});
    struct Case {
        const char* what;
        std::function<fs::path(const PreviousInstall&)> prepare;
    };
    const std::vector<Case> cases = {
        {"a target owned by the caller",
         [](const PreviousInstall& t) {
             ::chown(t.root.c_str(), nobody(), 0);
             return t.root;
         }},
        {"an Applications owned by the caller",
         [](const PreviousInstall& t) {
             ::chown((t.root / "Applications").c_str(), nobody(), 0);
             return t.root;
         }},
        {"an Applications writable by all",
         [](const PreviousInstall& t) {
             ::chmod((t.root / "Applications").c_str(), 01777);
             return t.root;
         }},
        {"a link in the target's path",
         [](const PreviousInstall& t) {
             fs::create_directory_symlink(t.root, t.outer / "link");
             return t.outer / "link";
         }},
        {"Applications as a link",
         [](const PreviousInstall& t) {
             fs::rename(t.root / "Applications", t.outer / "sibling/real");
             fs::create_directory_symlink(t.outer / "sibling/real", t.root / "Applications");
             return t.root;
         }},
        {"a relative target", [](const PreviousInstall&) { return fs::path("relative/target"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreviousInstall target;
        const auto named = c.prepare(target);
        const auto before = target.state();
        EXPECT_FALSE(install_file(scratch / "payload.pkg", named));
        EXPECT_EQ(target.state(), before);
        for (const auto& left : fs::recursive_directory_iterator(target.outer.path()))
            EXPECT_FALSE(left.path().filename() == "new") << left.path();
    }
}

TEST_F(RootTool, CapsModesKeepsInsideLinksAndMakesApplications) {
    TempFolder outer;
    const auto root = outer / "target";
    fs::create_directory(root);
    TempFolder scratch;
    write_archive(scratch / "payload.pkg",
                  {folder("Applications"), folder(APP, 0777),
                   file(APP + "/Contents/MacOS/drevon-connector", "#!/bin/sh\n", 06777),
                   file(APP + "/Contents/data", "x", 0666), symlink(APP + "/Contents/current", "MacOS/drevon-connector"),
                   folder(APP + "/Contents/b"), symlink(APP + "/Contents/b/up", ".."),
                   symlink(APP + "/Contents/inside", "b/up/MacOS"),
                   hardlink(APP + "/Contents/MacOS/again", APP + "/Contents/MacOS/drevon-connector"),
                   folder("Applications/Zelvo Helper.app/", 01777)});
    const auto installed = install_file(scratch / "payload.pkg", root);
    ASSERT_TRUE(installed) << installed.error();
    struct Case {
        const char* path;
        mode_t mode;
    };
    for (const Case c : {Case{"Applications", 0755}, {"Applications/Zelvo Connector.app", 0755},
                         {"Applications/Zelvo Connector.app/Contents/MacOS/drevon-connector", 0755},
                         {"Applications/Zelvo Connector.app/Contents/data", 0644},
                         {"Applications/Zelvo Helper.app", 0755}}) {
        struct stat info {};
        ASSERT_EQ(::lstat((root / c.path).c_str(), &info), 0) << c.path;
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.path;
        EXPECT_EQ(info.st_uid, 0u) << c.path;
    }
    EXPECT_EQ(fs::read_symlink(root / APP / "Contents/current"), "MacOS/drevon-connector");
    EXPECT_TRUE(fs::is_directory(root / APP / "Contents/inside"));
    EXPECT_TRUE(fs::equivalent(root / APP / "Contents/MacOS/again", root / APP / "Contents/MacOS/drevon-connector"));
}

// The package is read once into a private copy: changing the file afterwards
// changes nothing of what is installed.
TEST_F(RootTool, InstallsThePrivateCopyNotTheFileAsItIsLater) {
    TempFolder root;
    TempFolder scratch;
    write_archive(scratch / "payload.pkg", {folder(APP), file(APP + "/version", "first")});
    auto copy = bi::sealed_copy(scratch / "payload.pkg");
    ASSERT_TRUE(copy) << copy.error();
    write_archive(scratch / "payload.pkg", {folder(APP), file(APP + "/version", "swapped")});
    ASSERT_TRUE(tool::install_payload(*copy, root.path()));
    EXPECT_EQ(read_text(root / APP / "version"), "first");
}

// A run stopped at any step of a replacement (here: the process ends right
// before or right after the exchange) leaves a whole bundle in Applications,
// and the next run clears what the stopped one left.
TEST_F(RootTool, AStopBetweenStepsLeavesAWholeBundleAndTheNextRunClearsUp) {
    TempFolder scratch;
    write_archive(scratch / "payload.pkg", {folder(APP), folder(APP + "/Contents/MacOS"),
                                            file(APP + "/Contents/MacOS/drevon-connector", "new", 0755)});
    for (const bool after_exchange : {false, true}) {
        SCOPED_TRACE(after_exchange ? "stopped after the exchange" : "stopped before the exchange");
        PreviousInstall target;
        const pid_t child = ::fork();
        if (child == 0) {
            bi::Renames renames = bi::system_renames();
            renames.exchange = [after_exchange, real = renames.exchange](int a, const std::string& b, int c,
                                                                         const std::string& d) {
                if (after_exchange) real(a, b, c, d);
                ::_exit(9);
                return 0;
            };
            (void)install_file(scratch / "payload.pkg", target.root, renames);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(WEXITSTATUS(status), 9);
        EXPECT_EQ(read_text(target / APP / "Contents/MacOS/drevon-connector"), after_exchange ? "new" : "previous");

        std::vector<std::string> left;
        for (const auto& item : fs::directory_iterator(target / "Applications"))
            if (item.path().filename().string().starts_with(".zelvo-install-")) left.push_back(item.path());
        EXPECT_EQ(left.size(), 1u);

        ASSERT_TRUE(install_file(scratch / "payload.pkg", target.root));
        EXPECT_EQ(read_text(target / APP / "Contents/MacOS/drevon-connector"), "new");
        for (const auto& item : fs::directory_iterator(target / "Applications"))
            EXPECT_FALSE(item.path().filename().string().starts_with(".zelvo-")) << item.path();
    }
}

// An unprivileged process that keeps trying to swap the tool's folders for
// links while a large install runs: it never gets root to write outside the
// target, whether the target is root's (the install goes through) or partly its
// own (the install is refused).
TEST_F(RootTool, AnUnprivilegedRacerGetsNoWriteOutsideTheTarget) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed";
    TempFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    write_large_package(scratch / "large.pkg");
    for (const bool racer_owns_applications : {false, true}) {
        SCOPED_TRACE(racer_owns_applications ? "Applications is the racer's" : "the target is root's");
        PreviousInstall target;
        ::chmod(target.outer.path().c_str(), 0755);
        ::chmod(target.root.c_str(), 0755);
        fs::create_directories(target.outer / "racer");
        ::chown((target.outer / "racer").c_str(), nobody(), 0);
        if (racer_owns_applications) ::chown((target / "Applications").c_str(), nobody(), 0);
        const auto sibling_before = listing(target.outer / "sibling");
        const auto stop = target.outer / "stop";
        // Every few milliseconds: move whatever the tool made aside and put
        // links to the sibling folder and to /etc in its place.
        const std::string script =
            "apps='" + (target / "Applications").string() + "'; racer='" + (target.outer / "racer").string() +
            "'; sib='" + (target.outer / "sibling").string() + "'; stop='" + stop.string() + "'; end=$(($(date +%s) + 120)); "
            "while [ ! -e \"$stop\" ] && [ $(date +%s) -lt $end ]; do "
            "for d in \"$apps\"/.zelvo-install-*; do "
            "mv \"$d\" \"$racer/moved\" 2>/dev/null && ln -s \"$sib\" \"$d\" 2>/dev/null; "
            "ln -s /etc \"$d/Zelvo Connector.app\" 2>/dev/null; done; "
            "mv \"$apps\" \"$racer/apps\" 2>/dev/null && ln -s \"$sib\" \"$apps\" 2>/dev/null; "
            "done";
        const pid_t racer = ::fork();
        if (racer == 0) {
            ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                    "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto outcome = run_program({ROOT_TOOL_PROGRAM.string(), "-pkg", (scratch / "large.pkg").string(),
                                          "-target", target.root.string()});
        std::ofstream(stop) << "stop";
        int status = 0;
        ::waitpid(racer, &status, 0);

        EXPECT_EQ(outcome.code, racer_owns_applications ? 1 : 0);
        EXPECT_EQ(listing(target.outer / "sibling"), sibling_before);
        // Nothing root made lies in what the racer could reach.
        for (const auto& item : fs::recursive_directory_iterator(target.outer / "racer")) {
            struct stat info {};
            ASSERT_EQ(::lstat(item.path().c_str(), &info), 0);
            EXPECT_NE(info.st_uid, 0u) << item.path();
        }
        if (!racer_owns_applications) {
            struct stat info {};
            ASSERT_EQ(::stat((target / APP / "Contents/blob15").c_str(), &info), 0);
            EXPECT_EQ(info.st_size, 64 << 20);
        }
    }
}

// An item that a user owns in root's Applications (moved there with sudo, say)
// is replaced, and its tree removed while the user, holding descriptors into it
// from before, moves one of its folders out to a place of their own: nothing
// outside the tree changes.
TEST_F(RootTool, AUserMovingAFolderOutOfTheReplacedItemChangesNothingOutsideIt) {
    PreviousInstall target;
    const auto big = target / APP / "Contents/Resources/Big";
    fs::create_directories(big);
    constexpr int FILES = 50'000;
    bt::fill_with_files(big, FILES);
    for (const auto& entry : fs::recursive_directory_iterator(target / APP))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody(), nobody()), 0);
    ASSERT_EQ(::chown((target / APP).c_str(), nobody(), nobody()), 0);
    // The user's place, below root's folders named as the item's are, where a
    // climb out of the place would land.
    const auto place = target.outer / "u1/u2/u3/place";
    fs::create_directories(place);
    fs::create_directories(target.outer / "u1/Zelvo Connector.app");
    fs::create_directories(target.outer / "u1/u2/Contents");
    fs::create_directories(target.outer / "u1/u2/u3/Resources");
    ASSERT_EQ(::chown(place.c_str(), nobody(), nobody()), 0);
    TempFolder scratch;
    write_archive(scratch / "new.pkg", {folder(APP), folder(APP + "/Contents"), file(APP + "/Contents/new", "new")});
    const auto before = bt::paths_under(target.outer.path(), target.root);

    bt::FolderMover mover(big.parent_path(), "Big", place, FILES);
    ASSERT_TRUE(mover.ready());
    const auto outcome = run_program({ROOT_TOOL_PROGRAM.string(), "-pkg", (scratch / "new.pkg").string(), "-target",
                                      target.root.string()});
    ASSERT_TRUE(mover.moved()) << "the user did not move the folder while root removed the old item";
    EXPECT_EQ(outcome, (RunOutcome{RunOutcome::Kind::exited, 0, {}}));
    EXPECT_EQ(read_text(target / APP / "Contents/new"), "new");
    auto after = bt::paths_under(target.outer.path(), target.root);
    std::erase_if(after, [&](const std::string& path) { return path.starts_with((place / "Big").string()); });
    EXPECT_EQ(after, before);
    for (const auto& item : fs::directory_iterator(target / "Applications"))
        EXPECT_FALSE(item.path().filename().string().starts_with(".zelvo-")) << item.path();
}

// pkexec leaves the tool on its caller's terminal: the keys that stop and end a
// job there reach neither it nor its work, wherever it sits on the terminal.
TEST_F(RootTool, KeysOnTheCallersTerminalNeitherStopNorEndIt) {
    TempFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    write_large_package(scratch / "large.pkg");
    for (const auto placement : {bt::Placement::leads_the_job, bt::Placement::inside_the_job}) {
        const bool inside = placement == bt::Placement::inside_the_job;
        SCOPED_TRACE(inside ? "inside the terminal's job" : "leading the terminal's job");
        PreviousInstall target;
        const auto run = bt::type_keys_while_it_works(
            {ROOT_TOOL_PROGRAM.string(), "-pkg", (scratch / "large.pkg").string(), "-target", target.root.string()},
            {}, placement, [&] { return holds_private_folder(target / "Applications"); });
        ASSERT_EQ(run.fault, "") << run.shown;
        EXPECT_EQ(run.exit_code, 0) << run.shown;
        EXPECT_TRUE(run.left_the_session);
        struct stat info {};
        ASSERT_EQ(::stat((target / APP / "Contents/blob15").c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 64 << 20);
        EXPECT_FALSE(holds_private_folder(target / "Applications"));
    }
}

TEST_F(RootTool, CommandLineAndExitStatuses) {
    TempFolder root;
    TempFolder scratch;
    std::ofstream(scratch / "bad.pkg") << "nope";
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 2},
        {{"-pkg", REAL_PAYLOAD.string()}, 2},
        {{"-target", root.path().string(), "-pkg", REAL_PAYLOAD.string()}, 2},
        {{"-pkg", (scratch / "bad.pkg").string(), "-target", root.path().string()}, 1},
        {{"-pkg", REAL_PAYLOAD.string(), "-target", (root / "missing").string()}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {ROOT_TOOL_PROGRAM.string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(run_program(argv), (RunOutcome{RunOutcome::Kind::exited, c.status, {}})) << argv.size();
    }
}

// Only a hang: a stop is noticed within milliseconds.
constexpr std::chrono::minutes STOPPED_RUN_LIMIT{2};

// The owner of a folder in the replaced copy stops the child that removes it
// with their rights: the tool ends with the new copy in place, says what it
// left, and the next install removes that.
TEST_F(RootTool, AUserStoppingTheRemovalOfTheirFolderLeavesItForTheNextInstall) {
    PreviousInstall target;
    const auto big = target / APP / "Contents/Resources/Big";
    fs::create_directories(big);
    bt::fill_with_files(big, 30'000);
    ASSERT_EQ(::chown(big.c_str(), nobody(), nobody()), 0);
    TempFolder scratch;
    write_archive(scratch / "new.pkg", {folder(APP), folder(APP + "/Contents"), file(APP + "/Contents/new", "new")});
    const auto leftover_note = "stays in " + (target / "Applications").string() + "/" + std::string(tool::PRIVATE_PREFIX);

    for (const bool stopping : {true, false}) {
        SCOPED_TRACE(stopping ? "the user stops the removal" : "the next install");
        const auto started = std::chrono::steady_clock::now();
        const auto run = start_root_tool(scratch / "new.pkg", target.root, scratch / "errors");
        std::optional<bt::UserStopper> stopper;
        if (stopping) stopper.emplace(run.pid);
        const auto outcome = finish(run, started, started + STOPPED_RUN_LIMIT);
        stopper.reset();
        ASSERT_TRUE(outcome.finished) << "still running after " << outcome.seconds << " s";
        EXPECT_EQ(outcome.status, 0) << outcome.errors;
        EXPECT_EQ(read_text(target / APP / "Contents/new"), "new");
        EXPECT_EQ(outcome.errors.find(leftover_note) != std::string::npos, stopping) << outcome.errors;
        EXPECT_EQ(holds_private_folder(target / "Applications"), stopping);
    }
}

// Sets an environment variable for what this test process starts, until dropped.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() { ::unsetenv(name_); }

private:
    const char* name_;
};

// The invoking user stops the child that opens the package as them. Its open
// is made slow (a path through 39 links, each going 800 folders down and back
// up) so that the stop lands in one run out of a few: that run refuses the
// package and changes nothing.
TEST_F(RootTool, AUserStoppingTheReadingOfThePackageEndsTheRunWithNothingMade) {
    TempFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    {
        bi::UniqueFd level(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < 800; ++i) {
            ASSERT_EQ(::mkdirat(level.get(), "d", 0755), 0);
            level = bi::UniqueFd(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(level);
        }
    }
    fs::create_directories(scratch / "real");
    write_archive(scratch / "real/new.pkg", {folder(APP), folder(APP + "/Contents"), file(APP + "/Contents/new", "new")});
    constexpr int LINKS = 39;
    for (int i = 0; i < LINKS; ++i) {
        const std::string next = i + 1 == LINKS ? "real" : "l" + std::to_string(i + 1);
        fs::create_directory_symlink(repeated("d/", 800) + repeated("../", 800) + next, scratch / ("l" + std::to_string(i)));
    }
    const auto package = scratch / "l0/new.pkg";
    ASSERT_EQ(read_text(package).size(), fs::file_size(scratch / "real/new.pkg"));
    const ScopedVariable reader("PKEXEC_UID", std::to_string(nobody()));

    bool stopped = false;
    for (int attempt = 0; attempt < 20 && !stopped; ++attempt) {
        SCOPED_TRACE(attempt);
        PreviousInstall target;
        const auto before = target.state();
        const auto started = std::chrono::steady_clock::now();
        const auto run = start_root_tool(package, target.root, scratch / "errors");
        std::optional<bt::UserStopper> stopper(std::in_place, run.pid);
        const auto outcome = finish(run, started, started + STOPPED_RUN_LIMIT);
        stopper.reset();
        ASSERT_TRUE(outcome.finished) << "still running after " << outcome.seconds << " s";
        stopped = outcome.errors.find("the reading process was stopped") != std::string::npos;
        if (!stopped) {
            EXPECT_EQ(outcome.status, 0) << outcome.errors;
            continue;
        }
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.errors.find("couldn't read the package as the invoking user: the reading process was stopped"),
                  std::string::npos)
            << outcome.errors;
        EXPECT_FALSE(holds_private_folder(target / "Applications"));
        expect_unchanged(target, before);
    }
    EXPECT_TRUE(stopped) << "no run out of 20 had its reading stopped";
}

// pkexec hands the tool its caller's timers, limits and signal state. None of
// them may end an install part-way, which left a private folder behind; a
// limit that root may not raise is refused before anything changes.
class RootToolAsLeftByItsCaller : public RootTool {
protected:
    // Below the large blobs, a chain of folders deeper than a low open-file
    // limit lets the tool unpack.
    static inline const std::string DEEP = [] {
        std::string path = APP + "/Contents";
        for (int i = 0; i < 40; ++i) path += "/d";
        return path;
    }();

    void SetUp() override {
        RootTool::SetUp();
        if (IsSkipped()) return;
        ::chmod(scratch_.path().c_str(), 0755);
        std::vector<Entry> chain;
        for (auto at = DEEP.find("/d"); at != std::string::npos; at = DEEP.find("/d", at + 1))
            chain.push_back(folder(DEEP.substr(0, at + 2)));
        chain.push_back(file(DEEP + "/end", "end"));
        write_large_package(scratch_ / "large.pkg", chain);
    }

    bt::LaunchEnd install(const bt::CallerState& state, const PreviousInstall& target,
                          bool without_resource_capability = false) {
        return bt::launch_as_left_by(state,
                                     {ROOT_TOOL_PROGRAM.string(), "-pkg", (scratch_ / "large.pkg").string(), "-target",
                                      target.root.string()},
                                     {}, scratch_ / "errors", without_resource_capability);
    }

    void installs_whole(const std::vector<bt::CallerState>& states) {
        for (const auto& state : states) {
            SCOPED_TRACE(state.name);
            PreviousInstall target;
            const auto end = install(state, target);
            ASSERT_EQ(end.fault, "");
            EXPECT_EQ(end.exit_code, 0) << "signal " << end.signal << "; " << end.errors;
            std::error_code error;
            EXPECT_EQ(fs::file_size(target / APP / "Contents/blob15", error), std::uintmax_t{64} << 20);
            EXPECT_EQ(read_text(target / DEEP / "end"), "end");
            EXPECT_FALSE(fs::exists(target / APP / "Contents/MacOS")) << "the previous bundle stayed";
            EXPECT_FALSE(holds_private_folder(target / "Applications"));
        }
    }

    TempFolder scratch_;
};

TEST_F(RootToolAsLeftByItsCaller, InheritedTimersAndSignalsEndNothing) {
    installs_whole(bt::inherited_timers_and_signals());
}

TEST_F(RootToolAsLeftByItsCaller, InheritedLimitsEndNothing) {
    installs_whole(bt::inherited_limits(false));
    // Lowered hard limits go up again only where root holds CAP_SYS_RESOURCE.
    if (bt::root_may_raise_hard_limits()) installs_whole(bt::inherited_limits(true));
}

TEST_F(RootToolAsLeftByItsCaller, HardLimitsRootCannotRaiseAreRefusedBeforeAnythingChanges) {
    for (const auto& state : bt::inherited_limits(true)) {
        SCOPED_TRACE(state.name);
        PreviousInstall target;
        const auto before = target.state();
        const auto end = install(state, target, true);
        ASSERT_EQ(end.fault, "");
        EXPECT_EQ(end.exit_code, 1) << "signal " << end.signal << "; " << end.errors;
        EXPECT_TRUE(end.errors.starts_with(std::string("zelvo-pkg-install: ") + state.refusal)) << end.errors;
        EXPECT_NE(end.errors.find("cannot be raised"), std::string::npos) << end.errors;
        expect_unchanged(target, before);
    }
}

}  // namespace
