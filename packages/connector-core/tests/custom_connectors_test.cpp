// Adding, editing and removing the user's own MCP servers: the checks and their
// messages, what is written to connectors.json and put into effect, and that
// edits issued together all survive.
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config.hpp"
#include "connectors/http_mcp.hpp"
#include "host.hpp"
#include "runtime/block_on.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

using namespace drevon_connector_core;
using config::CustomConnectorConfig;
using runtime::Task;
using drevon_connector_core::testing::FakeConnector;
using drevon_connector_core::testing::TempDir;

namespace {

using Edit = std::expected<StateSnapshot, CommandError>;

// Lets a test compare any reply with an expected error text. A success gives a marker instead of
// reaching for an error that is not there, so the mismatch is readable.
std::string text_of(const Edit& edit) { return edit ? std::string("(success)") : edit.error().text(); }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Keeps the order of the snapshot and leaves out built-in rows such as rhino, so tests can check
// both which servers are shown and how they are sorted.
std::vector<std::string> custom_slugs(const StateSnapshot& snapshot) {
    std::vector<std::string> slugs;
    for (const auto& row : snapshot.connectors)
        if (row.custom) slugs.push_back(row.slug);
    return slugs;
}

// Gives each test a real host on its own folder and event loop, with a fake built-in connector.
// The edit helpers run one operation to its end and return its reply, which tests then compare
// with the state, the registry and the file on disk.
class CustomConnectorsTest : public ::testing::Test {
protected:
    CustomConnectorsTest() {
        HostTuning tuning;
        // A single fake built-in and an empty discovery result keep the tests independent of what
        // is installed on the machine. The name rhino matters, since a later test expects it to be
        // taken.
        tuning.builtins = [] { return std::vector<connectors::ConnectorPtr>{FakeConnector::make("rhino")}; };
        tuning.discover = []() -> Task<connectors::installations::InstalledApplications> { co_return connectors::installations::InstalledApplications{}; };
        host_ = ConnectorHost::create(HostConfig{"https://api.example", "0.1.0", dir_ / "config", dir_ / "data",
                                                 dir_ / "resources", "connector"},
                                      io_.get_executor(), std::move(tuning));
        // The probe passes that edits start would race the assertions on statuses:
        // they find the gate taken and end at once, unless a test lets them run.
        gate_ = std::make_unique<runtime::TrySemaphore::Permit>(std::move(*host_->probe_gate.try_acquire()));
    }

    // Drives io_ until the task is done. No thread of the fixture runs the loop otherwise, so work
    // spawned on it makes progress during such a call.
    template <class T>
    T run(Task<T> task) {
        return runtime::block_on(io_, std::move(task));
    }

    Edit add(std::string name, std::string url) { return run(host_->add_custom_connector(name, url)); }
    Edit update(std::string slug, std::string name, std::string url) {
        return run(host_->update_custom_connector(slug, name, url));
    }
    Edit remove(std::string slug) { return run(host_->remove_custom_connector(slug)); }

    // Stores a list as it might stand in connectors.json.
    void store(std::vector<CustomConnectorConfig> list) {
        // Skips the name and URL checks of an add, so a test can set up remote URLs, reserved
        // slugs and repeats. The assertion leaves only this helper when it fails; the calling test
        // goes on.
        auto applied = host_->apply_custom_connectors(std::move(list));
        ASSERT_TRUE(applied.has_value()) << applied.error().alternate();
    }

    // Reads the file back through the real parser. If that fails, the failure is recorded and an
    // empty list returned, so the caller can still finish its comparison.
    std::vector<CustomConnectorConfig> stored_file() const {
        auto parsed = config::parse_custom_connectors(read_file(connectors_file()));
        EXPECT_TRUE(parsed.has_value());
        return parsed.value_or(std::vector<CustomConnectorConfig>{});
    }

    std::filesystem::path connectors_file() const { return dir_ / "config" / "connectors.json"; }

    // The pointer leads into snapshot_, which the next call replaces, so use it before calling row
    // again. It is null when no row has the slug, which is how a test checks that a connector is
    // gone.
    const state::ConnectorInfo* row(std::string_view slug) {
        snapshot_ = host_->snapshot();
        for (const auto& info : snapshot_.connectors)
            if (info.slug == slug) return &info;
        return nullptr;
    }

    // Members are destroyed in reverse order: the permit is released first, then the host goes,
    // then the event loop whose executor it was given, and the folder last. Keep this order when
    // adding members.
    TempDir dir_;
    boost::asio::io_context io_;
    std::shared_ptr<ConnectorHost> host_;
    StateSnapshot snapshot_;
    std::unique_ptr<runtime::TrySemaphore::Permit> gate_;
};

std::vector<CustomConnectorConfig> valid_entries(std::size_t count) {
    std::vector<CustomConnectorConfig> list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({"server-" + std::to_string(i), "Server " + std::to_string(i),
                        "http://127.0.0.1:" + std::to_string(9000 + i) + "/mcp"});
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// Adding

TEST_F(CustomConnectorsTest, add_stores_the_trimmed_name_appends_and_registers_the_server) {
    // The existing slug sorts after the new one. Stored order is then zeta, my-server-2 and row
    // order my-server-2, zeta, so appending and sorting cannot be mistaken for each other.
    store({{"zeta", "Zeta", "http://127.0.0.1:9001/mcp"}});

    auto added = add("  My Server #2 \t", " http://LOCALHOST:8000 ");
    ASSERT_TRUE(added.has_value()) << text_of(added);

    const std::vector<CustomConnectorConfig> expected{{"zeta", "Zeta", "http://127.0.0.1:9001/mcp"},
                                                      {"my-server-2", "My Server #2", "http://localhost:8000/"}};
    EXPECT_EQ(host_->state->custom_connectors(), expected) << "appended after the existing entries";
    EXPECT_EQ(stored_file(), expected);
    EXPECT_EQ(custom_slugs(*added), (std::vector<std::string>{"my-server-2", "zeta"})) << "rows sorted by slug";
    // The cast gives null both for a missing entry and for a connector of another type, so it must
    // be checked before the URL is read.
    auto connector = std::dynamic_pointer_cast<connectors::HttpMcpConnector>(host_->registry->get("my-server-2"));
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(connector->url(), "http://localhost:8000/");
    EXPECT_EQ(*added, host_->subscribe().borrow()) << "the reply is the published snapshot";
}

// The cases share one host and run in order. The first stores the name of 64 letters, and only
// because of that does the second, the same name with spaces around it, meet a taken slug.
TEST_F(CustomConnectorsTest, add_and_update_refuse_bad_names_and_urls_before_writing) {
    const std::string sixty_four(64, 'a');
    std::string sixty_four_accented;
    // Each accented letter takes two bytes in UTF-8, so the finished name has 127 bytes but 64
    // characters. A limit that counted bytes would refuse it.
    for (int i = 0; i < 63; ++i) sixty_four_accented += "\u00e9";
    sixty_four_accented += "z";
    struct Case {
        std::string name, url;
        std::optional<std::string> error;  // none: accepted
    };
    const std::vector<Case> cases{
        {sixty_four, "http://127.0.0.1:8000/mcp", std::nullopt},
        {" " + sixty_four + " ", "http://127.0.0.1:8001/mcp", "A connector named \u201c" + sixty_four +
                                                                  "\u201d already exists."},
        {sixty_four + "b", "http://127.0.0.1:8000/mcp", "Name must be 64 characters or fewer."},
        // 64 characters of two bytes each are still 64 characters.
        {sixty_four_accented, "http://127.0.0.1:8002/mcp", std::nullopt},
        {"   ", "http://127.0.0.1:8000/mcp", "Enter a name for the connector."},
        {"", "http://127.0.0.1:8000/mcp", "Enter a name for the connector."},
        {"Remote", "http://example.com/mcp", "Only local servers are allowed (localhost, 127.0.0.1 or ::1)."},
        {"Remote", "ftp://localhost/", "The URL must start with http:// or https://"},
        {"Remote", "not a url", "Enter a valid URL, e.g. http://127.0.0.1:8000/mcp"},
        {"!!! ???", "http://127.0.0.1:8000/mcp", "Name must include at least one letter or number."},
        // The name is checked before the URL.
        {"", "not a url", "Enter a name for the connector."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " | " + c.url);
        const auto before = host_->state->custom_connectors();
        auto added = add(c.name, c.url);
        if (!c.error) {
            EXPECT_TRUE(added.has_value()) << text_of(added);
            continue;
        }
        ASSERT_FALSE(added.has_value());
        // A refused input is a plain message for the user. Only a failed save, tested further
        // down, comes back as a chain with a context.
        EXPECT_FALSE(added.error().is_chain());
        EXPECT_EQ(added.error().text(), *c.error);
        EXPECT_EQ(host_->state->custom_connectors(), before);
    }
    // The same name and URL checks guard an update.
    ASSERT_FALSE(host_->state->custom_connectors().empty());
    const auto slug = host_->state->custom_connectors().front().slug;
    for (const auto& c : cases) {
        // The accepted cases are not repeated, and the name clash does not apply: the entry being
        // updated is the one that owns that slug, and an entry may keep its own.
        if (!c.error || c.error->starts_with("A connector named")) continue;
        SCOPED_TRACE("update " + c.name + " | " + c.url);
        auto updated = update(slug, c.name, c.url);
        ASSERT_FALSE(updated.has_value());
        EXPECT_EQ(updated.error().text(), *c.error);
    }
}

TEST_F(CustomConnectorsTest, a_slug_is_taken_when_reserved_or_stored_even_where_cleaning_hides_the_entry) {
    // Stored but hidden: a non-local URL, a reserved slug, a repeat of an earlier slug.
    store({{"remote", "Remote", "http://example.com/mcp"},
           {"kicad", "My KiCad", "http://127.0.0.1:9000/mcp"},
           {"twin", "Twin", "http://127.0.0.1:9001/mcp"},
           {"twin", "Twin again", "http://example.com/mcp"}});
    const auto before = read_file(connectors_file());
    // Some of these names clash with a built-in or reserved slug, others with an entry in the
    // stored list. remote! is a different name from Remote but derives the same slug, and the slug
    // is what gets compared.
    const std::vector<std::string> names{"  Rhino ", "files", "FUSION", "Applications", "Remote", "remote!",
                                         "Ansys Fluent", "Twin"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto added = add(name, "http://127.0.0.1:8000/mcp");
        ASSERT_FALSE(added.has_value());
        // The message quotes the name as typed, with case and punctuation kept and only the outer
        // white space removed, not the slug derived from it.
        const std::string trimmed(util::trim_unicode(name));
        EXPECT_EQ(added.error().text(), "A connector named \u201c" + trimmed + "\u201d already exists.");
    }
    EXPECT_EQ(read_file(connectors_file()), before) << "nothing written";
}

// With 39 usable entries the next add is refused. With one of the 39 pointing at a remote host
// only 38 count, so the add succeeds and leaves 40 stored but 39 shown.
TEST_F(CustomConnectorsTest, the_limit_counts_only_entries_that_cleaning_keeps) {
    store(valid_entries(39));
    auto refused = add("One more", "http://127.0.0.1:8000/mcp");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Connector limit reached (39 custom connectors).");

    auto list = valid_entries(39);
    list[5].url = "http://example.com/mcp";  // stored, but not shown or registered
    store(list);
    auto added = add("One more", "http://127.0.0.1:8000/mcp");
    ASSERT_TRUE(added.has_value()) << text_of(added);
    EXPECT_EQ(host_->state->custom_connectors().size(), 40u);
    EXPECT_EQ(custom_slugs(*added).size(), 39u);
    EXPECT_NE(host_->registry->get("one-more"), nullptr);
    EXPECT_EQ(host_->registry->get("server-5"), nullptr);
}

// Each edit reads the list, changes it and writes it back. If two of them started from the same
// list, the later write would drop the earlier change, so the host has to let them take turns.
TEST_F(CustomConnectorsTest, edits_issued_together_are_all_kept) {
    std::vector<runtime::JoinHandle<Edit>> edits;
    for (int i = 0; i < 6; ++i)
        edits.push_back(runtime::spawn(io_.get_executor(),
                                       host_->add_custom_connector("Server " + std::to_string(i),
                                                                   "http://127.0.0.1:" + std::to_string(9100 + i))));
    // Depends on the first add, which was spawned before it: had it run earlier, server-0 would be
    // unknown. It changes an entry in place, so seven edits leave six entries.
    edits.push_back(runtime::spawn(io_.get_executor(),
                                   host_->update_custom_connector("server-0", "First", "http://127.0.0.1:9200")));
    for (auto& edit : edits) {
        auto joined = run(edit.join());
        ASSERT_TRUE(joined.has_value());
    }
    auto list = host_->state->custom_connectors();
    EXPECT_EQ(list.size(), 6u) << "no add was lost";
    EXPECT_EQ(stored_file(), list) << "the file holds the last list put into effect";
    for (int i = 0; i < 6; ++i) EXPECT_NE(host_->registry->get("server-" + std::to_string(i)), nullptr);
    EXPECT_EQ(list.front().name, "First") << "the update ran on the list the first add wrote";
}

TEST_F(CustomConnectorsTest, add_and_update_start_a_probe_pass) {
    // Gives back the permit taken in the constructor, so that probe passes can run in this test.
    gate_.reset();
    // Subscribed before the first edit, so that a pass which ends quickly is still noticed.
    auto probes = host_->subscribe_probes();
    auto wait_for_pass = [&]() -> Task<bool> {
        auto waiting = probes.changed();
        // The limit turns a pass that never comes into a failed check instead of a test that
        // hangs. It asks only for the signal, not for a server that answered.
        auto passed = co_await runtime::timeout(std::chrono::seconds(60), std::move(waiting));
        co_return passed.has_value();
    };
    ASSERT_TRUE(add("Probe me", "http://127.0.0.1:1/mcp").has_value());
    EXPECT_TRUE(run(wait_for_pass())) << "after add";
    ASSERT_TRUE(update("probe-me", "Probe me", "http://127.0.0.1:2/mcp").has_value());
    EXPECT_TRUE(run(wait_for_pass())) << "after update";
}

// ---------------------------------------------------------------------------
// Updating

TEST_F(CustomConnectorsTest, update_renames_in_place_and_keeps_the_slug) {
    store({{"alpha", "Alpha", "http://127.0.0.1:9001/mcp"}, {"beta", "Beta", "http://127.0.0.1:9002/mcp"}});
    struct Case {
        std::string name;
        std::optional<std::string> error;
    };
    // The cases run in order on the same entry. After the second one the name is Gamma Server
    // while the slug is still alpha, so callers can go on using the slug they know.
    const std::vector<Case> cases{
        {" ALPHA ", std::nullopt},            // derives its own slug: no check
        {"Gamma Server", std::nullopt},       // derives a free slug: the slug still stays "alpha"
        {"Beta", "A connector named \u201cBeta\u201d already exists."},
        {"Kicad", "A connector named \u201cKicad\u201d already exists."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto updated = update("alpha", c.name, "http://127.0.0.1:9001/mcp");
        if (c.error) {
            ASSERT_FALSE(updated.has_value());
            EXPECT_EQ(updated.error().text(), *c.error);
            continue;
        }
        ASSERT_TRUE(updated.has_value()) << text_of(updated);
        auto list = host_->state->custom_connectors();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0], (CustomConnectorConfig{"alpha", std::string(util::trim_unicode(c.name)),
                                                  "http://127.0.0.1:9001/mcp"}));
        EXPECT_EQ(stored_file(), list);
    }
    EXPECT_EQ(text_of(update("nobody", "Nobody", "http://127.0.0.1:9001/mcp")), "Unknown connector.");
    // A name that derives another stored slug is refused before the slug is looked up.
    EXPECT_EQ(text_of(update("nobody", "Beta", "http://127.0.0.1:9001/mcp")),
              "A connector named \u201cBeta\u201d already exists.");
}

TEST_F(CustomConnectorsTest, a_new_url_resets_the_status_and_a_new_name_alone_does_not) {
    store({{"alpha", "Alpha", "http://127.0.0.1:9001/mcp"}});
    // Set by hand, which works because the held gate keeps probe passes from overwriting it.
    host_->state->set_connector_status("alpha", state::ConnectorStatus::error, "Server said no");

    ASSERT_TRUE(update("alpha", "Alpha renamed", "http://127.0.0.1:9001/mcp").has_value());
    EXPECT_EQ(row("alpha")->status, state::ConnectorStatus::error);
    EXPECT_EQ(row("alpha")->detail, "Server said no");

    // Same server, spelled differently: the validated forms are equal.
    ASSERT_TRUE(update("alpha", "Alpha renamed", " http://127.0.0.1:9001/mcp ").has_value());
    EXPECT_EQ(row("alpha")->status, state::ConnectorStatus::error);

    auto moved = update("alpha", "Alpha renamed", "http://127.0.0.1:9002/mcp");
    ASSERT_TRUE(moved.has_value());
    const state::ConnectorInfo* info = nullptr;
    // Searches the reply itself and not a fresh snapshot, since the reset has to be part of what
    // the caller gets back.
    for (const auto& r : moved->connectors)
        if (r.slug == "alpha") info = &r;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->status, state::ConnectorStatus::disconnected) << "the reply already shows the reset";
    EXPECT_EQ(info->detail, std::nullopt);
    EXPECT_EQ(info->url, "http://127.0.0.1:9002/mcp");
}

// ---------------------------------------------------------------------------
// Removing and saving

TEST_F(CustomConnectorsTest, remove_drops_every_entry_with_the_slug) {
    // The two entries with the same slug stand on either side of another one, so a removal that
    // stopped at the first match, or took a whole range, would show.
    store({{"twin", "Twin", "http://127.0.0.1:9001/mcp"},
           {"keep", "Keep", "http://127.0.0.1:9002/mcp"},
           {"twin", "Twin again", "http://127.0.0.1:9003/mcp"}});
    auto removed = remove("twin");
    ASSERT_TRUE(removed.has_value()) << text_of(removed);
    const std::vector<CustomConnectorConfig> expected{{"keep", "Keep", "http://127.0.0.1:9002/mcp"}};
    EXPECT_EQ(host_->state->custom_connectors(), expected);
    EXPECT_EQ(stored_file(), expected);
    EXPECT_EQ(host_->registry->get("twin"), nullptr);
    EXPECT_EQ(row("twin"), nullptr);

    const auto before = read_file(connectors_file());
    EXPECT_EQ(text_of(remove("Keep")), "Unknown connector.") << "slugs are exact";
    EXPECT_EQ(text_of(remove(" keep")), "Unknown connector.") << "the slug is not trimmed";
    EXPECT_EQ(read_file(connectors_file()), before);

    // Removing the last entry leaves a file with an empty list; the file is not deleted.
    ASSERT_TRUE(remove("keep").has_value());
    EXPECT_EQ(read_file(connectors_file()), "[]");
}

TEST_F(CustomConnectorsTest, a_failed_save_is_a_chain_and_changes_nothing) {
    // Stored while the folder is still usable, so there is an earlier state that the failed edits
    // could damage.
    store({{"alpha", "Alpha", "http://127.0.0.1:9001/mcp"}});
    // A file where the configuration folder should be makes every write fail.
    std::filesystem::remove_all(dir_ / "config");
    std::ofstream(dir_ / "config") << "not a folder";

    // The elements of a braced list are evaluated from left to right, and each edit ends before
    // the next begins. All three kinds must fail in the same way.
    const auto edits = std::vector<Edit>{add("Beta", "http://127.0.0.1:9002/mcp"),
                                         update("alpha", "Alpha", "http://127.0.0.1:9003/mcp"), remove("alpha")};
    for (const auto& edit : edits) {
        ASSERT_FALSE(edit.has_value());
        EXPECT_TRUE(edit.error().is_chain());
        EXPECT_TRUE(edit.error().text().starts_with("saving custom connectors: ")) << edit.error().text();
    }
    const std::vector<CustomConnectorConfig> unchanged{{"alpha", "Alpha", "http://127.0.0.1:9001/mcp"}};
    // The list in memory and the registry still match the last good save, so an edit may take
    // effect only after its file has been written.
    EXPECT_EQ(host_->state->custom_connectors(), unchanged);
    EXPECT_EQ(host_->registry->get("beta"), nullptr);
    EXPECT_NE(host_->registry->get("alpha"), nullptr);
}
