/*
 * Exercises how the NX connector turns a health.json heartbeat into success or one of three
 * user-facing messages, and how it picks the folder to look in. The tests write the file into a
 * temporary folder, call check_live_host on that folder, and pass the result through a helper that
 * reduces it to one string. The table test fixes both the file's modification time and the clock,
 * so ages are exact, while the last test joins folder lookup and check using the default
 * configuration.
 */
#include "connectors/nx.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace drevon_connector_core::connectors;
using drevon_connector_core::testing::ScopedEnv;
using drevon_connector_core::testing::TempDir;

namespace {

constexpr std::string_view OPEN_NX = "Open NX to connect. If NX is already open, restart it.";
constexpr std::string_view LOADING = "NX is loading Zelvo.";
constexpr std::string_view FAILED = "Zelvo couldn't start in NX. Restart NX to try again.";

void write_heartbeat(const fs::path& folder, std::string_view contents) {
    fs::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // the caller sets a timestamp or runs the check. Opening it also truncates what an earlier
    // case wrote.
    std::ofstream(folder / "health.json", std::ios::binary) << contents;
}

// The check's sentence, or "" for success.
std::string outcome(const Result<void>& result) {
    if (result) return "";
    // EXPECT is needed here because gtest's ASSERT macros can't be used in a function that returns
    // a value.
    EXPECT_EQ(result.error().code, codes::NOT_RUNNING);
    EXPECT_FALSE(result.error().data.has_value());
    return result.error().message;
}

}  // namespace

TEST(NxStatus, a_fresh_heartbeat_decides_and_a_stale_one_means_open_nx) {
    struct Case {
        std::string contents;
        std::chrono::milliseconds age;
        std::string_view expected;
    };
    // The age limit is exclusive: 14'999 ms still counts as fresh, 15 s doesn't. Staleness
    // outranks status, so an error aged 15 s yields OPEN_NX rather than FAILED. Status matching is
    // exact in case and spacing.
    const Case cases[] = {
        {R"({"status":"ready"})", 3s, ""},
        {R"({"status":"ready"})", 14'999ms, ""},
        {R"({"status":"ready"})", 15s, OPEN_NX},
        {R"({"status":"ready"})", 20s, OPEN_NX},
        {R"({"status":"busy","extra":1})", 1s, ""},
        {R"({"status":"starting"})", 14s, LOADING},
        {R"({"status":"starting"})", 15s, OPEN_NX},
        {R"({"status":"starting"})", 20s, OPEN_NX},
        {R"({"status":"error"})", 0s, FAILED},
        {R"({"status":"error"})", 15s, OPEN_NX},
        {R"({"status":"ready"})", -120s, OPEN_NX},  // dated in the future
        {R"({"status":"Ready"})", 1s, OPEN_NX},
        {R"({"status":"ready "})", 1s, OPEN_NX},
        {R"({"status":"stopped"})", 1s, OPEN_NX},
        {R"({"status":1})", 1s, OPEN_NX},
        {R"({"state":"ready"})", 1s, OPEN_NX},
        {R"(["ready"])", 1s, OPEN_NX},
        {R"({"status":"ready"} trailing)", 1s, OPEN_NX},
        {"", 1s, OPEN_NX},
    };
    TempDir dir;
    const auto written = std::chrono::system_clock::from_time_t(1'700'000'000);
    for (const auto& c : cases) {
        write_heartbeat(dir.path(), c.contents);
        // Must follow the write, which would otherwise reset the modification time to the present.
        fs::last_write_time(dir / "health.json", std::chrono::file_clock::from_sys(written));
        nx::NxConfig config;
        // An age of -120s puts the clock two minutes before the write, which makes the file look
        // future-dated.
        config.clock = [&] { return written + c.age; };
        EXPECT_EQ(outcome(nx::check_live_host(dir.path(), config)), c.expected)
            << c.contents << " aged " << c.age.count() << " ms";
    }
}

TEST(NxStatus, a_missing_folder_or_file_means_open_nx) {
    TempDir dir;
    EXPECT_EQ(outcome(nx::check_live_host(dir / "nowhere")), OPEN_NX);
    // The path now exists but can't be read as a file, unlike the missing folder above.
    fs::create_directories(dir / "health.json");  // a folder where the file belongs
    EXPECT_EQ(outcome(nx::check_live_host(dir.path())), OPEN_NX);
}

TEST(NxStatus, the_runtime_folder_comes_from_zelvo_nx_root_then_localappdata) {
    {
        ScopedEnv root("ZELVO_NX_ROOT", "/srv/nx-runtime");
        ScopedEnv local("LOCALAPPDATA", "/ignored");
        EXPECT_EQ(nx::runtime_root(), fs::path("/srv/nx-runtime"));
    }
    {
        ScopedEnv root("ZELVO_NX_ROOT", "");
        EXPECT_EQ(nx::runtime_root(), fs::path(""));
    }
    {
        ScopedEnv root("ZELVO_NX_ROOT", nullptr);
        ScopedEnv local("LOCALAPPDATA", "/data/local");
        EXPECT_EQ(nx::runtime_root(), fs::path("/data/local/Zelvo/NX/0.1.0"));
    }
    {
        ScopedEnv root("ZELVO_NX_ROOT", nullptr);
        ScopedEnv local("LOCALAPPDATA", nullptr);
        // With neither variable giving a base, the result is a relative path.
        EXPECT_EQ(nx::runtime_root(), fs::path("Zelvo/NX/0.1.0"));
    }
}

TEST(NxStatus, a_heartbeat_just_written_in_the_runtime_folder_is_ready) {
    TempDir dir;
    ScopedEnv root("ZELVO_NX_ROOT", dir.path().c_str());
    ScopedEnv local("LOCALAPPDATA", "/ignored");
    write_heartbeat(dir.path(), R"({"status":"ready"})");
    // No config is passed, so the file's real timestamp has to count as fresh.
    EXPECT_EQ(outcome(nx::check_live_host(nx::runtime_root())), "");
}
