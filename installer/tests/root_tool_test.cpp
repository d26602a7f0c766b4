// The root tool against temporary roots: the real connector package this build
// made, and hostile archives that must leave the previous installation as it was.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "child_process.hpp"
#include "payload_install.hpp"
#include "temp_folder.hpp"

using namespace zelvo_installer;
using zelvo_installer::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

const fs::path REAL_PAYLOAD = INSTALLER_PAYLOAD;
const fs::path ROOT_TOOL_PROGRAM = ROOT_TOOL;
const std::string APP = "Applications/Zelvo Connector.app";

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
        archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
        archive_write_header(writer, entry);
        if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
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

std::expected<void, std::string> install_file(const fs::path& package, const fs::path& root) {
    auto copy = tool::private_copy(package);
    if (!copy) return std::unexpected(copy.error());
    auto result = tool::install_payload(*copy, root);
    ::close(*copy);
    return result;
}

// A target root that already holds an installed connector.
struct PreviousInstall {
    TempFolder root;
    PreviousInstall() {
        fs::create_directories(root / APP / "Contents/MacOS");
        std::ofstream(root / APP / "Contents/MacOS/drevon-connector") << "previous";
        std::ofstream(root / "Applications/Other.app") << "someone else's";
    }
};

TEST(RootTool, InstallsTheRealPackageAndReplacesAPreviousOneWhole) {
    ASSERT_TRUE(fs::exists(REAL_PAYLOAD)) << REAL_PAYLOAD;
    PreviousInstall target;
    std::ofstream(target.root / APP / "Contents/stale-file") << "from the old version";

    const auto outcome = run_program({ROOT_TOOL_PROGRAM.string(), "-pkg", REAL_PAYLOAD.string(), "-target",
                                      target.root.path().string()});
    ASSERT_EQ(outcome, (RunOutcome{RunOutcome::Kind::exited, 0, {}}));

    const auto program = target.root / APP / "Contents/MacOS/drevon-connector";
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_GT(info.st_size, 1000);
    EXPECT_TRUE(fs::exists(target.root / APP / "Contents/Resources/icons/tray-icon.png"));
    EXPECT_FALSE(fs::exists(target.root / APP / "Contents/stale-file"));
    EXPECT_EQ(read_text(target.root / "Applications/Other.app"), "someone else's");
    // Nothing temporary is left beside the bundles.
    for (const auto& item : fs::directory_iterator(target.root / "Applications"))
        EXPECT_FALSE(item.path().filename().string().starts_with(".zelvo-")) << item.path();
    // The installed desktop entry names the installed program.
    const auto entry = read_text(target.root / APP / "Contents/Resources/com.zelvocad.drevonconnector.desktop");
    EXPECT_NE(entry.find("Exec=\"/Applications/Zelvo Connector.app/Contents/MacOS/drevon-connector\" %u"),
              std::string::npos)
        << entry;
}

TEST(RootTool, HostileArchivesChangeNothing) {
    const Entry good_dir = folder(APP);
    const Entry good_file = file(APP + "/Contents/MacOS/drevon-connector", "new", 0755);
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases = {
        {"an absolute name", {good_dir, file("/tmp/zelvo-escape", "x")}},
        {"an absolute name under Applications", {good_dir, file("/Applications/x", "x")}},
        {"a name outside Applications", {good_dir, file("Library/LaunchDaemons/x.plist", "x")}},
        {"a dot-dot name", {good_dir, file("Applications/../etc/x", "x")}},
        {"a dot-dot deeper down", {good_dir, file(APP + "/../../../x", "x")}},
        {"a device file", {good_dir, special(APP + "/Contents/null", AE_IFCHR)}},
        {"a FIFO", {good_dir, special(APP + "/Contents/pipe", AE_IFIFO)}},
        {"an absolute link", {good_dir, symlink(APP + "/Contents/link", "/etc/passwd")}},
        {"a link leaving the target", {good_dir, symlink(APP + "/Contents/link", "../../../../x")}},
        {"a hard link to a name outside Applications", {good_dir, hardlink(APP + "/hard", "etc/passwd")}},
        {"a good file then a bad one", {good_dir, good_file, file("Applications/../../x", "x")}},
        {"nothing under Applications", {folder("Applications")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreviousInstall target;
        const auto before = listing(target.root.path());
        TempFolder scratch;
        write_archive(scratch / "payload.pkg", c.entries);
        const auto result = install_file(scratch / "payload.pkg", target.root.path());
        EXPECT_FALSE(result);
        EXPECT_EQ(listing(target.root.path()), before);
        EXPECT_EQ(read_text(target.root / APP / "Contents/MacOS/drevon-connector"), "previous");
        EXPECT_FALSE(fs::exists("/tmp/zelvo-escape"));
    }
}

TEST(RootTool, DamagedOrForeignFilesChangeNothing) {
    PreviousInstall target;
    const auto before = listing(target.root.path());
    TempFolder scratch;
    write_archive(scratch / "good.pkg", {folder(APP), file(APP + "/big", std::string(300000, 'z'))});
    const auto good = read_text(scratch / "good.pkg");
    std::ofstream(scratch / "truncated.pkg") << good.substr(0, good.size() / 2);
    std::ofstream(scratch / "text.pkg") << "not an archive";
    for (const char* name : {"truncated.pkg", "text.pkg"}) {
        EXPECT_FALSE(install_file(scratch / name, target.root.path())) << name;
        EXPECT_EQ(listing(target.root.path()), before) << name;
    }
    EXPECT_FALSE(tool::private_copy(scratch.path()));  // a folder is no package
    EXPECT_FALSE(tool::private_copy(scratch / "missing.pkg"));
}

TEST(RootTool, KeepsInsideLinksDropsSetIdBitsAndMakesApplications) {
    TempFolder root;
    TempFolder scratch;
    write_archive(scratch / "payload.pkg",
                  {folder("Applications"), folder(APP),
                   file(APP + "/Contents/MacOS/drevon-connector", "#!/bin/sh\n", 06755),
                   symlink(APP + "/Contents/current", "MacOS/drevon-connector"),
                   hardlink(APP + "/Contents/MacOS/again", APP + "/Contents/MacOS/drevon-connector"),
                   folder("Applications/Zelvo Helper.app/", 01777)});
    const auto installed = install_file(scratch / "payload.pkg", root.path());
    ASSERT_TRUE(installed) << installed.error();
    struct stat info {};
    ASSERT_EQ(::stat((root / APP / "Contents/MacOS/drevon-connector").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((root / "Applications/Zelvo Helper.app").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0777u);
    EXPECT_EQ(fs::read_symlink(root / APP / "Contents/current"), "MacOS/drevon-connector");
    EXPECT_TRUE(fs::equivalent(root / APP / "Contents/MacOS/again", root / APP / "Contents/MacOS/drevon-connector"));
}

// The package is read once into a private copy: changing the file afterwards
// changes nothing of what is installed.
TEST(RootTool, InstallsThePrivateCopyNotTheFileAsItIsLater) {
    TempFolder root;
    TempFolder scratch;
    write_archive(scratch / "payload.pkg", {folder(APP), file(APP + "/version", "first")});
    auto copy = tool::private_copy(scratch / "payload.pkg");
    ASSERT_TRUE(copy) << copy.error();
    write_archive(scratch / "payload.pkg", {folder(APP), file(APP + "/version", "swapped")});
    ASSERT_TRUE(tool::install_payload(*copy, root.path()));
    EXPECT_EQ(read_text(root / APP / "version"), "first");
    EXPECT_EQ(::write(*copy, "x", 1), -1);  // sealed
    ::close(*copy);
}

TEST(RootTool, CommandLineAndExitStatuses) {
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

}  // namespace
