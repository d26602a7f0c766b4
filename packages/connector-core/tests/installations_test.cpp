/*
 * Checks how installed applications are found on disk and how that answer is cached. The scan
 * tests build small trees, walk them with `scan` and then let `probe_path` add to the same map,
 * which shows which source wins. The cache-file tests exercise encoding and the strict decoding on
 * plain strings. The discovery tests join both parts under a clock the test sets and a counter of
 * full discoveries, to show when a call answers from the cache, refreshes in the background or
 * searches in the foreground. HOME and PATH steer the search and the cache location, so each test
 * sets them before it calls discovery.
 */
#include "connectors/installations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/use_future.hpp>

#include "runtime/blocking.hpp"
#include "runtime/reactor.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors::installations;
using drevon_connector_core::testing::ScopedEnv;
using drevon_connector_core::testing::TempDir;

namespace {

// Creates the missing parent folders and replaces any earlier contents. The file gets no execute
// permission, which the scan does not ask for.
void touch(const fs::path& path, std::string_view contents = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// A file that cannot be opened reads as an empty string, which `decode_cache` rejects like any
// other broken text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Blocks the calling thread until the coroutine has finished on the reactor and rethrows what it
// threw. Call it from the test thread, not from work running on the reactor.
template <class T>
T run(runtime::Reactor& reactor, runtime::Task<T> task) {
    return boost::asio::co_spawn(reactor.executor(), std::move(task), boost::asio::use_future).get();
}

// `scan` adds to the map it is given, so this wrapper starts from an empty one. The defaults are
// roomy enough that only tests about limits need to pass their own.
InstalledApplications scanned(const std::vector<fs::path>& roots, std::size_t budget = 30'000,
                              std::uint8_t depth = 6) {
    InstalledApplications found;
    scan(roots, depth, budget, found);
    return found;
}

}  // namespace

// ---- the scan ------------------------------------------------------------------

TEST(InstallationScan, finds_bundle_executables_and_path_programs) {
    TempDir dir;
    ScopedEnv home("HOME", (dir / "home").c_str());
    ScopedEnv path("PATH", (dir / "bin").c_str());
    // The upper-case file name still matches, and the recorded path keeps the spelling found on
    // disk.
    touch(dir / "Applications/Blender.app/Contents/MacOS/BLENDER");
    touch(dir / "home/Applications/SketchUp.app/Contents/MacOS/SketchUp");
    // Lies outside both Applications folders, so finding it shows that this folder is searched as
    // well.
    touch(dir / "home/Library/Application Support/Autodesk/webdeploy/production/abc/Autodesk Fusion.app/Contents/MacOS/"
                "Autodesk Fusion");
    touch(dir / "bin/kicad");

    runtime::Reactor reactor;
    Discovery discovery(DiscoveryConfig{.applications_root = dir / "Applications"});
    // Goes around the cache, so the result reflects the tree alone.
    auto found = run(reactor, discovery.discover_uncached());

    InstalledApplications expected{
        {"blender", dir / "Applications/Blender.app/Contents/MacOS/BLENDER"},
        {"sketchup", dir / "home/Applications/SketchUp.app/Contents/MacOS/SketchUp"},
        {"fusion", dir / "home/Library/Application Support/Autodesk/webdeploy/production/abc/Autodesk Fusion.app/"
                         "Contents/MacOS/Autodesk Fusion"},
        {"kicad", dir / "bin/kicad"},
    };
    EXPECT_EQ(found, expected);
}

TEST(InstallationScan, without_home_only_the_applications_root_and_path_are_searched) {
    TempDir dir;
    // A null value leaves the variable unset, which is a different case from an empty one.
    ScopedEnv home("HOME", nullptr);
    ScopedEnv path("PATH", nullptr);
    EXPECT_EQ(scan_roots("/Applications"), std::vector<fs::path>{"/Applications"});
    EXPECT_TRUE(path_directories().empty());
    // Nested over the unset PATH above; scopes end in reverse order, so the original value comes
    // back last.
    ScopedEnv set_path("PATH", ":/a::/b");
    // Splitting ":/a::/b" at each colon gives four parts, and the empty ones before the first
    // colon and between the middle two are kept in place.
    EXPECT_EQ(path_directories(), (std::vector<fs::path>{"", "/a", "", "/b"}));
}

TEST(InstallationScan, links_are_skipped_in_the_walk_but_count_on_path) {
    TempDir dir;
    // This name matches no application, so a hit can only come from a link called blender.
    touch(dir / "elsewhere/real-blender");
    fs::create_directories(dir / "root/folder");
    fs::create_directories(dir / "bin");
    fs::create_symlink(dir / "elsewhere/real-blender", dir / "root/folder/blender");
    fs::create_symlink(dir / "elsewhere/real-blender", dir / "bin/blender");

    // A walk that followed links could leave its root or run in circles, so a link inside the tree
    // is passed over even when its name matches.
    EXPECT_TRUE(scanned({dir / "root"}).empty());

    InstalledApplications found;
    probe_path({dir / "bin"}, found);
    // The link's own path is kept, not its target.
    EXPECT_EQ(found, (InstalledApplications{{"blender", dir / "bin/blender"}}));
}

TEST(InstallationScan, a_root_that_is_a_link_to_a_folder_is_walked) {
    TempDir dir;
    touch(dir / "real/kicad");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    // The rule against links applies to entries met during the walk, not to the root itself. The
    // result keeps the root's given spelling instead of the resolved folder.
    EXPECT_EQ(scanned({dir / "linked"}), (InstalledApplications{{"kicad", dir / "linked/kicad"}}));
}

TEST(InstallationScan, files_six_levels_below_a_root_are_found_and_seven_are_not) {
    TempDir dir;
    // Five folders put the file on the sixth level, which is the default depth in `scanned`; the
    // other tree has one folder more.
    touch(dir / "six/1/2/3/4/5/kicad");
    touch(dir / "seven/1/2/3/4/5/6/kicad");
    EXPECT_EQ(scanned({dir / "six"}), (InstalledApplications{{"kicad", dir / "six/1/2/3/4/5/kicad"}}));
    EXPECT_TRUE(scanned({dir / "seven"}).empty());
}

TEST(InstallationScan, resolved_ids_are_never_recorded) {
    TempDir dir;
    // Each name lies both in a walked root and in a PATH folder, so a hit by either route would
    // leave an entry in the shared map.
    for (std::string name : {"ugraf.exe", "lsdyna_dp.exe", "discovery.exe", "spaceclaim.exe", "fluent.exe",
                             "runwb2.exe", "ansyswbu.exe"}) {
        touch(dir / "root" / name);
        touch(dir / "bin" / name);
    }
    InstalledApplications found = scanned({dir / "root"});
    probe_path({dir / "bin"}, found);
    EXPECT_TRUE(found.empty());
}

TEST(InstallationScan, names_match_after_unicode_lower_casing_whatever_the_permissions) {
    struct Case {
        std::string name;
        std::optional<std::string> id;
    };
    // The id is what the file name must map to, and no id means no entry at all. Nothing is
    // trimmed or stripped to force a match: "blender " keeps its space and "blender.app" its
    // ending, so both miss.
    const Case cases[] = {
        {"BLENDER", "blender"},
        {"\u212Aicad", "kicad"},              // KELVIN SIGN lower-cases to "k"
        {"K\u0130CAD", std::nullopt},         // U+0130 lower-cases to "i" plus a combining dot
        {"Rhinoceros", "rhino"},
        {"Autodesk Fusion", "fusion"},
        {"sketchup", "sketchup"},             // a plain data file without execute permission
        {"blender ", std::nullopt},
        {"blender.app", std::nullopt},
        {"kicad\xff", std::nullopt},          // invalid UTF-8 is replaced, so it cannot match
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps names that differ only in letter case from landing on
        // the same file.
        TempDir dir;
        touch(dir / "root" / c.name, "not a program");
        fs::permissions(dir / "root" / c.name, fs::perms::owner_read | fs::perms::owner_write);
        InstalledApplications expected;
        // The expected path holds the name as written, since lower-casing serves the comparison
        // only.
        if (c.id) expected.emplace(*c.id, dir / "root" / c.name);
        EXPECT_EQ(scanned({dir / "root"}), expected) << c.name;
    }
}

TEST(InstallationScan, the_walk_wins_over_path_and_path_follows_its_own_order) {
    TempDir dir;
    touch(dir / "root/Blender.app/Contents/MacOS/Blender");
    touch(dir / "bin1/blender");
    touch(dir / "bin1/kicad");
    touch(dir / "bin2/kicad.exe");
    touch(dir / "bin2/rhino.exe");
    touch(dir / "bin2/rhinoceros");

    // The order of these two calls decides the winner, because `probe_path` leaves existing
    // entries alone. Blender therefore keeps the path from the walk although bin1 has one too, and
    // kicad comes from bin1 because that folder is listed before bin2.
    InstalledApplications found = scanned({dir / "root"});
    probe_path({dir / "bin1", dir / "bin2"}, found);
    EXPECT_EQ(found, (InstalledApplications{
                         {"blender", dir / "root/Blender.app/Contents/MacOS/Blender"},
                         {"kicad", dir / "bin1/kicad"},
                         {"rhino", dir / "bin2/rhino.exe"},  // first name of the row
                     }));
}

TEST(InstallationScan, roots_share_the_budget_round_robin_and_it_leaves_a_partial_result) {
    TempDir dir;
    // Far more files than this root can read in its share of the steps, so it still has work left
    // when the budget ends.
    for (int i = 0; i < 100; ++i) touch(dir / "a-big" / fmt::format("file{}", i));
    // Eight steps: take the root, then read an entry and open it, three times, then read Blender.
    touch(dir / "b-small/Blender.app/Contents/MacOS/Blender");

    // Roots alternate, and the large one sorts first: the small root's eighth step is the sixteenth.
    EXPECT_TRUE(scanned({dir / "b-small", dir / "a-big"}, 15).empty());
    // With 16 steps each root gets eight. The large root still has over 90 files unread, yet
    // Blender is returned, so running out of budget does not discard what was found.
    EXPECT_EQ(scanned({dir / "b-small", dir / "a-big"}, 16),
              (InstalledApplications{{"blender", dir / "b-small/Blender.app/Contents/MacOS/Blender"}}));
}

TEST(InstallationScan, a_root_given_twice_is_walked_once) {
    TempDir dir;
    touch(dir / "apps/Blender.app/Contents/MacOS/Blender");
    fs::path plain = dir / "apps";
    // Three spellings of one folder: plain, with a trailing slash, and with a doubled slash
    // inside.
    fs::path trailing = plain.string() + "/";
    fs::path doubled = dir.path().string() + "//apps";
    // Eight steps reach Blender only when the three spellings share one walk.
    InstalledApplications found = scanned({trailing, plain, doubled}, 8);
    ASSERT_EQ(found.size(), 1u);
    // Only the file name is compared, because the test does not fix which of the three spellings
    // is kept.
    EXPECT_EQ(found.at("blender").filename(), "Blender");
}

// ---- the cache file ------------------------------------------------------------

TEST(InstallationCacheFile, is_written_compactly_with_paths_first) {
    // The second path holds a quote, a backslash and a line break, so the exact text below also
    // pins how each of them is escaped.
    Cache cache{{{"blender", "/Applications/Blender.app/Contents/MacOS/Blender"}, {"kicad", "/opt/\"k\"\\bin\n/kicad"}},
                1700000000};
    EXPECT_EQ(encode_cache(cache),
              R"({"paths":{"blender":"/Applications/Blender.app/Contents/MacOS/Blender","kicad":"/opt/\"k\"\\bin\n/kicad"},"checked_at":1700000000})");
    EXPECT_EQ(decode_cache(*encode_cache(cache)), cache);
    // A path that is not valid UTF-8 makes the whole encoding fail. Replacing the bad byte would
    // store a path that names a different file.
    EXPECT_EQ(encode_cache(Cache{{{"blender", "/bad\xff/blender"}}, 1}), std::nullopt);
}

TEST(InstallationCacheFile, reader_accepts_any_key_order_whitespace_and_extra_keys) {
    // The largest value that fits 64 unsigned bits is accepted here; one more, ending in 616, is
    // in the rejected list below.
    EXPECT_EQ(decode_cache(" { \"checked_at\" : 18446744073709551615 ,\n \"extra\": [1, {}], \"paths\": {} } \n"),
              (Cache{{}, 18446744073709551615ull}));
    EXPECT_EQ(decode_cache(R"({"paths":{"kicad":"/k/kicad"},"checked_at":0})"),
              (Cache{{{"kicad", "/k/kicad"}}, 0}));
}

TEST(InstallationCacheFile, reader_rejects_every_broken_file) {
    // One fault rejects the whole file, even when other entries are fine. The time must be written
    // as a plain unsigned integer, so "-0", "1.0" and "1e3" fail although their values are whole
    // numbers. Repeated known keys and text after the closing brace fail too.
    const char* broken[] = {
        "",
        R"({"paths":{"kicad":"/k/kicad"},"checked_at":5)",           // cut short by a concurrent writer
        R"({"paths":{}})",                                           // no checked_at
        R"({"checked_at":5})",                                       // no paths
        R"({"paths":{},"checked_at":-1})",
        R"({"paths":{},"checked_at":-0})",
        R"({"paths":{},"checked_at":1.5})",
        R"({"paths":{},"checked_at":1.0})",
        R"({"paths":{},"checked_at":1e3})",
        R"({"paths":{},"checked_at":18446744073709551616})",
        R"({"paths":{},"checked_at":"5"})",
        R"({"paths":{},"checked_at":5} x)",
        R"({"paths":{},"checked_at":5}{})",
        R"({"paths":{},"paths":{},"checked_at":5})",
        R"({"paths":{},"checked_at":5,"checked_at":5})",
        R"({"paths":{"kicad":1},"checked_at":5})",
        R"({"paths":{"kicad":null},"checked_at":5})",
        R"({"paths":[],"checked_at":5})",
        R"([{"paths":{}},5])",
        "{\"paths\":{\"kicad\":\"/k\xff\"},\"checked_at\":5}",
    };
    // The answer must be an empty optional; an exception from the decoder would fail the test.
    for (const char* text : broken) EXPECT_EQ(decode_cache(text), std::nullopt) << text;
}

// ---- discovery with its cache ----------------------------------------------------

namespace {

// `dir_` is declared first because the two environment overrides are built from it. A background
// refresh uses the clock, the counter and the gate of this fixture, so a test that starts one
// waits for it to end before returning.
class DiscoveryCacheTest : public ::testing::Test {
protected:
    DiscoveryCacheTest()
        : home_("HOME", (dir_ / "home").c_str()), path_("PATH", (dir_ / "bin").c_str()) {
        // One application reachable by the walk and one by PATH, so a complete discovery has
        // exactly two entries.
        touch(dir_ / "Applications/Blender.app/Contents/MacOS/Blender");
        touch(dir_ / "bin/kicad");
    }

    // A discovery over the temporary tree that counts its full discoveries;
    // while `gate` is set, a full discovery waits for it.
    Discovery make_discovery() {
        DiscoveryConfig plain_config{.applications_root = dir_ / "Applications"};
        // A second discovery without the hooks does the real search; the hooked one only counts,
        // waits and passes the call on.
        Discovery plain(plain_config);
        DiscoveryConfig config = plain_config;
        config.clock = [this] { return clock_.load(); };
        config.uncached = [this, plain]() -> runtime::Task<InstalledApplications> {
            // Counted before the gate, so a test can see that a discovery has begun while it is
            // still held.
            ++full_discoveries_;
            if (gate_) {
                // The lambda takes its own share of the future, so the blocking wait does not
                // depend on the fixture's pointer.
                auto wait_for_gate = [gate = gate_] { gate->wait(); };
                // The wait runs as blocking work away from the coroutine's thread, so the reactor
                // can answer other calls while the discovery is held.
                co_await runtime::spawn_blocking(std::move(wait_for_gate));
            }
            co_return co_await plain.discover_uncached();
        };
        return Discovery(config);
    }

    // Polls for about ten seconds at most. The assertion inside ends only this helper, so the
    // calling test goes on after a failure.
    void wait_for_refresh(const Discovery& discovery) {
        for (int i = 0; i < 10'000 && discovery.refreshing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(discovery.refreshing());
    }

    // Depends on the HOME set by the fixture, so the tests never touch a real user's cache.
    fs::path cache_file() const { return dir_ / "home/Library/Caches/Zelvo/installation-cache-v2.json"; }
    fs::path blender() const { return dir_ / "Applications/Blender.app/Contents/MacOS/Blender"; }
    fs::path kicad() const { return dir_ / "bin/kicad"; }

    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv path_;
    runtime::Reactor reactor_;
    // In seconds. It moves only when a test changes it, which makes cache ages exact.
    std::atomic<std::uint64_t> clock_{1'000'000};
    std::atomic<int> full_discoveries_{0};
    // Set it before the call that is to be held; null means no waiting. Once released, the shared
    // future stays ready and later discoveries pass straight through.
    std::shared_ptr<std::shared_future<void>> gate_;
};

}  // namespace

TEST_F(DiscoveryCacheTest, first_call_discovers_in_the_foreground_and_writes_the_file) {
    Discovery discovery = make_discovery();
    auto found = run(reactor_, discovery.discover());
    InstalledApplications expected{{"blender", blender()}, {"kicad", kicad()}};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(full_discoveries_, 1);
    EXPECT_FALSE(discovery.refreshing());
    // Read without any waiting, so the file must be complete by the time the first call returns.
    EXPECT_EQ(decode_cache(read_text(cache_file())), (Cache{expected, 1'000'000}));

    // A new process (a fresh discovery) answers from the file without discovering.
    Discovery next_process = make_discovery();
    // The file is ten seconds old, well within its fresh time, and the counter is shared by both
    // discoveries, so it would show a new search.
    clock_ = 1'000'010;
    EXPECT_EQ(run(reactor_, next_process.discover()), expected);
    EXPECT_EQ(full_discoveries_, 1);
    EXPECT_FALSE(next_process.refreshing());
}

TEST_F(DiscoveryCacheTest, a_deleted_executable_is_dropped_at_once_and_triggers_a_refresh) {
    Discovery discovery = make_discovery();
    run(reactor_, discovery.discover());
    fs::remove(blender());
    // An age of five seconds is no reason to refresh, so the refresh below can only come from the
    // missing file.
    clock_ += 5;
    EXPECT_EQ(run(reactor_, discovery.discover()), (InstalledApplications{{"kicad", kicad()}}));
    wait_for_refresh(discovery);
    EXPECT_EQ(full_discoveries_, 2);
}

TEST_F(DiscoveryCacheTest, a_cache_is_fresh_for_299_seconds_and_refreshed_once_at_300) {
    Discovery discovery = make_discovery();
    run(reactor_, discovery.discover());

    // Written at 1'000'000, so the cache is 299 seconds old here and 300 seconds old at the later
    // step, where the refresh begins.
    clock_ = 1'000'299;
    run(reactor_, discovery.discover());
    EXPECT_FALSE(discovery.refreshing());
    EXPECT_EQ(full_discoveries_, 1);

    // Hold the refresh open: calls meanwhile answer from the cache and start no second one.
    std::promise<void> release;
    // Set only now, so the first discovery above ran unhindered and just the refresh is held.
    gate_ = std::make_shared<std::shared_future<void>>(release.get_future().share());
    // Not in the cache, so its absence shows an answer from the old data and its later presence
    // shows that the refresh was taken over.
    touch(dir_ / "home/Applications/Rhino 8.app/Contents/MacOS/Rhinoceros");
    clock_ = 1'000'300;
    InstalledApplications cached{{"blender", blender()}, {"kicad", kicad()}};
    EXPECT_EQ(run(reactor_, discovery.discover()), cached);
    EXPECT_TRUE(discovery.refreshing());
    // The refresh starts in the background; without this wait the count could still be 1 when it
    // is checked.
    for (int i = 0; i < 10'000 && full_discoveries_ < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(run(reactor_, discovery.discover()), cached);
    EXPECT_EQ(full_discoveries_, 2);
    // Must come before waiting for the refresh, which cannot end while the gate is closed.
    release.set_value();
    wait_for_refresh(discovery);
    EXPECT_EQ(full_discoveries_, 2);

    auto rhino = dir_ / "home/Applications/Rhino 8.app/Contents/MacOS/Rhinoceros";
    EXPECT_EQ(run(reactor_, discovery.discover()).at("rhino"), rhino);
    // The new cache carries the time of the refresh, so its 300 seconds start again from there.
    EXPECT_EQ(run(reactor_, discovery.cached())->checked_at, 1'000'300u);
}

TEST_F(DiscoveryCacheTest, a_cache_dated_in_the_future_is_not_refreshed_before_it_ages) {
    Discovery discovery = make_discovery();
    run(reactor_, discovery.discover());
    // The cache is now dated 1000 seconds ahead. Times are unsigned, so plainly subtracting
    // 1'000'000 from 999'000 would wrap to a huge age and start a refresh.
    clock_ = 999'000;  // the clock was set back
    run(reactor_, discovery.discover());
    EXPECT_FALSE(discovery.refreshing());
    EXPECT_EQ(full_discoveries_, 1);
}

TEST_F(DiscoveryCacheTest, hand_edited_entries_are_dropped_and_trigger_a_refresh) {
    touch(dir_ / "bin/ugraf.exe");
    touch(dir_ / "bin/other-tool");
    // Every path in this file exists, so existence is not what drops the three entries: "nx"
    // points to an executable that is never recorded, "mystery" is not a known id, and other-tool
    // is not a name for blender. The doubled braces are how fmt writes a single one.
    touch(cache_file(), fmt::format(R"({{"paths":{{"kicad":"{}","nx":"{}","mystery":"{}","blender":"{}"}},"checked_at":{}}})",
                                    kicad().string(), (dir_ / "bin/ugraf.exe").string(), kicad().string(),
                                    (dir_ / "bin/other-tool").string(), clock_.load()));
    Discovery discovery = make_discovery();
    EXPECT_EQ(run(reactor_, discovery.discover()), (InstalledApplications{{"kicad", kicad()}}));
    wait_for_refresh(discovery);
    // The single full discovery is the refresh; the first answer came from the entry that was
    // left.
    EXPECT_EQ(full_discoveries_, 1);
}

TEST_F(DiscoveryCacheTest, a_broken_cache_file_means_a_foreground_discovery) {
    // The negative time makes the whole file invalid, so its kicad entry, correct in itself, is
    // not used either.
    touch(cache_file(), fmt::format(R"({{"paths":{{"kicad":"{}"}},"checked_at":-5}})", kicad().string()));
    Discovery discovery = make_discovery();
    // Blender was not in the file, so two entries show that a real search ran before the answer.
    EXPECT_EQ(run(reactor_, discovery.discover()).size(), 2u);
    EXPECT_EQ(full_discoveries_, 1);
    EXPECT_EQ(decode_cache(read_text(cache_file()))->checked_at, clock_.load());
}

TEST_F(DiscoveryCacheTest, refresh_keeps_missed_but_existing_entries_in_memory_only) {
    Discovery discovery = make_discovery();
    run(reactor_, discovery.discover());
    // The next discovery misses kicad (as if the budget ran out) while it still exists.
    ScopedEnv no_path("PATH", "");
    clock_ += 300;
    run(reactor_, discovery.discover());
    wait_for_refresh(discovery);
    InstalledApplications both{{"blender", blender()}, {"kicad", kicad()}};
    EXPECT_EQ(run(reactor_, discovery.discover()), both);
    // The file holds only what the last discovery found. A process that starts from it does not
    // inherit kicad, while this one keeps it as long as the file exists.
    EXPECT_EQ(decode_cache(read_text(cache_file()))->paths, (InstalledApplications{{"blender", blender()}}));
}

TEST_F(DiscoveryCacheTest, a_path_that_is_not_utf8_keeps_the_file_unwritten_but_is_returned) {
    // Encoding such a path fails, so no file can be written for the whole result, not just for
    // this entry.
    touch(dir_ / "Applications/odd\xff/kicad");
    ScopedEnv no_path("PATH", "");
    Discovery discovery = make_discovery();
    auto found = run(reactor_, discovery.discover());
    EXPECT_EQ(found.at("kicad"), dir_ / "Applications/odd\xff/kicad");
    EXPECT_FALSE(fs::exists(cache_file()));
    // Answered from memory, since there is no file to read; the count below confirms that no
    // second search ran.
    EXPECT_EQ(run(reactor_, discovery.discover()), found);
    EXPECT_EQ(full_discoveries_, 1);
}

TEST_F(DiscoveryCacheTest, a_cache_file_that_cannot_be_read_or_written_is_ignored) {
    // A folder at this path makes both reading and replacing the file fail, and neither failure
    // may reach the caller.
    fs::create_directories(cache_file());  // a folder where the file belongs
    Discovery discovery = make_discovery();
    EXPECT_EQ(run(reactor_, discovery.discover()).size(), 2u);
    EXPECT_EQ(run(reactor_, discovery.discover()).size(), 2u);
    EXPECT_EQ(full_discoveries_, 1);
}

TEST_F(DiscoveryCacheTest, a_link_at_the_cache_path_is_replaced_not_followed) {
    // Another program shares the cache folder: a link there must not redirect the write.
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    {
        // The inner scope closes the stream, so the text is on disk before it is compared.
        std::ofstream out(elsewhere, std::ios::binary);
        out << "not the cache";
    }
    fs::create_directories(cache_file().parent_path());
    // The link's target is not a valid cache, so the call searches in the foreground and then
    // writes, which is the step under test.
    fs::create_symlink(elsewhere, cache_file());
    Discovery discovery = make_discovery();
    EXPECT_EQ(run(reactor_, discovery.discover()).size(), 2u);
    EXPECT_EQ(read_text(elsewhere), "not the cache");
    // The link itself has given way to a regular file, while its target kept its text.
    EXPECT_FALSE(fs::is_symlink(cache_file()));
    EXPECT_TRUE(decode_cache(read_text(cache_file())));
}

TEST_F(DiscoveryCacheTest, without_home_the_cache_lives_in_memory_only) {
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(cache_path(), std::nullopt);
    Discovery discovery = make_discovery();
    // The applications root and PATH are still searched without HOME, which accounts for both
    // entries.
    EXPECT_EQ(run(reactor_, discovery.discover()).size(), 2u);
    EXPECT_EQ(run(reactor_, discovery.discover()).size(), 2u);
    EXPECT_EQ(full_discoveries_, 1);
}

TEST_F(DiscoveryCacheTest, two_concurrent_first_calls_discover_once) {
    std::promise<void> release;
    // Holds the first discovery open so that the second call can arrive while it is running.
    gate_ = std::make_shared<std::shared_future<void>>(release.get_future().share());
    Discovery discovery = make_discovery();
    auto first = boost::asio::co_spawn(reactor_.executor(), discovery.discover(), boost::asio::use_future);
    auto second = boost::asio::co_spawn(reactor_.executor(), discovery.discover(), boost::asio::use_future);
    for (int i = 0; i < 10'000 && full_discoveries_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only the start of one discovery is certain here. If the second call comes late, it finds the
    // finished cache, so the count is 1 either way. Releasing has to come before `get`, which
    // would otherwise block for good.
    release.set_value();
    auto a = first.get();
    auto b = second.get();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(full_discoveries_, 1);
    EXPECT_FALSE(discovery.refreshing());
}
