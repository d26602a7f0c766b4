/*
 * Takes a file lock twice on the same path to check that one holder excludes another, that the
 * lock follows a moved handle, and that letting go frees it but leaves the file in place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "util/file_lock.hpp"

using namespace drevon_connector_core::util;
using drevon_connector_core::testing::TempDir;

TEST(FileLock, a_second_holder_is_refused_until_the_first_closes) {
    TempDir dir;
    const auto path = dir.path() / ".zelvo-install.lock";

    auto first = try_lock_file(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->held());

    // flock locks belong to the open file description: a second open conflicts.
    auto second = try_lock_file(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().failure, FileLockFailure::not_locked);

    // The lock changes hands without being dropped, so the emptied handle reports nothing held
    // while a new attempt is still refused.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(try_lock_file(path).has_value()) << "moving the handle must keep the lock";

    moved.release();
    EXPECT_TRUE(try_lock_file(path).has_value());
    EXPECT_TRUE(std::filesystem::exists(path)) << "lock files are never deleted";
}

TEST(FileLock, a_folder_where_the_lock_file_goes_cannot_be_opened) {
    TempDir dir;
    const auto path = dir.path() / "lock";
    // Opening fails before any locking is tried, so the error differs from the one for a lock
    // already taken.
    std::filesystem::create_directory(path);
    auto lock = try_lock_file(path);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().failure, FileLockFailure::open_failed);
}
