/*
 * Drives the connector state through its public calls: setters change the values kept for a slug,
 * and snapshots and connector lists show rows that result from them. A hand-moved clock is used
 * where stamps or the 120-second expiry matter, and the other tests do without it. What a row
 * shows can differ from what was set, because installation, detection, failure text and the busy
 * count also have a say. Custom connectors are cleaned before they get rows. Pairing data, the
 * relay stop flag, the time format and use from several threads are covered as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "state.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::state;
using config::CustomConnectorConfig;
using nlohmann::json;

namespace {

// A clock the test moves by hand.
struct FakeClock {
    // Shared, so the function made by `config` and the test read and write the same counter, and
    // the function keeps it alive. The start of 1000 ms is where the stamps of 1000 and
    // "1970-01-01T00:00:01Z" below come from.
    std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(1'000);
    AppStateConfig config() const {
        return AppStateConfig{std::chrono::milliseconds(120'000), [ms = ms] { return ms->load(); }};
    }
    void set(std::uint64_t value) const { ms->store(value); }
    void advance(std::uint64_t by) const { ms->fetch_add(by); }
};

// The result points into the snapshot. With a temporary snapshot it is valid only until the end of
// the full expression, so tests that need the row longer copy it into a plain `auto`. An unknown
// slug throws, which fails the test instead of reading a wrong row.
const ConnectorInfo& row(const StateSnapshot& snapshot, std::string_view slug) {
    for (const auto& info : snapshot.connectors) {
        if (info.slug == slug) return info;
    }
    throw std::runtime_error("no row " + std::string(slug));
}

std::string repeated(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text.append(unit);
    return text;
}

// Passed to `connector_list`, which takes `canLaunch` from this answer and not from anything
// stored in the state.
bool launchable(std::string_view slug) { return slug == "blender" || slug == "kicad"; }

}  // namespace

TEST(AppState, fresh_snapshot_has_the_exact_json) {
    FakeClock clock;
    AppState state("https://api.example", clock.config());
    // Begins with the quote that closes the name, which is why the name literals below are left
    // open. Keys without a value, such as detail and url, must be absent and not null.
    const std::string row_tail = R"(","status":"disconnected","install":"not_needed","state":"app_closed","custom":false,"updated_at_ms":1000})";
    EXPECT_EQ(state.snapshot().to_json_text(),
              R"({"paired":false,"connection_status":{"tag":"Disconnected"},"connectors":[)"
              R"({"slug":"unreal","name":"Unreal Engine)" + row_tail + "," +
                  R"({"slug":"blender","name":"Blender)" + row_tail + "," +
                  R"({"slug":"sketchup","name":"SketchUp)" + row_tail + "," +
                  R"({"slug":"rhino","name":"Rhino)" + row_tail + "," +
                  R"({"slug":"kicad","name":"KiCad)" + row_tail +
                  R"(],"api_url":"https://api.example"})");
}

TEST(AppState, paired_snapshot_with_every_optional_key_keeps_the_declared_order) {
    FakeClock clock;
    AppState state("https://api.example", clock.config());
    state.set_credentials(config::Credentials{"dev-9", "tok", "wss://relay", "Studio", "https://api.example", {}});
    state.set_connection_status(ConnectionStatus::error("relay said \"no\""));
    // This has to come before the two setters for "mine", since a slug without a row is refused.
    // The URL comes back with a lower-case host and a closing slash.
    state.set_custom_connectors({{"mine", "My Server", "http://LOCALHOST:8000"}});
    state.set_connector_status("mine", ConnectorStatus::connected, "ok");
    state.set_connector_installed("mine", true);
    const std::string text = state.snapshot().to_json_text();
    // Only the text before the connector list is compared, which pins the order of the leading
    // keys without spelling out all the rows.
    EXPECT_EQ(text.substr(0, text.find("\"connectors\"")),
              R"({"paired":true,"device_name":"Studio","device_id":"dev-9",)"
              R"("connection_status":{"tag":"Error","message":"relay said \"no\""},)");
    // The bracket at the end of the expected text shows that the custom row is the last one, after
    // the built-in rows.
    EXPECT_NE(text.find(R"({"slug":"mine","name":"My Server","status":"connected","install":"not_needed","state":"ready",)"
                        R"("detail":"ok","custom":true,"installed":true,"url":"http://localhost:8000/","updated_at_ms":1000}])"),
              std::string::npos)
        << text;
    // Without a message the object holds just its tag.
    for (auto status : {ConnectionStatus::connecting(), ConnectionStatus::connected(), ConnectionStatus::disconnected()}) {
        EXPECT_EQ(status.to_json().size(), 1u);
    }
}

TEST(AppState, status_detail_is_cut_to_500_characters_and_restamped_every_time) {
    FakeClock clock;
    AppState state("u", clock.config());
    // These are 1000 bytes but only 500 characters, so the text must pass uncut. A limit counted
    // in bytes would fail here.
    const std::string exact = repeated("\xC3\xA9", 500);  // 500 two-byte characters
    EXPECT_TRUE(state.set_connector_status("blender", ConnectorStatus::error, exact));
    EXPECT_EQ(row(state.snapshot(), "blender").detail, exact);

    // The cut keeps the first 500 characters, 499 euro signs and the "a", and puts an ellipsis in
    // place of the "b". The stored text is therefore 501 characters long, one more than the limit.
    const std::string longer = repeated("\xE2\x82\xAC", 499) + "ab";  // 501 characters
    EXPECT_TRUE(state.set_connector_status("blender", ConnectorStatus::error, longer));
    EXPECT_EQ(row(state.snapshot(), "blender").detail, repeated("\xE2\x82\xAC", 499) + "a\xE2\x80\xA6");

    clock.advance(5);
    // The return value tells whether the content changed, not whether the stamp moved: the result
    // is false, yet the stamp goes from 1000 to 1005.
    EXPECT_FALSE(state.set_connector_status("blender", ConnectorStatus::error, longer));  // same after the cut
    EXPECT_EQ(row(state.snapshot(), "blender").updated_at_ms, 1005u);
    EXPECT_TRUE(state.set_connector_status("blender", ConnectorStatus::error, std::nullopt));
    EXPECT_TRUE(state.set_connector_status("blender", ConnectorStatus::error, ""));  // empty differs from none

    // None of these has a row: two are reserved names, one is unknown and one differs only in
    // case. Each setter must refuse them, and the row count afterwards shows that no row was
    // created on the way.
    for (const char* slug : {"files", "applications", "altium", "Blender"}) {
        EXPECT_FALSE(state.set_connector_status(slug, ConnectorStatus::connected, std::nullopt)) << slug;
        EXPECT_FALSE(state.set_connector_installed(slug, true)) << slug;
        EXPECT_FALSE(state.set_connector_installation(slug, InstallState::missing)) << slug;
        EXPECT_FALSE(state.set_connector_install_failure(slug, "x")) << slug;
    }
    EXPECT_EQ(state.snapshot().connectors.size(), 5u);
}

TEST(AppState, connected_status_expires_after_120_seconds_without_news) {
    FakeClock clock;
    AppState state("u", clock.config());
    state.set_connector_status("rhino", ConnectorStatus::connected, "fine");
    // The row was stamped at 1000, so its age is now 119,999 ms, one short of the limit. The next
    // millisecond makes it exactly 120,000, and that already counts as stale.
    clock.advance(119'999);
    EXPECT_FALSE(state.expire_stale_connector_status("rhino"));
    EXPECT_EQ(row(state.snapshot(), "rhino").status, ConnectorStatus::connected);
    clock.advance(1);
    EXPECT_TRUE(state.expire_stale_connector_status("rhino"));
    const auto expired = row(state.snapshot(), "rhino");
    EXPECT_EQ(expired.status, ConnectorStatus::error);
    EXPECT_EQ(expired.detail, "Status unavailable: the application has not responded recently.");
    // Expiry stamps the row anew with the current time, 1000 + 120,000.
    EXPECT_EQ(expired.updated_at_ms, 121'000u);
    EXPECT_FALSE(state.expire_stale_connector_status("rhino"));  // only connected ones expire

    // A stamp in the future (the clock went back) counts as fresh.
    state.set_connector_status("kicad", ConnectorStatus::connected, std::nullopt);
    // The stamp is 121,000 here, so a plain unsigned 10 - 121,000 would wrap round to a huge age
    // and expire the row at once.
    clock.set(10);
    EXPECT_FALSE(state.expire_stale_connector_status("kicad"));
    EXPECT_FALSE(state.expire_stale_connector_status("files"));
}

TEST(AppState, row_state_follows_the_first_matching_rule) {
    // The four values after the name go in through the setters, and the last three are what the
    // row must then show.
    struct Case {
        const char* name;
        ConnectorStatus status;
        InstallState installation;
        std::optional<bool> detected;
        std::optional<std::string> failure;
        ConnectorStatus shown_status;
        ConnectorState shown_state;
        std::optional<std::string> shown_detail;
    };
    const std::string not_installed = "Not installed. Open Zelvo Connector and click Install next to Blender.";
    // Connected wins over everything here, even a missing plug-in. Otherwise an absent application
    // is reported before a missing plug-in. A missing plug-in also turns an error into
    // disconnected and replaces the row's own detail with the failure text, or with the install
    // hint when there is none.
    const Case cases[] = {
        {"fresh", ConnectorStatus::disconnected, InstallState::not_needed, std::nullopt, std::nullopt,
         ConnectorStatus::disconnected, ConnectorState::app_closed, "own"},
        {"connected", ConnectorStatus::connected, InstallState::installed, true, std::nullopt,
         ConnectorStatus::connected, ConnectorState::ready, "own"},
        {"error", ConnectorStatus::error, InstallState::installed, true, std::nullopt, ConnectorStatus::error,
         ConnectorState::needs_attention, "own"},
        {"absent app", ConnectorStatus::disconnected, InstallState::installed, false, std::nullopt,
         ConnectorStatus::disconnected, ConnectorState::app_not_found, "own"},
        {"missing plug-in, failure text", ConnectorStatus::error, InstallState::missing, true, "copy failed",
         ConnectorStatus::disconnected, ConnectorState::needs_install, "copy failed"},
        {"missing plug-in, absent app", ConnectorStatus::error, InstallState::missing, false, "copy failed",
         ConnectorStatus::disconnected, ConnectorState::app_not_found, "copy failed"},
        {"missing plug-in, no failure", ConnectorStatus::disconnected, InstallState::missing, std::nullopt,
         std::nullopt, ConnectorStatus::disconnected, ConnectorState::needs_install, not_installed},
        {"missing plug-in but connected", ConnectorStatus::connected, InstallState::missing, true, "copy failed",
         ConnectorStatus::connected, ConnectorState::ready, "own"},
    };
    for (const auto& c : cases) {
        // A new clock and state for each case, so nothing set by one case can influence the next.
        FakeClock clock;
        AppState state("u", clock.config());
        state.set_connector_status("blender", c.status, "own");
        state.set_connector_installation("blender", c.installation);
        state.set_connector_installed("blender", c.detected);
        state.set_connector_install_failure("blender", c.failure);
        const auto info = row(state.snapshot(), "blender");
        EXPECT_EQ(info.status, c.shown_status) << c.name;
        EXPECT_EQ(info.state, c.shown_state) << c.name;
        EXPECT_EQ(info.detail, c.shown_detail) << c.name;
        // Installation and detection come back as they were set, even where the status and detail
        // shown were replaced.
        EXPECT_EQ(info.install, c.installation) << c.name;
        EXPECT_EQ(info.installed, c.detected) << c.name;
    }
}

TEST(AppState, setters_report_only_real_changes) {
    AppState state("u");
    EXPECT_TRUE(state.set_connector_installed("sketchup", true));
    EXPECT_FALSE(state.set_connector_installed("sketchup", true));
    // Going back to "not known" is a change too, because an empty optional differs from both true
    // and false.
    EXPECT_TRUE(state.set_connector_installed("sketchup", std::nullopt));
    EXPECT_TRUE(state.set_connector_installation("sketchup", InstallState::installed));
    EXPECT_FALSE(state.set_connector_installation("sketchup", InstallState::installed));
    EXPECT_TRUE(state.set_connector_install_failure("sketchup", "no"));
    EXPECT_FALSE(state.set_connector_install_failure("sketchup", "no"));
    EXPECT_TRUE(state.set_connector_install_failure("sketchup", std::nullopt));
}

TEST(AppState, busy_count_wins_over_status_and_its_counter_goes_at_zero) {
    AppState state("u");
    state.set_connector_status("kicad", ConnectorStatus::connected, std::nullopt);
    state.mark_busy("kicad", true);
    state.mark_busy("kicad", true);
    // Two starts and one end leave a count of 1, so the row is still busy. A simple flag would
    // have been cleared here.
    state.mark_busy("kicad", false);
    EXPECT_EQ(row(state.snapshot(), "kicad").state, ConnectorState::busy);
    EXPECT_EQ(row(state.snapshot(), "kicad").status, ConnectorStatus::connected);
    state.mark_busy("kicad", false);
    EXPECT_EQ(row(state.snapshot(), "kicad").state, ConnectorState::ready);
    // One end too many. If the count went to -1, the start that follows would only bring it back
    // to 0 and the row would not show busy.
    state.mark_busy("kicad", false);
    state.mark_busy("kicad", true);
    EXPECT_EQ(row(state.snapshot(), "kicad").state, ConnectorState::busy);  // never went below 0
    state.mark_busy("kicad", false);

    // Slugs the service names are counted too, and forgotten once idle.
    for (int i = 0; i < 100; ++i) {
        const std::string slug = "unknown-" + std::to_string(i);
        state.mark_busy(slug, true);
        state.mark_busy(slug, false);
    }
    state.mark_busy("applications", true);
    // This counts slugs with work in progress, not calls. The hundred idle slugs above have left
    // nothing behind, and "applications" is counted although it has no row.
    EXPECT_EQ(state.busy_slug_count(), 1u);
    state.mark_busy("applications", false);
    EXPECT_EQ(state.busy_slug_count(), 0u);
}

TEST(AppState, custom_connectors_are_cleaned_for_rows_and_runtimes_but_stored_whole) {
    FakeClock clock;
    AppState state("u", clock.config());
    // Each entry tries one rule: "rhino" clashes with a built-in, the second "tools" is a repeat
    // and "remote" is not on this machine. "Zeta" uses the IPv6 loopback address, and the URL of
    // "alpha" has spaces around it that must be trimmed.
    const std::vector<CustomConnectorConfig> list{
        {"rhino", "Not Rhino", "http://localhost:1/"},
        {"tools", "Tools", "http://127.0.0.1:9000/mcp"},
        {"tools", "Tools again", "http://localhost:9001/mcp"},
        {"remote", "Remote", "http://example.com/mcp"},
        {"Zeta", "Upper", "http://[::1]:7/"},
        {"alpha", "Alpha", "  http://localhost:7000  "},
    };
    state.set_custom_connectors(list);
    // The getter returns the list as given, with the rejected entries and untrimmed URLs still in
    // it. Only rows and runtimes use the cleaned list.
    EXPECT_EQ(state.custom_connectors(), list);
    const auto snapshot = state.snapshot();
    std::vector<std::string> slugs;
    for (const auto& info : snapshot.connectors) slugs.push_back(info.slug);
    // Built-in rows keep their catalogue order, and the custom ones follow sorted by slug. The
    // comparison goes by character code, so the upper-case "Zeta" comes before "alpha".
    EXPECT_EQ(slugs, (std::vector<std::string>{"unreal", "blender", "sketchup", "rhino", "kicad", "Zeta", "alpha", "tools"}));
    EXPECT_EQ(row(snapshot, "rhino").name, "Rhino");
    EXPECT_FALSE(row(snapshot, "rhino").custom);
    EXPECT_EQ(row(snapshot, "tools").name, "Tools");
    EXPECT_EQ(row(snapshot, "alpha").url, "http://localhost:7000/");
    EXPECT_TRUE(state.set_connector_status("tools", ConnectorStatus::connected, std::nullopt));
    EXPECT_FALSE(state.set_connector_status("remote", ConnectorStatus::connected, std::nullopt));

    // A new list keeps the runtimes of slugs that stay and drops the others.
    clock.advance(50);
    // "tools" stays and keeps its status and its stamp of 1000, while "new" starts at 1000 + 50.
    // "alpha" has lost its runtime, so its setter reports false, and five built-in rows plus two
    // make seven.
    state.set_custom_connectors({{"tools", "Tools", "http://127.0.0.1:9000/mcp"}, {"new", "New", "http://localhost/"}});
    const auto after = state.snapshot();
    EXPECT_EQ(row(after, "tools").status, ConnectorStatus::connected);
    EXPECT_EQ(row(after, "tools").updated_at_ms, 1000u);
    EXPECT_EQ(row(after, "new").updated_at_ms, 1050u);
    EXPECT_FALSE(state.set_connector_status("alpha", ConnectorStatus::connected, std::nullopt));
    EXPECT_EQ(after.connectors.size(), 7u);
}

TEST(AppState, at_most_39_custom_connectors_survive_cleaning) {
    std::vector<CustomConnectorConfig> list;
    for (int i = 0; i < 45; ++i) {
        // Numbering from 100 gives every slug three digits, so sorting by text and by number
        // agree.
        list.push_back({"c" + std::to_string(100 + i), "C", "http://localhost:" + std::to_string(8000 + i) + "/"});
    }
    const auto cleaned = sanitize_custom_connectors(list);
    // The first 39 entries stay, c100 to c138, and c139 is the first one without a row.
    ASSERT_EQ(cleaned.size(), 39u);
    EXPECT_EQ(cleaned.front().slug, "c100");
    EXPECT_EQ(cleaned.back().slug, "c138");

    AppState state("u");
    state.set_custom_connectors(list);
    // The limit applies to the cleaned list only, and the stored one still has all 45.
    EXPECT_EQ(state.custom_connectors().size(), 45u);
    EXPECT_EQ(state.snapshot().connectors.size(), 5u + 39u);
    EXPECT_EQ(state.connector_list(launchable).size(), 5u + 39u);
    EXPECT_FALSE(state.set_connector_status("c139", ConnectorStatus::connected, std::nullopt));

    // Dropped entries (reserved, not local, repeated) do not count towards the limit.
    std::vector<CustomConnectorConfig> with_rejects{{"files", "F", "http://localhost/"},
                                                    {"far", "F", "https://example.com/"}};
    with_rejects.insert(with_rejects.end(), list.begin(), list.end());
    // Index 3 lies behind the two rejects and the real "c100", so the repeat comes second and must
    // lose. That is why the name of the first kept entry is "C" and not "dup". If the three
    // dropped entries counted, the list would end at c135.
    with_rejects.insert(with_rejects.begin() + 3, {"c100", "dup", "http://localhost/"});
    const auto kept = sanitize_custom_connectors(with_rejects);
    ASSERT_EQ(kept.size(), 39u);
    EXPECT_EQ(kept[0].name, "C");
    EXPECT_EQ(kept[1].slug, "c101");
    EXPECT_EQ(kept.back().slug, "c138");
}

TEST(AppState, reserved_slugs_are_exactly_the_catalogue_and_three_more) {
    for (const auto& entry : BUILTIN_CONNECTORS) EXPECT_TRUE(is_builtin_connector_slug(entry.slug)) << entry.slug;
    // Reserved as well, although none of them has a row in a fresh snapshot.
    for (const char* slug : {"files", "fusion", "applications"}) EXPECT_TRUE(is_builtin_connector_slug(slug));
    // The match is exact: other case, a trailing space or only part of a name does not count.
    for (const char* slug : {"Blender", "blender ", "custom", "", "file"}) EXPECT_FALSE(is_builtin_connector_slug(slug));
}

TEST(AppState, reset_brings_every_runtime_back_to_fresh_values) {
    FakeClock clock;
    AppState state("u", clock.config());
    state.set_connector_status("blender", ConnectorStatus::error, "x");
    state.set_connector_installation("blender", InstallState::missing);
    state.set_connector_installed("blender", false);
    state.set_connector_install_failure("blender", "f");
    // Moving the clock shows that a reset gives the row a new stamp, 1007, and does not leave the
    // old one of 1000.
    clock.advance(7);
    state.reset_connector_statuses();
    const auto info = row(state.snapshot(), "blender");
    // Comparing the whole row catches any field that survives the reset. The values stand in the
    // order slug, name, status, install, state, detail, custom, installed, url and stamp.
    EXPECT_EQ(info, (ConnectorInfo{"blender", "Blender", ConnectorStatus::disconnected, InstallState::not_needed,
                                   ConnectorState::app_closed, std::nullopt, false, std::nullopt, std::nullopt, 1007}));
}

TEST(AppState, relay_stop_flag_wakes_receivers_taken_before_the_change) {
    AppState state("u");
    EXPECT_FALSE(state.relay_stop());
    // Must be taken before the flag is set, since a receiver counts the value present when it
    // subscribes as already seen. The one taken at the end reports no change although the flag is
    // on, so a late subscriber has to read `relay_stop` as well.
    auto receiver = state.subscribe_relay_stop();
    EXPECT_FALSE(receiver.has_changed());
    state.set_relay_stop(true);
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_TRUE(state.relay_stop());
    EXPECT_FALSE(state.subscribe_relay_stop().has_changed());
}

TEST(AppState, operations_from_many_threads_keep_the_counts_right) {
    AppState state("u");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread pairs every start with an end, so the count must finish at 0 in whatever
        // order they run, and one lost update would leave the row busy. All threads set the same
        // status with different details, which makes the final state predictable but not the final
        // detail.
        threads.emplace_back([&state] {
            for (int i = 0; i < 500; ++i) {
                state.mark_busy("blender", true);
                state.set_connector_status("blender", ConnectorStatus::connected, std::to_string(i));
                (void)state.snapshot();
                (void)state.connector_list(launchable);
                state.mark_busy("blender", false);
            }
        });
    }
    // Joining first ensures that all the work is finished before the counts are read, and a
    // joinable thread must not be destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(state.busy_slug_count(), 0u);
    EXPECT_EQ(row(state.snapshot(), "blender").state, ConnectorState::ready);
}

TEST(ConnectorList, fresh_state_gives_five_sorted_entries) {
    FakeClock clock;
    clock.set(1'700'000'000'000);
    AppState state("u", clock.config());
    const auto list = state.connector_list(launchable);
    std::string text;
    // The JSON library's default object type sorts its keys, so the dumped text is stable and can
    // be compared exactly.
    for (const auto& entry : list) text += entry.dump() + "\n";
    EXPECT_EQ(text,
              R"({"canLaunch":true,"name":"Blender","slug":"blender","status":"disconnected","updatedAt":"2023-11-14T22:13:20Z"})" "\n"
              R"({"canLaunch":true,"name":"KiCad","slug":"kicad","status":"disconnected","updatedAt":"2023-11-14T22:13:20Z"})" "\n"
              R"({"canLaunch":false,"name":"Rhino","slug":"rhino","status":"disconnected","updatedAt":"2023-11-14T22:13:20Z"})" "\n"
              R"({"canLaunch":false,"name":"SketchUp","slug":"sketchup","status":"disconnected","updatedAt":"2023-11-14T22:13:20Z"})" "\n"
              R"({"canLaunch":false,"name":"Unreal Engine","slug":"unreal","status":"disconnected","updatedAt":"2023-11-14T22:13:20Z"})" "\n");
}

TEST(ConnectorList, reports_effective_status_custom_names_and_no_busy_marker) {
    FakeClock clock;
    AppState state("u", clock.config());
    // The second "kay" is dropped as a repeat, so the list has six entries and the name is that of
    // the first.
    state.set_custom_connectors({{"kay", "Kay's server", "http://localhost:1/"}, {"kay", "Second", "http://localhost:2/"}});
    state.set_connector_status("sketchup", ConnectorStatus::error, "broken");
    state.set_connector_installation("sketchup", InstallState::missing);
    state.set_connector_installed("sketchup", true);
    state.set_connector_status("kicad", ConnectorStatus::connected, "ok");
    // The busy mark shows up in the snapshot's row state, but this list has no such field, so
    // "kicad" must still read as connected with its detail.
    state.mark_busy("kicad", true);
    const auto list = state.connector_list([](std::string_view slug) { return slug == "kay"; });
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[1], json::parse(R"({"canLaunch":true,"name":"Kay's server","slug":"kay","status":"disconnected","updatedAt":"1970-01-01T00:00:01Z"})"));
    EXPECT_EQ(list[2], json::parse(R"({"canLaunch":false,"detail":"ok","name":"KiCad","slug":"kicad","status":"connected","updatedAt":"1970-01-01T00:00:01Z"})"));
    // The "broken" error is hidden because the plug-in is missing: the entry reads disconnected
    // and carries the install hint. Index 4 follows from the order blender, kay, kicad, rhino,
    // sketchup, unreal.
    EXPECT_EQ(list[4], json::parse(R"({"canLaunch":false,"detail":"Not installed. Open Zelvo Connector and click Install next to SketchUp.","installed":true,"name":"SketchUp","slug":"sketchup","status":"disconnected","updatedAt":"1970-01-01T00:00:01Z"})"));
    // A recorded failure takes the place of the general hint.
    state.set_connector_install_failure("sketchup", "disk full");
    EXPECT_EQ(state.connector_list(launchable)[4]["detail"], "disk full");
}

TEST(ConnectorList, updated_at_is_rfc3339_with_a_trimmed_fraction) {
    // Only trailing zeros of the fraction go: 500 ms gives .5, but 10 ms gives .01 because its
    // leading zero matters. The last millisecond of the year 9999 still has a four-digit year, and
    // anything later falls back to the epoch.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {500, "1970-01-01T00:00:00.5Z"},
        {250, "1970-01-01T00:00:00.25Z"},
        {123, "1970-01-01T00:00:00.123Z"},
        {1'000, "1970-01-01T00:00:01Z"},
        {1'709'164'800'010, "2024-02-29T00:00:00.01Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "1970-01-01T00:00:00Z"},
        {UINT64_MAX, "1970-01-01T00:00:00Z"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(rfc3339_utc(ms), text) << ms;

    FakeClock clock;
    clock.set(1'500);
    AppState state("u", clock.config());
    // Rows are stamped when the state is created, so the clock has to be set before that. The 1500
    // ms show that the list uses the trimmed format too.
    EXPECT_EQ(state.connector_list(launchable)[0]["updatedAt"], "1970-01-01T00:00:01.5Z");
}
