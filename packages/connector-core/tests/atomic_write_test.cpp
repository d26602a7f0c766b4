/*
 * Checks that a file is written under a temporary name and then moved into place, and what is left
 * on disk when a step fails. The tests that touch the disk each work in their own TempDir and read
 * contents and permission bits back through small helpers. Failures are provoked by putting files
 * or folders in the way of one step at a time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "util/atomic_write.hpp"

using namespace drevon_connector_core::util;
using drevon_connector_core::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// real content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Masks off the file type and keeps the permission bits. A failed stat gives 0, which matches none
// of the expected modes.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

void write_file(const fs::path& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next step looks at the file.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Only the last extension is replaced, so "a.b.txt" keeps its "a.b", and a name without one simply
// gains the ending.
TEST(AtomicWrite, temp_path_replaces_the_extension) {
    EXPECT_EQ(atomic_temp_path("/c/credentials.json"), fs::path("/c/credentials.json.tmp"));
    EXPECT_EQ(atomic_temp_path("/c/connectors"), fs::path("/c/connectors.json.tmp"));
    EXPECT_EQ(atomic_temp_path("/c/a.b.txt"), fs::path("/c/a.b.json.tmp"));
}

TEST(AtomicWrite, creates_missing_folders_private_and_the_file_0600) {
    TempDir dir;
    const fs::path target = dir / "a" / "b" / "credentials.json";
    ASSERT_TRUE(write_atomic(target, "{}").has_value());
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    // Both new levels are checked, since a mode applied only to the innermost folder would leave
    // "a" open.
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "credentials.json.tmp"));
}

TEST(AtomicWrite, replaces_the_target_and_leaves_an_existing_folder_alone) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path target = dir / "connectors.json";
    // Longer than the new text, so writing over it in place without truncating would leave a
    // visible tail.
    write_file(target, "old content that is longer");
    ASSERT_TRUE(write_atomic(target, "[]").has_value());
    EXPECT_EQ(read_file(target), "[]");
    EXPECT_EQ(mode_of(dir.path()), 0755u);
}

TEST(AtomicWrite, a_leftover_temp_file_does_not_block_the_next_write) {
    TempDir dir;
    const fs::path target = dir / "credentials.json";
    write_file(dir / "credentials.json.tmp", "half a write");
    ASSERT_TRUE(write_atomic(target, "new").has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir / "credentials.json.tmp"));
}

TEST(AtomicWrite, failures_name_the_step_and_keep_the_target) {
    TempDir dir;
    write_file(dir / "file", "x");

    // "file" is a regular file, so no folder can be created beneath it.
    auto in_file = write_atomic(dir / "file" / "sub" / "credentials.json", "{}");
    ASSERT_FALSE(in_file.has_value());
    EXPECT_EQ(in_file.error().message(), "failed to create config dir " + (dir / "file" / "sub").string());
    // One layer names the step, the other carries the cause.
    EXPECT_EQ(in_file.error().layers().size(), 2u);
    EXPECT_EQ(read_file(dir / "file"), "x");

    // The temporary path is taken by a folder: the file cannot be created.
    fs::create_directory(dir / "blocked.json.tmp");
    write_file(dir / "blocked.json", "keep");
    auto blocked = write_atomic(dir / "blocked.json", "new");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message(), "failed to create " + (dir / "blocked.json.tmp").string());
    EXPECT_EQ(read_file(dir / "blocked.json"), "keep");

    // The target is a non-empty folder: the rename fails and the temp file stays.
    fs::create_directories(dir / "target.json" / "inside");
    auto over_folder = write_atomic(dir / "target.json", "new");
    ASSERT_FALSE(over_folder.has_value());
    EXPECT_EQ(over_folder.error().message(), "failed to move " + (dir / "target.json.tmp").string() + " into place");
    EXPECT_TRUE(fs::is_directory(dir / "target.json"));

    // std::filesystem returns "/" as the parent of "/", so testing parent_path() for emptiness
    // alone would not catch this case.
    auto no_parent = write_atomic("/", "x");
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error().alternate(), "config path has no parent directory");
}
