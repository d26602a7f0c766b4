#include <gtest/gtest.h>

#include <fstream>

#include "identity.hpp"
#include "runtime/block_on.hpp"
#include "support/temp_dir.hpp"

using namespace drevon_connector_core;
using drevon_connector_core::testing::TempDir;

namespace {
// `count` copies of `c`, then `tail`.
std::string repeated(std::size_t count, char c, std::string_view tail = {}) {
    std::string text(count, c);
    text.append(tail);
    return text;
}
}  // namespace

TEST(Slug, derives_lower_case_words_joined_by_single_dashes) {
    struct Case {
        std::string name;
        std::string slug;
    };
    const Case cases[] = {
        {"My Server #2", "my-server-2"},
        {"  --Blender__MCP!!  ", "blender-mcp"},
        {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},  // Ünïcode
        {repeated(200, 'A'), repeated(64, 'a')},
        {repeated(63, 'a', " b"), repeated(63, 'a')},  // the 64th character, a dash, goes
        {repeated(127, '-', "xy"), "x"},               // only 128 characters are looked at
        {"a\xFF" "b", "a-b"},
    };
    for (const auto& c : cases) {
        auto slug = derive_slug(c.name);
        ASSERT_TRUE(slug.has_value()) << c.name;
        EXPECT_EQ(*slug, c.slug) << c.name;
    }
    for (const char* name : {"", "!!! ---", "\xC3\xBC\xC3\xBC"}) {
        auto slug = derive_slug(name);
        ASSERT_FALSE(slug.has_value()) << name;
        EXPECT_EQ(slug.error(), "Name must include at least one letter or number.");
    }
}

TEST(DeviceName, keeps_the_host_name_up_to_its_first_dot) {
    EXPECT_EQ(device_name_from_hostname("studio-mac.local\n"), "studio-mac");
    EXPECT_EQ(device_name_from_hostname(" box "), "box");
    EXPECT_EQ(device_name_from_hostname(""), "My computer");
    EXPECT_EQ(device_name_from_hostname(" .local"), "My computer");
    EXPECT_FALSE(default_device_name().empty());
    EXPECT_EQ(runtime::block_on(default_device_name_async()), default_device_name());
}

TEST(MachineId, hashes_the_trimmed_unquoted_value_after_the_prefix) {
    const auto plain = machine_id_from_value("abc123");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), 64u);
    EXPECT_EQ(plain->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(machine_id_from_value(" \"abc123\"\n"), plain);
    EXPECT_NE(machine_id_from_value("abc124"), plain);
    EXPECT_FALSE(machine_id_from_value(" \"\" \n").has_value());
    // The fixed prefix is part of the recipe: the hash is not SHA-256 of the bare value.
    EXPECT_NE(*plain, "6ca13d52ca70c883e0f0bb101e425a89e8624de51db2d2392593af6a84118090");
}

TEST(MachineId, reads_the_first_file_with_a_value) {
    TempDir dir;
    std::ofstream(dir / "empty") << "\n";
    std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    IdentityConfig config{{dir / "missing", dir / "empty", dir / "machine-id"}};
    EXPECT_EQ(machine_id(config), machine_id_from_value("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(runtime::block_on(machine_id_async(config)), machine_id(config));
    EXPECT_FALSE(machine_id(IdentityConfig{{dir / "missing", dir / "empty"}}).has_value());
}
