/*
 * Checks how ConnectorRegistry builds, looks up, replaces and stops its connectors, and how
 * plain_path rewrites Windows extended-length paths. A registry is made with with_data_dir from a
 * list of custom entries plus a factory for the built-ins; rebuild runs the factory again and
 * swaps the whole map. Tests that need to see individual objects pass in FakeBuiltins, which
 * records the fakes in the order they were made, so an index tells which build a fake came from.
 * The others use the real built-ins and tell objects apart by comparing pointers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connectors/files.hpp"
#include "connectors/http_mcp.hpp"
#include "connectors/registry.hpp"
#include "connectors/rhino/connector.hpp"
#include "connectors/script.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"
#include "transfers.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using config::CustomConnectorConfig;
using drevon_connector_core::testing::FakeConnector;
using drevon_connector_core::testing::TempDir;

namespace {

using Strings = std::vector<std::string>;

// Fresh fakes at every rebuild, like the real built-ins; keeps the ones it made.
struct FakeBuiltins {
    // Shared with the factory function, so the record stays alive when the FakeBuiltins itself is
    // a temporary, and the test sees the fakes that later rebuilds add.
    std::shared_ptr<std::vector<std::shared_ptr<FakeConnector>>> made =
        std::make_shared<std::vector<std::shared_ptr<FakeConnector>>>();
    // Each call of the returned function appends one fake per slug, in slug order. With two slugs
    // the first build fills indexes 0 and 1, and a rebuild fills 2 and 3.
    BuiltinFactory factory(Strings slugs) const {
        return [made = made, slugs = std::move(slugs)] {
            std::vector<ConnectorPtr> list;
            for (const auto& slug : slugs) {
                auto fake = FakeConnector::make(slug);
                made->push_back(fake);
                list.push_back(fake);
            }
            return list;
        };
    }
};

// The slug is copied because it is used twice; only the url can be moved.
CustomConnectorConfig custom(std::string slug, std::string url) { return {slug, "Name of " + slug, std::move(url)}; }

}  // namespace

TEST(ConnectorRegistry, registers_the_real_built_ins_under_their_slugs) {
    auto registry = ConnectorRegistry::with_data_dir("/resources", {});
    EXPECT_EQ(registry->slugs(), (Strings{"blender", "kicad", "rhino", "sketchup", "unreal"}));
    auto unreal = std::dynamic_pointer_cast<HttpMcpConnector>(registry->get("unreal"));
    ASSERT_NE(unreal, nullptr);
    EXPECT_EQ(unreal->slug(), "unreal");
    EXPECT_NE(std::dynamic_pointer_cast<ScriptConnector>(registry->get("blender")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ScriptConnector>(registry->get("sketchup")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<RhinoConnector>(registry->get("rhino")), nullptr);
    // Every rebuild makes fresh connectors, with closed links.
    for (const auto& slug : {"blender", "sketchup", "rhino"}) {
        // Holding the old connector keeps its address in use, so a new one cannot land there and
        // look equal by chance.
        auto before = registry->get(slug);
        registry->rebuild({});
        EXPECT_NE(registry->get(slug), before) << slug;
    }
}

TEST(ConnectorRegistry, files_connector_joins_once_set_and_survives_rebuilds) {
    TempDir dir;
    auto registry = ConnectorRegistry::with_data_dir("/resources", {});
    EXPECT_EQ(registry->get("files"), nullptr);
    auto refused = registry->stage("result.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "file transfers aren't set up");

    auto manager = transfers::TransferManager::create(dir / "transfers");
    registry->set_files(manager, {});
    EXPECT_EQ(registry->slugs(), (Strings{"blender", "files", "kicad", "rhino", "sketchup", "unreal"}));
    auto files = registry->get("files");
    ASSERT_NE(std::dynamic_pointer_cast<FilesConnector>(files), nullptr);
    auto first = registry->stage("result.json");
    // The same name is staged twice on purpose: both files keep it, so the paths can differ only
    // in the directory between the file and the outbox.
    auto second = registry->stage("result.json");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->filename(), "result.json");
    EXPECT_EQ(first->parent_path().parent_path(), manager->outbox());
    EXPECT_NE(*first, *second);

    auto unreal = registry->get("unreal");
    registry->rebuild({});
    // The files connector is carried over as the same object, while the built-ins around it are
    // made afresh.
    EXPECT_EQ(registry->get("files"), files);
    EXPECT_NE(registry->get("unreal"), unreal);
    EXPECT_NE(registry->get("unreal"), nullptr);
}

TEST(ConnectorRegistry, look_up_is_exact_and_case_sensitive) {
    auto registry = ConnectorRegistry::with_data_dir("/resources", {custom("kay", "http://127.0.0.1:9000/mcp")});
    EXPECT_NE(registry->get("unreal"), nullptr);
    EXPECT_NE(registry->get("kay"), nullptr);
    // Covers wrong case, a trailing space and the empty slug. The slug "files" is unknown here
    // because set_files was not called.
    for (const char* slug : {"Unreal", "unreal ", "KAY", "applications", "files", ""}) {
        EXPECT_EQ(registry->get(slug), nullptr) << slug;
    }
}

TEST(ConnectorRegistry, registers_only_custom_connectors_that_survive_cleaning) {
    std::vector<CustomConnectorConfig> list{
        custom("rhino", "http://127.0.0.1:1/mcp"),       // reserved slug
        custom("applications", "http://127.0.0.1:1/mcp"),
        custom("remote", "http://example.com/mcp"),       // not local
        custom("kay", " http://LOCALHOST:9000/mcp "),
        custom("kay", "http://127.0.0.1:9001/mcp"),      // repeated slug
    };
    // Makes c100 to c139. With "kay" in first place, c137 is entry 1 + 38 = 39 and c138 is entry
    // 40.
    for (int i = 0; i < 40; ++i) list.push_back(custom("c" + std::to_string(100 + i), "http://127.0.0.1:7000/"));
    // The factory supplies no rhino, so a null look-up below shows that the custom entry was
    // refused, not that a built-in took its place.
    auto registry = ConnectorRegistry::with_data_dir("/resources", list, FakeBuiltins{}.factory({"unreal"}));

    EXPECT_EQ(registry->get("rhino"), nullptr);
    EXPECT_EQ(registry->get("applications"), nullptr);
    EXPECT_EQ(registry->get("remote"), nullptr);
    auto kay = std::dynamic_pointer_cast<HttpMcpConnector>(registry->get("kay"));
    ASSERT_NE(kay, nullptr);
    EXPECT_EQ(kay->url(), "http://localhost:9000/mcp");  // the first entry, in its validated form
    EXPECT_NE(registry->get("c137"), nullptr);           // the 39th kept entry
    EXPECT_EQ(registry->get("c138"), nullptr);           // the 40th is not registered
    EXPECT_EQ(registry->slugs().size(), 1u + 39u);
}

TEST(ConnectorRegistry, rebuild_replaces_the_map_and_earlier_references_keep_working) {
    FakeBuiltins builtins;
    auto registry = ConnectorRegistry::with_data_dir("/resources", {custom("kay", "http://127.0.0.1:9000/mcp")},
                                                     builtins.factory({"unreal", "blender"}));
    ASSERT_EQ(registry->slugs(), (Strings{"blender", "kay", "unreal"}));
    auto old_unreal = registry->get("unreal");
    auto old_kay = registry->get("kay");

    registry->rebuild({custom("zed", "http://127.0.0.1:9002/mcp")});
    EXPECT_EQ(registry->slugs(), (Strings{"blender", "unreal", "zed"}));
    EXPECT_NE(registry->get("unreal"), old_unreal);
    // The first build made index 0 (unreal) and 1 (blender), so the rebuilt unreal is index 2.
    EXPECT_EQ(registry->get("unreal"), builtins.made->at(2));
    EXPECT_EQ(registry->get("kay"), nullptr);
    // Holders of the old objects still use them; a rebuild stops nothing.
    EXPECT_EQ(old_kay->slug(), "kay");
    // A count of two shows that the registry has let go of its own reference. Another copy held in
    // this test would change the number.
    EXPECT_EQ(old_unreal.use_count(), 2);  // ours and the factory's record
    EXPECT_EQ(builtins.made->at(0)->counts().stop, 0u);
}

TEST(ConnectorRegistry, shutdown_stops_every_registered_connector_once) {
    FakeBuiltins builtins;
    auto registry = ConnectorRegistry::with_data_dir("/resources", {}, builtins.factory({"unreal", "blender", "kicad"}));
    // Three built-ins times two builds makes six fakes: 0 to 2 were replaced, 3 to 5 are
    // registered when shutdown runs.
    registry->rebuild({});
    registry->shutdown();
    ASSERT_EQ(builtins.made->size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(builtins.made->at(i)->counts().stop, 0u) << i;  // replaced ones
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(builtins.made->at(i)->counts().stop, 1u) << i;
}

// The prefix is dropped only where a plain form follows: a UNC share, or a single-byte drive
// character with a colon and a backslash. Everything else has to come back unchanged, including a
// bare drive without its backslash.
TEST(PlainPath, writes_extended_length_forms_plainly_and_leaves_other_paths_alone) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(\\?\UNC\server\share)", R"(\\server\share)"},
        {R"(\\?\UNC\)", R"(\\)"},
        {R"(\\?\C:\dir)", R"(C:\dir)"},
        {R"(\\?\C:\)", R"(C:\)"},
        {R"(\\?\C:)", R"(\\?\C:)"},           // too short after the prefix
        {R"(\\?\C/\dir)", R"(\\?\C/\dir)"},   // no drive colon
        {"\\\\?\\\xC3\xA9:\\dir", "\\\\?\\\xC3\xA9:\\dir"},  // first character not a single byte
        {"/Applications", "/Applications"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        // Comparing native() checks the stored text itself, where comparing two path objects would
        // go by their parsed elements.
        EXPECT_EQ(plain_path(std::filesystem::path(input)).native(), expected) << input;
    }
    // Not valid UTF-8 and no prefix: the original bytes, not the replaced text.
    const std::string raw = "/tmp/\xFF\xFE";
    EXPECT_EQ(plain_path(std::filesystem::path(raw)).native(), raw);
}
