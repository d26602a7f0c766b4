/*
 * Checks how the per-user data and log folders are chosen from environment values and how a
 * private folder is created. The choice is tested with made-up environments passed in as values,
 * so the process environment is neither read nor changed by the tests. Folder creation is tested
 * on a real temporary tree, with the resulting mode read back through stat.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace platform = drevon_connector_core::platform;
using drevon_connector_core::testing::TempDir;
using platform::FolderEnvironment;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view BUNDLE = "com.example.connector";

// The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
// sticky, so a stray special bit would also fail a comparison with 0700. If stat fails, the zeroed
// struct yields 0 and the test is marked failed.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}
}  // namespace

TEST(PlatformFolders, user_folders_follow_xdg_with_home_fallbacks) {
    struct Case {
        FolderEnvironment environment;
        std::string data;  // empty: an error is expected
        std::string logs;
        std::string error;
    };
    // The environment values are HOME, the XDG data folder and the XDG state folder, in that
    // order. HOME matters only for a folder whose XDG value is unusable: with an empty HOME and
    // "/data" given, the data folder resolves and the error names XDG_STATE_HOME.
    std::vector<Case> cases = {
        {{"/home/ana", std::nullopt, std::nullopt},
         "/home/ana/.local/share/com.example.connector", "/home/ana/.local/state/com.example.connector", ""},
        {{"/home/ana", "/data", "/state"}, "/data/com.example.connector", "/state/com.example.connector", ""},
        // Empty or relative XDG values are ignored.
        {{"/home/ana", "", "relative/state"},
         "/home/ana/.local/share/com.example.connector", "/home/ana/.local/state/com.example.connector", ""},
        // HOME is not needed when both XDG folders are given.
        {{std::nullopt, "/data", "/state"}, "/data/com.example.connector", "/state/com.example.connector", ""},
        {{std::nullopt, std::nullopt, "/state"}, "", "", "resolving XDG_DATA_HOME: HOME is not set"},
        {{"", "/data", std::nullopt}, "", "", "resolving XDG_STATE_HOME: HOME is not an absolute path: \"\""},
        {{"home/ana", std::nullopt, std::nullopt}, "", "",
         "resolving XDG_DATA_HOME: HOME is not an absolute path: \"home/ana\""},
    };
    for (const auto& c : cases) {
        auto folders = platform::user_folders(BUNDLE, c.environment);
        if (c.data.empty()) {
            ASSERT_FALSE(folders);
            EXPECT_EQ(folders.error().alternate(), c.error);
        } else {
            ASSERT_TRUE(folders) << folders.error().alternate();
            EXPECT_EQ(folders->data, c.data);
            EXPECT_EQ(folders->logs, c.logs);
        }
    }
    EXPECT_EQ(platform::home_folder({"/home/ana", std::nullopt, std::nullopt}), fs::path("/home/ana"));
    // The XDG data folder is no substitute for a missing HOME here.
    EXPECT_EQ(platform::home_folder({std::nullopt, "/data", std::nullopt}), std::nullopt);
}

TEST(PlatformFolders, private_folder_is_created_with_mode_0700) {
    TempDir root;
    // Neither "a" nor "b" exists yet, so missing parents have to be created as well.
    auto fresh = root / "a" / "b" / std::string(BUNDLE);
    ASSERT_TRUE(platform::create_private_folder(fresh));
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(mode_of(fresh), 0700u);

    // An existing folder with looser rights is tightened.
    auto existing = root / "existing";
    fs::create_directory(existing);
    // Opening the folder to 0777 first makes sure the 0700 below comes from the call and not from
    // the umask.
    fs::permissions(existing, fs::perms::all);
    ASSERT_TRUE(platform::create_private_folder(existing));
    EXPECT_EQ(mode_of(existing), 0700u);

    // A file where the folder (or a parent) should be.
    std::ofstream(root / "file") << "x";
    auto in_the_way = platform::create_private_folder(root / "file");
    ASSERT_FALSE(in_the_way);
    EXPECT_EQ(in_the_way.error().message(), "creating " + (root / "file").string());
    EXPECT_FALSE(platform::create_private_folder(root / "file" / "below"));
}
