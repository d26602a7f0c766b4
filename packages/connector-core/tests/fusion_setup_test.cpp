/*
 * Checks the Fusion add-in setup by running it on throwaway HOME folders and reading back what is
 * on disk. The first tests cover the plain functions for versions, manifests, marker ids and moved
 * names; the rest go through get_fusion_setup for the status and run for an installation.
 * FusionTree must exist before either call, because it points HOME at the temporary tree and
 * supplies the payload, while config_with replaces the process check, the application search and,
 * if asked, the rename step. The two entry points share the restart marker: run writes the ids of
 * the running Fusion processes into it, and a status query reads it and deletes it once those
 * processes have ended.
 */
#include "fusion_setup/fusion_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "fusion_setup/install.hpp"
#include "fusion_setup/restart_marker.hpp"
#include "fusion_setup/texts.hpp"
#include "fusion_setup/version.hpp"
#include "runtime/block_on.hpp"
#include "support/fusion_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/file_lock.hpp"
#include "util/log.hpp"
#include "util/read_file.hpp"

namespace fs = std::filesystem;
using namespace drevon_connector_core;
using namespace drevon_connector_core::fusion_setup;
using drevon_connector_core::testing::FakeFusion;
using drevon_connector_core::testing::ScopedEnv;
using drevon_connector_core::testing::TempDir;
using drevon_connector_core::testing::write_addin;
using drevon_connector_core::testing::write_addin_version;

namespace {

// The own copies in the tests are chosen around this number: 1.2.9 is lower and gets replaced,
// 1.3.0 is current and stays.
constexpr std::string_view PAYLOAD_VERSION = "1.3.0";

// An unreadable file gives "<missing>", so a comparison fails with a readable value instead of an
// exception.
std::string read_text(const fs::path& path) { return util::read_whole_file(path).value_or("<missing>"); }

// A temporary HOME with its Autodesk folder and a resource folder carrying a payload.
class FusionTree {
public:
    FusionTree() : home_env_("HOME", (temp_ / "home").c_str()) {
        // Only HOME itself is created. The Autodesk folder is left out on purpose of the tree, so
        // a case that needs it creates it, and another can check that a failed run did not.
        fs::create_directories(home());
        write_addin_version(payload(), PAYLOAD_VERSION);
    }
    fs::path home() const { return temp_ / "home"; }
    fs::path autodesk() const { return home() / "Library/Application Support/Autodesk"; }
    fs::path resources() const { return temp_ / "resources"; }
    fs::path payload() const { return drevon_connector_core::testing::payload_in(resources()); }
    // The one place where an installation puts its own copy. A copy found elsewhere below the
    // Autodesk folder counts as foreign.
    fs::path own() const { return autodesk() / "FusionAddins/ZelvoFusion"; }
    fs::path replaced() const { return autodesk() / ".zelvo-fusion-replaced"; }
    fs::path marker() const { return autodesk() / ".zelvo-fusion-restart"; }

    // An own copy as an earlier install left it: with the ownership marker.
    void own_copy(std::string_view version, bool owned = true) const {
        // With owned set to false the copy has the same files but no marker, and an installation
        // must then refuse to replace it.
        write_addin_version(own(), version);
        if (owned) std::ofstream(own() / ".zelvo-desktop-managed") << "Installed by Zelvo\n";
    }

private:
    // Must stay declared before home_env_. Members are built in this order, so the folder exists
    // when HOME is set, and destroyed in reverse, so HOME is restored before the folder goes away.
    TempDir temp_;
    ScopedEnv home_env_;
};

// Fusion runs as 812 for every run of these tests, unless a case says otherwise.
FusionSetupConfig config_with(ProcessIds running, RenameFn rename = {}) {
    FusionSetupConfig config;
    // ProcessIds holds either a list or an error, so a failed process check can be passed in as
    // well. The coroutine reads the captured value through this closure, so config.running must
    // stay alive until the task has finished.
    config.running = [running]() -> runtime::Task<ProcessIds> { co_return running; };
    // Reports no installed application, which keeps the result independent of the machine that
    // runs the tests.
    config.discover = []() -> runtime::Task<connectors::installations::InstalledApplications> { co_return connectors::installations::InstalledApplications{}; };
    // An empty function leaves the real rename in use; the cases without a hook do move folders.
    config.rename = std::move(rename);
    return config;
}

// Waits for the whole installation, so the tree can be inspected as soon as this returns. HOME is
// looked up during the call, and a ScopedEnv set just before it takes effect.
std::expected<void, std::string> run_with(const FusionTree& tree, std::vector<fs::path> confirmed,
                                          FusionSetupConfig config) {
    return runtime::block_on(run(tree.resources(), std::move(confirmed), std::move(config)));
}

}  // namespace

TEST(FusionVersion, numbers_compare_part_by_part_and_texts_never_compare) {
    struct Case {
        std::string_view copy, payload;
        bool lower;
    };
    // Lower is strict, so equal versions give false, also when one is written with a plus. If one
    // side doesn't parse, the answer is false in both directions. The pair ending in 615 and 614.1
    // is decided by its first part alone, and only exact 64-bit arithmetic can tell those two
    // apart.
    const Case cases[] = {
        {"1.9.9", "1.10.0", true},   // numeric parts, not text order
        {"1.10.0", "1.9.9", false},
        {"1.2", "1.2.0", true},      // a proper prefix is lower
        {"1.2.0", "1.2", false},
        {"1.2.0", "1.2.0", false},
        {"+5", "6", true},           // a leading plus is accepted
        {"5", "+5", false},
        {"01.0", "1.1", true},
        {"unknown", "1.0", false},   // a text is never outdated
        {"1.0", "unknown", false},
        {"1.2-beta", "2.0", false},
        {"18446744073709551615", "18446744073709551614.1", false},
        {"18446744073709551614", "18446744073709551615", true},
        {"1.18446744073709551616", "2", false},  // overflow does not parse
        {"", "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_lower(c.copy, c.payload), c.lower) << c.copy << " < " << c.payload;
    }

    struct Parse {
        std::string_view text;
        std::optional<std::vector<std::uint64_t>> parts;
    };
    // Each part may have one leading plus, so "1.+2.3" gives 1, 2, 3. An empty part, a space, a
    // minus or a letter makes the whole text unparsable; no partial list is returned.
    const Parse parses[] = {
        {"+5", std::vector<std::uint64_t>{5}},
        {"1.+2.3", std::vector<std::uint64_t>{1, 2, 3}},
        {"18446744073709551615", std::vector<std::uint64_t>{18446744073709551615ull}},
        {"18446744073709551616", std::nullopt},
        {"++5", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1..2", std::nullopt},
        {"1.", std::nullopt},
        {".1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& p : parses) EXPECT_EQ(parse_version_number(p.text), p.parts) << '"' << p.text << '"';
}

TEST(FusionVersion, manifest_names_the_version_only_for_this_add_in) {
    struct Case {
        std::string_view manifest;
        std::optional<std::string> version;
    };
    // There are three outcomes. The right id with a text version returns that text, even an empty
    // one; the right id with a missing or non-text version returns "unknown"; another id, another
    // JSON shape or broken JSON returns nothing. The id is compared exactly, so a trailing space
    // or capitals make it a different add-in.
    const Case cases[] = {
        {R"({"id": "zelvo-fusion-addin", "version": "1.2.0"})", "1.2.0"},
        {R"({"id": "zelvo-fusion-addin", "version": ""})", ""},
        {R"({"id": "zelvo-fusion-addin", "version": 5})", "unknown"},
        {R"({"id": "zelvo-fusion-addin"})", "unknown"},
        {R"({"id": "zelvo-fusion-addin ", "version": "1.0"})", std::nullopt},
        {R"({"id": "ZELVO-FUSION-ADDIN", "version": "1.0"})", std::nullopt},
        {R"({"version": "1.0"})", std::nullopt},
        {R"(["zelvo-fusion-addin"])", std::nullopt},
        {R"({"id": "zelvo-fusion-addin", )", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest_version(c.manifest), c.version) << c.manifest;

    TempDir folder;
    EXPECT_EQ(version(folder.path()), std::nullopt);  // no manifest
    // The stream is a temporary and closes at the end of this statement, so the manifest is
    // complete on disk before version reads it.
    std::ofstream(folder / "ZelvoFusion.manifest") << cases[0].manifest;
    EXPECT_EQ(version(folder.path()), "1.2.0");
}

TEST(FusionCopies, found_in_search_order_with_contents_preferred) {
    FusionTree tree;
    const auto ad = tree.autodesk();
    // B is written before A, so the expected order can't come from the order of creation.
    write_addin_version(ad / "FusionAddins/B", "1.0");
    write_addin_version(ad / "FusionAddins/A/Contents", "2.0");
    write_addin_version(ad / "FusionAddins/A", "9.9");  // a second manifest at the top is not used
    write_addin_version(ad / "ApplicationPlugins/Z.bundle/Contents", "3.0");
    write_addin_version(ad / "Autodesk Fusion/API/AddIns/M", "4.0");
    // Neither this file nor the empty folder below may show up: an entry counts as a copy only if
    // a manifest is found in it.
    std::ofstream(ad / "FusionAddins/note.txt") << "not a copy";
    fs::create_directories(ad / "Autodesk Fusion 360/API/AddIns/empty");

    // Each entry holds the folder found in the search, the folder its manifest is in, and the
    // version. The two paths differ when the manifest is under Contents, as for A, where 2.0 wins
    // over the 9.9 above it.
    std::vector<Install> expected = {
        {ad / "ApplicationPlugins/Z.bundle", ad / "ApplicationPlugins/Z.bundle/Contents", "3.0"},
        {ad / "Autodesk Fusion/API/AddIns/M", ad / "Autodesk Fusion/API/AddIns/M", "4.0"},
        {ad / "FusionAddins/A", ad / "FusionAddins/A/Contents", "2.0"},
        {ad / "FusionAddins/B", ad / "FusionAddins/B", "1.0"},
    };
    EXPECT_EQ(installs(ad), expected);
}

TEST(FusionRestartMarker, ids_are_the_tokens_that_are_32_bit_numbers) {
    EXPECT_EQ(parse_restart_ids("812 913"), (std::vector<std::uint32_t>{812, 913}));
    // Runs of mixed white space separate tokens, and a bad token such as x1 is skipped without
    // losing the ids after it.
    EXPECT_EQ(parse_restart_ids("\n 812\t\tx1 913 \r\n"), (std::vector<std::uint32_t>{812, 913}));
    // The first value is the largest that fits in 32 bits and the next one overflows. Signs are
    // refused here, even the plus that a version part may carry.
    EXPECT_EQ(parse_restart_ids("4294967295 4294967296 -5 +6"), (std::vector<std::uint32_t>{4294967295u}));
    EXPECT_EQ(parse_restart_ids("letters only"), std::vector<std::uint32_t>{});
    // The literals are split because a hex escape takes in all hex digits that follow it. The last
    // token is the byte ff followed by 9, so it is no number and is dropped.
    EXPECT_EQ(parse_restart_ids("7\xe2\x80\x83" "8 \xff" "9"), (std::vector<std::uint32_t>{7, 8}));  // em space splits
}

TEST(FusionStatus, restart_is_judged_from_the_marker_and_the_running_processes) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        ProcessIds running;
        bool restart;
        bool marker_left;
    };
    // One listed process that still runs is enough to ask for a restart. If the check itself
    // fails, the restart stays requested and the marker stays. A running Fusion without a marker
    // asks for nothing, since no installation is waiting for it.
    const Case cases[] = {
        {"listed process runs", "812 913", std::vector<std::uint32_t>{913}, true, true},
        {"listed processes ended", "812 913", std::vector<std::uint32_t>{1000}, false, false},
        {"process check failed", "812 913", std::unexpected(std::string(texts::CHECK_NOT_STARTED)), true, true},
        {"marker without ids stays", "letters", std::vector<std::uint32_t>{}, false, true},
        {"no marker", std::nullopt, std::vector<std::uint32_t>{812}, false, false},
    };
    for (const auto& c : cases) {
        FusionTree tree;
        fs::create_directories(tree.autodesk());
        if (c.marker) std::ofstream(tree.marker()) << *c.marker;
        auto setup = runtime::block_on(get_fusion_setup(tree.resources(), config_with(c.running)));
        EXPECT_EQ(setup.restart_fusion, c.restart) << c.name;
        // The status query changes the disk: it removes a marker whose listed processes have all
        // ended.
        EXPECT_EQ(present(tree.marker()), c.marker_left) << c.name;
    }
}

TEST(FusionStatus, spent_marker_stays_while_an_installation_holds_the_lock) {
    FusionTree tree;
    fs::create_directories(tree.autodesk());
    std::ofstream(tree.marker()) << "812";
    {
        // The empty process list below makes the marker spent, so the held lock is the only thing
        // that keeps it. The query must also return while this thread holds the lock, which means
        // that it can't wait for it.
        auto held = INSTALL_LOCK.try_lock();
        ASSERT_TRUE(held);
        runtime::block_on(get_fusion_setup(tree.resources(), config_with(std::vector<std::uint32_t>{})));
        EXPECT_TRUE(present(tree.marker()));
    }
    // The lock was released at the end of the block, and the same query now removes the marker.
    runtime::block_on(get_fusion_setup(tree.resources(), config_with(std::vector<std::uint32_t>{})));
    EXPECT_FALSE(present(tree.marker()));
}

TEST(FusionStatus, record_lists_copies_and_keeps_its_key_order) {
    FusionTree tree;
    const auto ad = tree.autodesk();
    // The payload is 1.3.0, so 1.2 is lower. The next copy is outdated in spite of its higher
    // version 9.0, because it lacks the script.
    tree.own_copy("1.2");                                                          // older: outdated
    write_addin_version(ad / "ApplicationPlugins/Broken", "9.0", /*with_script=*/false);  // incomplete: outdated
    write_addin_version(ad / "Autodesk Fusion/API/AddIns/Odd", "unknown");         // never outdated
    write_addin_version(ad / "Autodesk Fusion/API/AddIns/bad\xff", "1.0");         // path not UTF-8

    auto config = config_with(std::vector<std::uint32_t>{});
    // Replaces the empty search of config_with; the "fusion" entry is what turns fusion_installed
    // to true.
    config.discover = []() -> runtime::Task<connectors::installations::InstalledApplications> {
        co_return connectors::installations::InstalledApplications{{"fusion", "/Applications/Autodesk Fusion.app"}};
    };
    auto setup = runtime::block_on(get_fusion_setup(tree.resources(), config));
    // Compared as text and not as parsed JSON, since parsing would hide a change in key order. The
    // outdated copies follow the search order, Odd is absent, and the byte ff in a folder name
    // comes out as the UTF-8 replacement character.
    EXPECT_EQ(setup.to_json_text(),
              R"({"bundled_version":"1.3.0","plugin_installed":true,"fusion_installed":true,"outdated":[)"
              R"({"path":")" + (ad / "ApplicationPlugins/Broken").string() + R"(","version":"9.0"},)"
              R"({"path":")" + (ad / "Autodesk Fusion/API/AddIns/bad\xef\xbf\xbd").string() + R"(","version":"1.0"},)"
              R"({"path":")" + tree.own().string() + R"(","version":"1.2"}],"restart_fusion":false})");
}

TEST(FusionStatus, without_home_or_payload_nothing_is_found) {
    FusionTree tree;
    // A current own copy is on disk throughout, so the first result below shows that it can't be
    // found without HOME.
    tree.own_copy("1.3.0");
    {
        // Hides the tree's HOME until the end of this block. The bundled version is still
        // reported, as it comes from the resource folder.
        ScopedEnv no_home("HOME", nullptr);
        auto setup = runtime::block_on(get_fusion_setup(tree.resources(), config_with(std::vector<std::uint32_t>{})));
        EXPECT_EQ(setup.to_json_text(),
                  R"({"bundled_version":"1.3.0","plugin_installed":false,"fusion_installed":false,)"
                  R"("outdated":[],"restart_fusion":false})");
    }
    // HOME is back, so the own copy is found again. An empty resource path gives no payload
    // version, and with nothing to compare against no copy is outdated.
    auto setup = runtime::block_on(get_fusion_setup("", config_with(std::vector<std::uint32_t>{})));
    EXPECT_EQ(setup.bundled_version, std::nullopt);
    EXPECT_TRUE(setup.plugin_installed);
    EXPECT_TRUE(setup.outdated.empty());
}

TEST(FusionMoveAside, moved_name_stays_one_entry_of_the_replaced_folder) {
    struct Case {
        std::string_view folder, version, name;
    };
    // The name is the folder, a space and the version. Slashes and zero bytes become underscores,
    // as does a leading dot, and bytes that aren't UTF-8 become the replacement character. The
    // length is passed for "1\0/2" because the literal would otherwise end at its zero byte.
    const Case cases[] = {
        {"ZelvoFusion", "1.3.0", "ZelvoFusion 1.3.0"},
        {"ZelvoFusion", "1/../../x", "ZelvoFusion 1_.._.._x"},
        {"ZelvoFusion", std::string_view("1\0/2", 4), "ZelvoFusion 1__2"},
        {".hidden", "1.0", "_hidden 1.0"},
        {"Z\xff", "1.0", "Z\xef\xbf\xbd 1.0"},
        {"ZelvoFusion", "1.0\xff", "ZelvoFusion 1.0\xef\xbf\xbd"},  // names on disk stay UTF-8
    };
    for (const auto& c : cases) {
        // The middle field, the folder with the manifest, can stay empty: the name is made from
        // the last part of the first path and the version.
        Install copy{fs::path("/a") / std::string(c.folder), {}, std::string(c.version)};
        EXPECT_EQ(moved_name(copy), c.name) << c.name;
    }
    // A long version is cut on a character boundary.
    Install long_copy{"/a/ZelvoFusion", {}, std::string(300, 'x') + "\xc3\xa9"};
    // Uncut, this would be 12 bytes for "ZelvoFusion ", 300 for the x's and 2 for the accented
    // letter, 314 in total.
    auto long_name = moved_name(long_copy);
    EXPECT_LE(long_name.size(), 200u);
    // 12 + 186 = 198 bytes, so the first two-byte letter fills the limit of 200 exactly and the
    // second is left out whole.
    Install accented{"/a/ZelvoFusion", {}, std::string(186, 'x') + "\xc3\xa9\xc3\xa9"};
    EXPECT_EQ(moved_name(accented), "ZelvoFusion " + std::string(186, 'x') + "\xc3\xa9");
}

namespace {

// One installation scenario over a fresh tree. Fusion runs as 812, so the
// restart marker reads "812" exactly when the run needed a restart.
struct InstallCase {
    const char* name;
    // Runs on the new tree before anything else, so the functions below may rely on the files it
    // made.
    std::function<void(const FusionTree&)> arrange;
    // A function and not a list, because the paths depend on the temporary folder of the tree in
    // use.
    std::function<std::vector<fs::path>(const FusionTree&)> confirmed;
    // The exact text that run must return as its error; empty means that the run must succeed.
    std::optional<std::string> failure;
    bool restart;
    std::function<void(const FusionTree&)> check;
    // Builds the replacement for the rename step. Left empty, the real one is used.
    std::function<RenameFn(const FusionTree&)> rename = {};
};

std::vector<fs::path> none(const FusionTree&) { return {}; }

// Checks a finished installation: the payload's version, the ownership marker, a file from a
// subfolder, and no stage or backup folder left behind by the swap.
void expect_own_is_payload(const FusionTree& tree) {
    EXPECT_EQ(version(tree.own()), PAYLOAD_VERSION);
    EXPECT_EQ(read_text(tree.own() / ".zelvo-desktop-managed"), "Installed by Zelvo\n");
    EXPECT_EQ(read_text(tree.own() / "lib/helpers.py"), "# helpers\n");
    EXPECT_FALSE(present(tree.autodesk() / ".zelvo-fusion-stage"));
    EXPECT_FALSE(present(tree.autodesk() / ".zelvo-fusion-backup"));
}

// A place outside the own one where a copy can be found. The cases give it an old version or leave
// out its script, and either makes it replaceable.
fs::path fusion360_copy(const FusionTree& tree) { return tree.autodesk() / "Autodesk Fusion 360/API/AddIns/ZelvoFusion"; }

}  // namespace

TEST(FusionInstall, scenarios) {
    const InstallCase cases[] = {
        {"nothing installed: own copy installed", [](const FusionTree&) {}, none, std::nullopt, true,
         expect_own_is_payload},
        {"own copy current: nothing changes",
         [](const FusionTree& t) {
             t.own_copy(PAYLOAD_VERSION);
             // This file isn't in the payload, so it survives only if the folder is left alone.
             std::ofstream(t.own() / "kept.txt") << "kept";
         },
         none, std::nullopt, false,
         [](const FusionTree& t) { EXPECT_EQ(read_text(t.own() / "kept.txt"), "kept"); }},
        {"own copy older: replaced, backup removed",
         [](const FusionTree& t) {
             t.own_copy("1.2.9");
             // Not part of the payload either. It must be gone afterwards, which shows that the
             // folder is replaced and not merged.
             std::ofstream(t.own() / "old.txt") << "old";
         },
         none, std::nullopt, true,
         [](const FusionTree& t) {
             expect_own_is_payload(t);
             EXPECT_FALSE(present(t.own() / "old.txt"));
         }},
        {"own copy older without ownership marker: untouched",
         [](const FusionTree& t) { t.own_copy("1.2.9", /*owned=*/false); }, none,
         std::string(texts::NOT_OURS), false, [](const FusionTree& t) { EXPECT_EQ(version(t.own()), "1.2.9"); }},
        {"foreign replaceable copy confirmed: moved aside, own installed",
         [](const FusionTree& t) { write_addin_version(fusion360_copy(t), "1.0.0"); },
         [](const FusionTree& t) { return std::vector<fs::path>{fusion360_copy(t)}; }, std::nullopt, true,
         [](const FusionTree& t) {
             expect_own_is_payload(t);
             EXPECT_FALSE(present(fusion360_copy(t)));
             // The copy is moved, not deleted: its manifest can still be read under the new name.
             EXPECT_EQ(version(t.replaced() / "ZelvoFusion 1.0.0"), "1.0.0");
         }},
        {"foreign replaceable copy not confirmed: no change",
         [](const FusionTree& t) { write_addin_version(fusion360_copy(t), "1.0.0"); }, none, std::nullopt, false,
         [](const FusionTree& t) {
             // A run without the confirmation succeeds but does nothing, because the foreign copy
             // that stays keeps the own one from being installed.
             EXPECT_FALSE(present(t.own()));
             EXPECT_EQ(version(fusion360_copy(t)), "1.0.0");
         }},
        {"foreign copy not replaceable: confirmed copies moved aside, nothing installed",
         [](const FusionTree& t) {
             // This copy has the payload's version and is complete, so it isn't replaceable and
             // stays. With it in place no own copy is installed, and the two outdated ones are
             // only moved aside.
             write_addin_version(t.autodesk() / "ApplicationPlugins/ZelvoFusion.bundle/Contents", PAYLOAD_VERSION);
             write_addin_version(fusion360_copy(t), "1.0.0");
             t.own_copy("1.2.9");
         },
         [](const FusionTree& t) { return std::vector<fs::path>{fusion360_copy(t), t.own()}; }, std::nullopt, true,
         [](const FusionTree& t) {
             // The own copy was confirmed like the foreign one, so it goes to the replaced folder
             // under its version 1.2.9 and nothing takes its place. Moving copies is enough to
             // require a restart.
             EXPECT_FALSE(present(t.own()));
             EXPECT_FALSE(present(fusion360_copy(t)));
             // Same folder name and version: the second move gets a number.
             EXPECT_EQ(version(t.replaced() / "ZelvoFusion 1.0.0"), "1.0.0");
             EXPECT_EQ(version(t.replaced() / "ZelvoFusion 1.2.9"), "1.2.9");
             EXPECT_EQ(version(t.autodesk() / "ApplicationPlugins/ZelvoFusion.bundle/Contents"), PAYLOAD_VERSION);
         }},
        {"foreign copy not replaceable, outdated own copy not confirmed: no change",
         [](const FusionTree& t) {
             // A version that doesn't parse is never outdated, so this copy stays, and the own one
             // must not be updated beside it.
             write_addin_version(t.autodesk() / "ApplicationPlugins/ZelvoFusion.bundle/Contents", "unknown");
             t.own_copy("1.2.9");
         },
         none, std::nullopt, false, [](const FusionTree& t) { EXPECT_EQ(version(t.own()), "1.2.9"); }},
        {"two moved copies with one name: the second is numbered",
         [](const FusionTree& t) {
             write_addin_version(fusion360_copy(t), "1.0.0");
             // Stands for a copy moved aside earlier. Its manifest says 0.0.1 although the folder
             // name says 1.0.0, so the two can be told apart afterwards.
             write_addin_version(t.replaced() / "ZelvoFusion 1.0.0", "0.0.1");
         },
         [](const FusionTree& t) { return std::vector<fs::path>{fusion360_copy(t)}; }, std::nullopt, true,
         [](const FusionTree& t) {
             EXPECT_EQ(version(t.replaced() / "ZelvoFusion 1.0.0"), "0.0.1");
             // The existing folder keeps its name and the newcomer takes the next free one;
             // numbering starts at 2.
             EXPECT_EQ(version(t.replaced() / "ZelvoFusion 1.0.0 (2)"), "1.0.0");
         }},
        {"a dangling link takes a moved copy's name",
         [](const FusionTree& t) {
             write_addin_version(fusion360_copy(t), "1.0.0");
             fs::create_directories(t.replaced());
             // A check that follows links would report this name as free, because the target
             // doesn't exist. The link itself has to count as taken.
             fs::create_symlink(t.home() / "nowhere", t.replaced() / "ZelvoFusion 1.0.0");
         },
         [](const FusionTree& t) { return std::vector<fs::path>{fusion360_copy(t)}; }, std::nullopt, true,
         [](const FusionTree& t) {
             EXPECT_TRUE(fs::is_symlink(t.replaced() / "ZelvoFusion 1.0.0"));
             EXPECT_EQ(version(t.replaced() / "ZelvoFusion 1.0.0 (2)"), "1.0.0");
         }},
        {"a version with separators cannot move a copy out of the replaced folder",
         // Incomplete, so replaceable whatever its version says.
         [](const FusionTree& t) { write_addin_version(fusion360_copy(t), "1/../../../escaped", /*with_script=*/false); },
         [](const FusionTree& t) { return std::vector<fs::path>{fusion360_copy(t)}; }, std::nullopt, true,
         [](const FusionTree& t) {
             // Only the slashes are replaced, so the dots stay as harmless parts of one name. The
             // manifest inside keeps the version as it was written.
             EXPECT_EQ(version(t.replaced() / "ZelvoFusion 1_.._.._.._escaped"), "1/../../../escaped");
             EXPECT_FALSE(present(t.autodesk() / "escaped"));
         }},
        {"failing swap: the previous own copy is restored",
         [](const FusionTree& t) { t.own_copy("1.2.9"); }, none, std::string(texts::INSTALL_FAILED), false,
         [](const FusionTree& t) {
             // The old copy had already been moved to the backup when the new one failed to take
             // its place, so it has to come back from there. Nothing changed in the end, hence no
             // restart marker.
             EXPECT_EQ(version(t.own()), "1.2.9");
             EXPECT_FALSE(present(t.autodesk() / ".zelvo-fusion-stage"));
             EXPECT_FALSE(present(t.autodesk() / ".zelvo-fusion-backup"));
         },
         [](const FusionTree& t) -> RenameFn {
             // Captured by value below, since the hook is called after this function has returned.
             auto stage = t.autodesk() / ".zelvo-fusion-stage";
             return [stage](const fs::path& from, const fs::path& to, std::error_code& error) {
                 // Fails only the move out of the stage folder, the step that puts the new copy in
                 // place. The other moves are real, so the backup can be made and restored.
                 if (from == stage) error = std::make_error_code(std::errc::io_error);
                 else fs::rename(from, to, error);
             };
         }},
        {"failing install puts confirmed copies back",
         [](const FusionTree& t) {
             write_addin_version(fusion360_copy(t), "1.0.0");
             // Has neither a manifest nor the ownership marker, so the installation stops here
             // although the foreign copy was confirmed.
             fs::create_directories(t.own());  // a folder that is not ours
         },
         [](const FusionTree& t) { return std::vector<fs::path>{fusion360_copy(t)}; }, std::string(texts::NOT_OURS),
         false,
         [](const FusionTree& t) {
             // A failed run must leave the foreign copy where Fusion loads it, or the user would
             // end up with no add-in at all.
             EXPECT_EQ(version(fusion360_copy(t)), "1.0.0");
             EXPECT_FALSE(present(t.replaced() / "ZelvoFusion 1.0.0"));
         }},
        {"interrupted swap: the backup becomes the own copy again",
         [](const FusionTree& t) {
             t.own_copy(PAYLOAD_VERSION);
             std::ofstream(t.own() / "kept.txt") << "kept";
             // Recreates the state of a swap that stopped after the old copy went to the backup
             // and before the new one arrived.
             fs::rename(t.own(), t.autodesk() / ".zelvo-fusion-backup");
         },
         none, std::nullopt, false,
         [](const FusionTree& t) {
             // The extra file shows that the backup was moved back. A fresh installation of the
             // same version would not have it.
             EXPECT_EQ(read_text(t.own() / "kept.txt"), "kept");
             EXPECT_FALSE(present(t.autodesk() / ".zelvo-fusion-backup"));
         }},
        {"backup that is a link to a folder: left in place",
         [](const FusionTree& t) {
             t.own_copy(PAYLOAD_VERSION);
             fs::rename(t.own(), t.home() / "elsewhere");
             // Behind the link is a complete copy with its marker, so the link is the only reason
             // to refuse it.
             fs::create_directory_symlink(t.home() / "elsewhere", t.autodesk() / ".zelvo-fusion-backup");
         },
         none, std::string(texts::RECOVER), false,
         [](const FusionTree& t) {
             EXPECT_FALSE(present(t.own()));
             EXPECT_TRUE(fs::is_symlink(t.autodesk() / ".zelvo-fusion-backup"));
             // The folder behind the link must be untouched as well.
             EXPECT_EQ(version(t.home() / "elsewhere"), PAYLOAD_VERSION);
         }},
        {"backup without the ownership marker: left in place",
         [](const FusionTree& t) {
             // The same state as an interrupted swap, except that nothing shows the backup to be
             // ours. It is neither restored nor deleted, and the run stops before installing.
             t.own_copy(PAYLOAD_VERSION, /*owned=*/false);
             fs::rename(t.own(), t.autodesk() / ".zelvo-fusion-backup");
         },
         none, std::string(texts::RECOVER), false,
         [](const FusionTree& t) {
             EXPECT_FALSE(present(t.own()));
             EXPECT_EQ(version(t.autodesk() / ".zelvo-fusion-backup"), PAYLOAD_VERSION);
         }},
        {"backup whose marker is a link: left in place",
         [](const FusionTree& t) {
             t.own_copy(PAYLOAD_VERSION, /*owned=*/false);
             std::ofstream(t.home() / "marker") << "Installed by Zelvo\n";
             // The link leads to a file with the right text, so a check that follows links would
             // accept it. The marker must be a file of its own.
             fs::create_symlink(t.home() / "marker", t.own() / ".zelvo-desktop-managed");
             fs::rename(t.own(), t.autodesk() / ".zelvo-fusion-backup");
         },
         none, std::string(texts::RECOVER), false,
         [](const FusionTree& t) { EXPECT_FALSE(present(t.own())); }},
        {"payload with a link: nothing installed",
         [](const FusionTree& t) { fs::create_symlink("ZelvoFusion.py", t.payload() / "link.py"); }, none,
         std::string(texts::INSTALL_FAILED), false,
         [](const FusionTree& t) {
             EXPECT_FALSE(present(t.own()));
             // The copy in progress has to be cleaned up when the payload is refused.
             EXPECT_FALSE(present(t.autodesk() / ".zelvo-fusion-stage"));
         }},
        {"payload without script: not included",
         [](const FusionTree& t) { fs::remove(t.payload() / "ZelvoFusion.py"); }, none,
         std::string(texts::NO_PAYLOAD), false, [](const FusionTree& t) { EXPECT_FALSE(present(t.autodesk())); }},
        {"lock file cannot be opened",
         [](const FusionTree& t) { fs::create_directories(t.autodesk() / ".zelvo-fusion-install.lock"); }, none,
         std::string(texts::LOCK_OPEN), false, [](const FusionTree& t) { EXPECT_FALSE(present(t.own())); }},
        {"Autodesk folder cannot be created",
         [](const FusionTree& t) {
             fs::create_directories(t.home() / "Library");
             // A plain file where a folder is needed, so the Autodesk folder below it can't be
             // created.
             std::ofstream(t.home() / "Library/Application Support") << "a file";
         },
         none, std::string(texts::CREATE_FOLDER), false, [](const FusionTree&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets HOME to a new folder and restores it at the end of the round, so the cases don't
        // see each other's files.
        FusionTree tree;
        c.arrange(tree);
        // Asked for after arrange has run, like the confirmed paths in the next line.
        auto rename = c.rename ? c.rename(tree) : RenameFn{};
        auto outcome = run_with(tree, c.confirmed(tree), config_with(std::vector<std::uint32_t>{812}, rename));
        if (c.failure) {
            // Leaves the whole test when it fails, so the later cases don't run then. It also
            // guards the error() call below, which needs a failed outcome.
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.failure);
        } else {
            // The streamed part is evaluated only if the expectation fails, so error() isn't
            // called on a successful outcome.
            EXPECT_TRUE(outcome) << outcome.error();
        }
        // Checked in both directions: a run that changed nothing or failed must not leave a
        // marker.
        EXPECT_EQ(present(tree.marker()), c.restart);
        if (c.restart) {
            EXPECT_EQ(read_text(tree.marker()), "812");
        }
        c.check(tree);
    }
}

TEST(FusionInstall, failures_before_the_file_work) {
    FusionTree tree;
    // An error from the process check is passed on unchanged, and the run ends before an own copy
    // is made.
    auto failed_check = config_with(std::unexpected(std::string(texts::CHECK_FAILED)));
    EXPECT_EQ(run_with(tree, {}, failed_check).error(), texts::CHECK_FAILED);
    EXPECT_FALSE(present(tree.own()));

    // Declared after the tree and so destroyed first: HOME goes back to the tree's folder, and
    // then the tree restores the one before it.
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(run_with(tree, {}, config_with(std::vector<std::uint32_t>{})).error(), texts::UNSUPPORTED);
}

TEST(FusionInstall, second_holder_of_the_lock_file_is_refused_at_once) {
    FusionTree tree;
    // The lock file lies in this folder, which a new tree doesn't have yet.
    fs::create_directories(tree.autodesk());
    // Takes the lock on the file directly, as a second running installer would. The run below must
    // return LOCKED and not wait for it.
    auto held = util::try_lock_file(tree.autodesk() / ".zelvo-fusion-install.lock");
    ASSERT_TRUE(held);
    auto outcome = run_with(tree, {}, config_with(std::vector<std::uint32_t>{}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), texts::LOCKED);
    EXPECT_FALSE(present(tree.own()));
    // Once released, the same call goes through, so the refused attempt left nothing behind that
    // blocks a later one.
    held->release();
    EXPECT_TRUE(run_with(tree, {}, config_with(std::vector<std::uint32_t>{})));
    EXPECT_TRUE(complete(tree.own()));
}

TEST(FusionInstall, payload_link_is_named_in_the_log) {
    FusionTree tree;
    // Outdated and owned, so the run really tries to replace it and reaches the payload's files.
    tree.own_copy("1.0");
    fs::create_symlink("ZelvoFusion.py", tree.payload() / "link.py");
    // Has to exist before the run to catch its messages. The caller gets only the general text
    // INSTALL_FAILED; the cause is found in the log.
    log::CaptureSink capture;
    EXPECT_EQ(run_with(tree, {}, config_with(std::vector<std::uint32_t>{})).error(), texts::INSTALL_FAILED);
    EXPECT_TRUE(capture.contains("[fusion] install failed: Unexpected link in Fusion payload"));
    // The refused payload must leave the old copy in place.
    EXPECT_EQ(version(tree.own()), "1.0");
}

TEST(FusionInstall, restart_marker_names_the_running_fusion) {
    // Both process names have to be recognised as Fusion.
    for (std::string_view name : {"Fusion360", "Autodesk Fusion"}) {
        SCOPED_TRACE(name);
        FusionTree tree;
        FakeFusion fusion(name);
        // Built without config_with, so running keeps its default and the process scan looks for
        // the fake process started above.
        FusionSetupConfig config;
        config.discover = []() -> runtime::Task<connectors::installations::InstalledApplications> { co_return connectors::installations::InstalledApplications{}; };
        config.process_scan.reuse_within = std::chrono::seconds(0);  // this round's Fusion started a moment ago
        ASSERT_TRUE(run_with(tree, {}, config));
        // The marker holds exactly this one id, so the test needs a machine on which no other
        // Fusion is running.
        EXPECT_EQ(read_text(tree.marker()), std::to_string(fusion.pid()));

        // The fake process lives until the end of the round, so the id in the marker is still
        // running and the restart is still due.
        auto setup = runtime::block_on(get_fusion_setup(tree.resources(), config));
        EXPECT_TRUE(setup.restart_fusion);
        EXPECT_TRUE(setup.plugin_installed);
    }
}
