// The desktop program's pieces that need no display: pairing links, the tray
// menu model, the window's commands (their arguments and their answers on an
// engine with a fake service), and the page packed into the program.
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app_context.hpp"
#include "assets.hpp"
#include "bridge.hpp"
#include "deep_link.hpp"
#include "desktop_entry.hpp"
#include "logging.hpp"
#include "runtime/block_on.hpp"
#include "support/fake_service_api.hpp"
#include "support/temp_dir.hpp"
#include "tray.hpp"
#include "util/log.hpp"

using namespace drevon_connector_lib;
namespace core = drevon_connector_core;
using core::state::ConnectionStatus;
using core::testing::FakeServiceApi;
using core::testing::TempDir;
using nlohmann::json;

namespace {

// --- pairing links ---

TEST(ExtractPairCode, ReadsTheCodeOfPairingLinksOnly) {
    // An empty `code` means the link yields no pairing code at all, which is a different result
    // from a code that is an empty text.
    struct Case {
        std::string link;
        std::optional<std::string> code;
    };
    // The rows fix the matching rules. The scheme ignores case but the host does not, so `PAIR` is
    // refused. Surrounding whitespace is trimmed, including the Unicode spaces U+2003 and U+00A0.
    // The first `code` key decides even when it is empty, so `code=&code=ABCD1234` gives nothing.
    // Keys and values are percent-decoded and `+` becomes a space: `AB%43D+12` reads as `ABCD 12`.
    // A numeric port is tolerated, while `:abc` spoils the whole link.
    const std::vector<Case> cases{
        {"zelvo-drevon://pair?code=ABCD1234", "ABCD1234"},
        {"ZELVO-DREVON://pair?code=ABCD1234", "ABCD1234"},
        {"zelvo-drevon://PAIR?code=ABCD1234", std::nullopt},
        {"zelvo-drevon://pair/some/path?code=ABCD1234", "ABCD1234"},
        {"  \t zelvo-drevon://pair?code=ABCD1234 \n", "ABCD1234"},
        {"\xe2\x80\x83zelvo-drevon://pair?code=ABCD1234\xc2\xa0", "ABCD1234"},
        {"zelvo-drevon://pair?code=&code=ABCD1234", std::nullopt},
        {"zelvo-drevon://pair?code", std::nullopt},
        {"zelvo-drevon://pair?code=AB%43D+12", "ABCD 12"},
        {"zelvo-drevon://pair?from=mail&x&code=ABCD1234&code=OTHER", "ABCD1234"},
        {"zelvo-drevon://pair?%63ode=ABCD1234", "ABCD1234"},
        {"zelvo-drevon://pair?code=ABCD1234#code=LATER", "ABCD1234"},
        {"zelvo-drevon://pair:443?code=ABCD1234", "ABCD1234"},
        {"zelvo-drevon://pair:abc?code=ABCD1234", std::nullopt},
        {"zelvo-drevon:pair?code=ABCD1234", std::nullopt},
        {"zelvo-drevon://other?code=ABCD1234", std::nullopt},
        {"zelvo-drevon://pair", std::nullopt},
        {"zelvo-drevon://pair?token=ABCD1234", std::nullopt},
        {"https://pair?code=ABCD1234", std::nullopt},
        {"zelvo-drevonx://pair?code=ABCD1234", std::nullopt},
        {"not a link", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deep_link::extract_pair_code(c.link), c.code) << c.link;
    }
}

// The slot holds one code. A second store replaces the first, and take empties it, so two takes in
// a row cannot deliver the same code twice.
TEST(PendingPairCode, TakesTheLatestCodeOnce) {
    deep_link::PendingPairCode pending;
    EXPECT_EQ(pending.take(), std::nullopt);
    pending.store("FIRST111");
    pending.store("SECOND22");
    EXPECT_EQ(pending.take(), "SECOND22");
    EXPECT_EQ(pending.take(), std::nullopt);
}

// The shell's link handling with recorders for the window and its events.
struct LinkRecorder {
    // Read through a lambda at the moment a link is handled, so a test may change it after
    // building the recorder.
    bool paired = false;
    deep_link::PendingPairCode pending;
    int shown = 0;
    // Pairs of event name and payload, in the order they were emitted.
    std::vector<std::pair<std::string, std::string>> events;

    // The returned services capture `this` and the address of `pending`, so the recorder must stay
    // where it is and outlive the call that uses them.
    deep_link::LinkServices services() {
        return {[this] { return paired; }, &pending, [this] { ++shown; },
                [this](const std::string& name, const std::string& payload) { events.emplace_back(name, payload); }};
    }
};

std::string links_payload(const std::vector<std::string>& links) {
    // The default handler of `dump` throws on text that is not UTF-8, while `replace` substitutes
    // such bytes. The links passed in here are plain ASCII with percent escapes, so they go
    // through unchanged and bad bytes only appear once the handler decodes the escapes.
    return json(links).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Each link must end in one of two complete outcomes: the code is emitted, stored and the window
// shown, or none of these happens and one warning is logged. A half-way result, such as a shown
// window without a code, fails the test.
TEST(PairLinkHandling, HostileCodesNeverCrashNorReachTheLogAndTheWindowGetsValidTextOrNothing) {
    struct Case {
        const char* name;
        std::string link;
        std::optional<std::string> delivered;  // the code the window gets; none: dropped with a warning
    };
    // The long run of one letter checks that length alone does not get a code dropped, and gives
    // the log check below a fragment, `QQQQ`, to search for.
    const std::string long_code(100'000, 'Q');
    // Validity is judged after percent-decoding. `C0 AF` is an overlong form of a slash and `ED A0
    // 80` encodes a surrogate half, and UTF-8 forbids both. NUL and other control characters are
    // valid UTF-8 and are delivered. The expected NUL is built with a length because a plain
    // literal would end at it and compare as empty.
    const std::vector<Case> cases{
        {"plain", "zelvo-drevon://pair?code=ABCD1234", "ABCD1234"},
        {"lone byte FF", "zelvo-drevon://pair?code=%FF", std::nullopt},
        {"broken sequence C3 28", "zelvo-drevon://pair?code=%C3%28", std::nullopt},
        {"overlong slash", "zelvo-drevon://pair?code=AB%C0%AFCD", std::nullopt},
        {"surrogate half", "zelvo-drevon://pair?code=%ED%A0%80", std::nullopt},
        {"NUL", "zelvo-drevon://pair?code=%00", std::string(1, '\0')},
        {"control characters", "zelvo-drevon://pair?code=A%01%1B%7F%0AB", "A\x01\x1b\x7f\nB"},
        {"quotes and script", "zelvo-drevon://pair?code=%22%3C%2Fscript%3E%5C", "\"</script>\\"},
        {"long code", "zelvo-drevon://pair?code=" + long_code, long_code},
    };
    for (const auto& c : cases) {
        // A new sink and recorder for each case keep the counts separate. The sink has to exist
        // before the links are handled, or the messages would be missed.
        core::log::CaptureSink logs;
        LinkRecorder recorder;
        deep_link::handle_new_urls(recorder.services(), links_payload({c.link}));
        if (c.delivered) {
            // Fatal on purpose, since the following lines index `events[0]`.
            ASSERT_EQ(recorder.events.size(), 1u) << c.name;
            EXPECT_EQ(recorder.events[0].first, "deep-link-pair");
            // The payload is one valid JSON string that reads back as the code.
            const auto payload = json::parse(recorder.events[0].second, nullptr, false);
            // Parsing was asked not to throw, so broken JSON gives a discarded value. That value
            // is not a string and fails here with the case's name instead of ending the test with
            // an exception.
            ASSERT_TRUE(payload.is_string()) << c.name;
            EXPECT_EQ(payload.get<std::string>(), *c.delivered) << c.name;
            // The code is kept in the slot as well as sent as an event, so a page that was not
            // listening yet can still fetch it.
            EXPECT_EQ(recorder.pending.take(), *c.delivered) << c.name;
            EXPECT_EQ(recorder.shown, 1) << c.name;
            EXPECT_EQ(logs.messages(LOG_TARGET), std::vector<std::string>{"[deep-link] received pairing code"});
        } else {
            // A refused code must leave no trace in the slot either, or the page would pick it up
            // later through `take`.
            EXPECT_TRUE(recorder.events.empty()) << c.name;
            EXPECT_EQ(recorder.pending.take(), std::nullopt) << c.name;
            EXPECT_EQ(recorder.shown, 0) << c.name;
            EXPECT_EQ(logs.messages(LOG_TARGET),
                      std::vector<std::string>{"[deep-link] ignoring a pairing code that is not valid UTF-8 text"});
        }
        // Looks through the records of every log target, not just the program's own, for pieces of
        // the link or the code.
        for (const auto& record : logs.records()) {
            EXPECT_EQ(record.message.find("code="), std::string::npos) << c.name;
            EXPECT_EQ(record.message.find("ABCD"), std::string::npos) << c.name;
            EXPECT_EQ(record.message.find("QQQQ"), std::string::npos) << c.name;
        }
    }
}

TEST(PairLinkHandling, ManyLinksInOneEventAreHandledInOrderAndPairedDropsThemAll) {
    std::vector<std::string> links;
    // The bad links are those with i = 0, 3, ..., 1998, which makes 667 of 2000 and leaves 1333.
    // The first good one is therefore C1, and the last is C1999 because 1999 leaves remainder 1
    // when divided by 3.
    for (int i = 0; i < 2000; ++i) links.push_back("zelvo-drevon://pair?code=C" + std::to_string(i) + (i % 3 == 0 ? "%FF" : ""));
    LinkRecorder recorder;
    deep_link::handle_new_urls(recorder.services(), links_payload(links));
    EXPECT_EQ(recorder.events.size(), 1333u);  // every third one is not UTF-8
    EXPECT_EQ(recorder.events.front().second, "\"C1\"");
    EXPECT_EQ(recorder.events.back().second, "\"C1999\"");
    // Each good link produced its own event, but the slot keeps just the last code.
    EXPECT_EQ(recorder.pending.take(), "C1999");

    core::log::CaptureSink logs;
    LinkRecorder paired;
    paired.paired = true;
    // A code stored beforehand shows that links dropped while paired neither replace nor clear
    // what is already waiting.
    paired.pending.store("EARLIER1");
    deep_link::handle_new_urls(paired.services(), links_payload({"zelvo-drevon://pair?code=ABCD1234", "zelvo-drevon://pair?code=%FF"}));
    EXPECT_TRUE(paired.events.empty());
    EXPECT_EQ(paired.shown, 0);
    EXPECT_EQ(paired.pending.take(), "EARLIER1");
    // Both links log the same message, including the one with `%FF`. The paired check therefore
    // comes before the UTF-8 check and wins over it.
    EXPECT_EQ(logs.messages(LOG_TARGET), (std::vector<std::string>(2, "[deep-link] ignoring pairing code \u2014 already paired")));
}

TEST(PairLinkHandling, PayloadsThatAreNotArraysOfTextsAreIgnoredWhole) {
    // One wrong element spoils the entire array: the list with a good link followed by 7 delivers
    // nothing, not even the good link. The payload with a raw FF byte is not valid JSON text,
    // unlike the percent-escaped `%FF` used above, which is refused later and with a warning.
    for (const std::string& payload : {std::string("not json"), std::string("{\"url\": \"zelvo-drevon://pair?code=A\"}"),
                                      std::string("[\"zelvo-drevon://pair?code=A\", 7]"), std::string("\"zelvo-drevon://pair?code=A\""),
                                      std::string("[\"zelvo-drevon://pair?code=\xff\"]"), std::string()}) {
        LinkRecorder recorder;
        deep_link::handle_new_urls(recorder.services(), payload);
        EXPECT_TRUE(recorder.events.empty()) << payload;
        EXPECT_EQ(recorder.pending.take(), std::nullopt) << payload;
    }
}

// --- log file ---

TEST(LogFile, FolderAndFileAreTheUsersOnlyWhateverTheUmask) {
    TempDir home;
    // `info` starts zeroed, so if `stat` fails the result is 0, which matches none of the expected
    // modes. A missing file thus fails the comparison instead of passing by chance.
    const auto mode = [](const std::filesystem::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        // The mask keeps the permission bits together with setuid, setgid and sticky, and drops
        // the file type bits that `st_mode` also carries.
        return info.st_mode & 07777;
    };
    // With a umask of 0 the system removes no permission bits, so 0700 and 0600 can only come from
    // the logging code itself. The umask belongs to the whole process, which is why the old value
    // is kept and put back at the end.
    const mode_t old_umask = ::umask(0);
    // A folder and file left open to everyone by an earlier version are closed again.
    const auto dir = home / "state" / "logs";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    const auto file = dir / (std::string(PRODUCT_NAME) + ".log");
    std::ofstream(file) << "old line\n";
    ::chmod(file.c_str(), 0666);
    // The second argument is kept small so that the loop below exceeds it: twenty lines of at
    // least 28 characters each come to more than 400.
    ASSERT_TRUE(logging::configure(dir, 400));
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(file), 0600u);
    // A rotation, and a file removed under the running program, come back 0600 too.
    for (int i = 0; i < 20; ++i) core::log::info(LOG_TARGET, "line {} of a log that rotates", i);
    // Removing the open file leaves the logger with a descriptor that no longer has a name in the
    // folder. The lines that follow have to make it create the file anew, again with mode 0600.
    std::filesystem::remove(file);
    for (int i = 0; i < 20; ++i) core::log::info(LOG_TARGET, "line {} after the file went away", i);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(mode(file), 0600u);

    // A fresh folder under a permissive umask.
    const auto fresh = home / "fresh" / "logs";
    // Neither `fresh` nor `logs` exists yet, so this covers creation, where the first half covered
    // tightening of what was already there. It also shows that logging can be configured a second
    // time in the same process.
    ASSERT_TRUE(logging::configure(fresh));
    EXPECT_EQ(mode(fresh), 0700u);
    EXPECT_EQ(mode(fresh / (std::string(PRODUCT_NAME) + ".log")), 0600u);
    ::umask(old_umask);
}

// --- tray menu ---

TEST(TrayMenu, ShowsConnectionPairingAndUpdateState) {
    const std::string ellipsis = "\u2026";
    // The inputs come first (`paired`, `status`, `update`), then what the menu must show for them.
    struct Case {
        bool paired;
        ConnectionStatus status;
        std::string update;
        std::string status_line;
        std::string pair_id;
        std::string update_label;
        bool update_enabled;
    };
    // The three inputs act independently. Pairing alone selects `pair` or `unpair`, even in the
    // row that is unpaired but connected. An error shows as plain `Error`, without its detail
    // text. Only `checking`, `downloading` and `installing` disable the update item; the other
    // states, including an empty one, leave it usable.
    const std::vector<Case> cases{
        {false, ConnectionStatus::disconnected(), "idle", "Zelvo Connector \u2014 Disconnected", "pair",
         "Check for updates\u2026", true},
        {true, ConnectionStatus::connecting(), "checking", "Zelvo Connector \u2014 Connecting\u2026", "unpair",
         "Update in progress\u2026", false},
        {true, ConnectionStatus::connected(), "downloading", "Zelvo Connector \u2014 Connected", "unpair",
         "Update in progress\u2026", false},
        {true, ConnectionStatus::error("relay refused: 500"), "installing", "Zelvo Connector \u2014 Error", "unpair",
         "Update in progress\u2026", false},
        {false, ConnectionStatus::connected(), "available", "Zelvo Connector \u2014 Connected", "pair",
         "Check for updates\u2026", true},
        {false, ConnectionStatus::disconnected(), "error", "Zelvo Connector \u2014 Disconnected", "pair",
         "Check for updates\u2026", true},
        {true, ConnectionStatus::disconnected(), "current", "Zelvo Connector \u2014 Disconnected", "unpair",
         "Check for updates\u2026", true},
        {false, ConnectionStatus::disconnected(), "", "Zelvo Connector \u2014 Disconnected", "pair",
         "Check for updates\u2026", true},
    };
    for (const auto& c : cases) {
        const auto menu = tray::build_menu(c.paired, c.status, c.update);
        SCOPED_TRACE(c.status_line + " / " + c.update);
        // Stops before the indexing below if the length is off. The separator counts as an entry,
        // so the six are five items plus the line at index 4.
        ASSERT_EQ(menu.size(), 6u);
        EXPECT_EQ(menu[0].id, "status");
        EXPECT_EQ(menu[0].label, c.status_line);
        EXPECT_FALSE(menu[0].enabled);
        EXPECT_EQ(menu[1].id, "open");
        EXPECT_EQ(menu[1].label, "Open Zelvo Connector");
        EXPECT_TRUE(menu[1].enabled);
        EXPECT_EQ(menu[2].id, c.pair_id);
        EXPECT_EQ(menu[2].label, c.paired ? "Unpair this device" + ellipsis : "Pair this device" + ellipsis);
        EXPECT_TRUE(menu[2].enabled);
        EXPECT_EQ(menu[3].id, "check-update");
        EXPECT_EQ(menu[3].label, c.update_label);
        EXPECT_EQ(menu[3].enabled, c.update_enabled);
        EXPECT_TRUE(menu[4].separator);
        EXPECT_EQ(menu[5].id, "quit");
        EXPECT_EQ(menu[5].label, "Quit");
        EXPECT_TRUE(menu[5].enabled);
    }
}

// `pair` and `unpair` do not act from the tray; they just bring up the window, where the user
// continues. `status` is a disabled label and leads to no action.
TEST(TrayMenu, ItemsLeadToTheirActions) {
    EXPECT_EQ(tray::action_for("open"), tray::MenuAction::show_window);
    EXPECT_EQ(tray::action_for("pair"), tray::MenuAction::show_window);
    EXPECT_EQ(tray::action_for("unpair"), tray::MenuAction::show_window);
    EXPECT_EQ(tray::action_for("check-update"), tray::MenuAction::check_for_updates);
    EXPECT_EQ(tray::action_for("quit"), tray::MenuAction::quit);
    EXPECT_EQ(tray::action_for("status"), tray::MenuAction::none);
}

// --- the window's commands: arguments ---

TEST(BridgeArguments, EveryCommandChecksItsKeys) {
    struct Case {
        std::string command;
        json args;
        std::optional<std::string> error_fragment;  // none: decodes
    };
    // Decoding checks just the command name, the presence of keys and their JSON types. Values are
    // judged later, when the command runs: the action `x` is not what gets its row refused, the
    // non-text `version` is. Numbers are not converted to text, so a code sent as 12345678 is an
    // error. Command names are case-sensitive.
    const std::vector<Case> cases{
        // Commands without arguments decode from anything, extra keys ignored.
        {"get_state", json::object(), std::nullopt},
        {"get_api_url", json{{"unused", 1}}, std::nullopt},
        {"take_pending_pair_code", nullptr, std::nullopt},
        {"get_update_state", json::object(), std::nullopt},
        {"unpair", json::object(), std::nullopt},
        {"refresh_connectors", json::object(), std::nullopt},
        {"launch_nx", json::object(), std::nullopt},
        {"install_rhino_plugin", json::object(), std::nullopt},
        {"install_fusion_plugin", json::object(), std::nullopt},
        {"get_fusion_setup", json::object(), std::nullopt},
        {"get_rhino_setup", json::object(), std::nullopt},
        {"install_connector_update", json::object(), std::nullopt},
        {"check_connector_update", json::object(), std::nullopt},
        // Required text keys: missing, wrong type, null.
        {"pair", json{{"code", "ABCD1234"}}, std::nullopt},
        {"pair", json::object(), "invalid args `code` for command `pair`: missing required key"},
        {"pair", json{{"code", 12345678}}, "invalid args `code` for command `pair`: expected a string, got number"},
        {"pair", json{{"code", nullptr}}, "`code` for command `pair`: expected a string, got null"},
        {"add_custom_connector", json{{"name", "Local"}, {"url", "http://127.0.0.1:8000/mcp"}}, std::nullopt},
        {"add_custom_connector", json{{"url", "http://127.0.0.1:8000/mcp"}}, "`name` for command `add_custom_connector`: missing"},
        {"add_custom_connector", json{{"name", "Local"}, {"url", true}}, "`url` for command `add_custom_connector`: expected a string"},
        {"remove_custom_connector", json{{"slug", "local"}}, std::nullopt},
        {"remove_custom_connector", json{{"slug", json::array()}}, "`slug` for command `remove_custom_connector`: expected a string"},
        {"update_custom_connector", json{{"slug", "local"}, {"name", "Local"}, {"url", "http://localhost/mcp"}}, std::nullopt},
        {"update_custom_connector", json{{"slug", "local"}, {"url", "http://localhost/mcp"}}, "`name` for command `update_custom_connector`: missing"},
        {"update_custom_connector", json{{"name", "Local"}, {"url", "x"}}, "`slug` for command `update_custom_connector`: missing"},
        {"install_connector", json{{"slug", "blender"}}, std::nullopt},
        {"install_connector", json::object(), "`slug` for command `install_connector`: missing"},
        {"test_connector", json{{"slug", json::object()}}, "`slug` for command `test_connector`: expected a string"},
        // Optional keys: missing and null are absent, another type is refused.
        {"cae_settings", json{{"application", "ansys-fluent"}, {"action", "diagnose"}}, std::nullopt},
        {"cae_settings", json{{"application", "ansys-fluent"}, {"action", "select_version"}, {"executable", nullptr}, {"version", nullptr}}, std::nullopt},
        {"cae_settings", json{{"application", "ansys-fluent"}, {"action", "select_version"}, {"executable", 3}}, "`executable` for command `cae_settings`: expected a string"},
        {"cae_settings", json{{"application", "ansys-fluent"}, {"action", "x"}, {"version", false}}, "`version` for command `cae_settings`: expected a string"},
        {"cae_settings", json{{"action", "diagnose"}}, "`application` for command `cae_settings`: missing"},
        {"cae_settings", json{{"application", "ansys-fluent"}}, "`action` for command `cae_settings`: missing"},
        // Names outside the table.
        {"emit", json::object(), "Unknown command `emit`."},
        {"read_file", json{{"path", "/etc/passwd"}}, "Unknown command `read_file`."},
        {"GET_STATE", json::object(), "Unknown command `GET_STATE`."},
    };
    for (const auto& c : cases) {
        const auto decoded = bridge::decode(c.command, c.args);
        if (!c.error_fragment) {
            EXPECT_TRUE(decoded.has_value()) << c.command << ": " << (decoded ? "" : decoded.error());
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.command << " " << c.args.dump();
            // Compares a fragment, so a row may leave out the beginning or end of the message. A
            // row that spells out more of it also pins the key, the command and the type that was
            // found.
            EXPECT_NE(decoded.error().find(*c.error_fragment), std::string::npos) << decoded.error();
        }
    }
}

TEST(BridgeArguments, OptionalKeysArriveAsGiven) {
    auto decoded = bridge::decode("cae_settings", json{{"application", "ansys-fluent"}, {"action", "select_version"},
                                                      {"executable", "/opt/fluent"}, {"version", nullptr}});
    ASSERT_TRUE(decoded);
    // `std::get` throws if the command decoded to another alternative, so this line also checks
    // that the name maps to the right type.
    const auto& cae = std::get<bridge::command::CaeSettings>(*decoded);
    EXPECT_EQ(cae.executable, "/opt/fluent");
    EXPECT_EQ(cae.version, std::nullopt);
}

// --- the window's commands: answers on an engine ---

// The updater's view of the shell: no window, no release host.
class NoUpdateHost final : public updates::UpdateShell {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void rebuild_tray() override {}
    void show_main_window() override {}
    // Declines each time. `co_return` is what makes this a coroutine, as the `Task` return type
    // needs.
    core::runtime::Task<bool> ask_to_install(const std::string&, const std::string&) override { co_return false; }
    void request_restart(const std::filesystem::path&) override {}
    // Failing here is how the tests get an update check that cannot succeed without touching the
    // network.
    std::expected<updates::Updater, std::string> make_updater() override {
        return std::unexpected(std::string("no release host in this test"));
    }
};

// Members are destroyed in reverse order, so `services_` stays last: the host and the update store
// go before the io_context, the temporary folder, the fake service and the update host they were
// built with.
class BridgeCommands : public ::testing::Test {
protected:
    BridgeCommands() {
        // The setup reads look under HOME; keep them inside the test's folder.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        // HOME is changed before the host is created, so nothing the host does can see the real
        // home folder.
        setenv("HOME", (dir_ / "home").c_str(), 1);
        core::HostConfig config{api_.base_url(), "0.1.2289", dir_ / "data", dir_ / "data", dir_ / "resources", "connector"};
        core::HostTuning tuning;
        // With no built-in connectors and an empty discovery, results do not depend on what is
        // installed on the machine running the tests. It is also why slugs are unknown and no
        // release can be selected in the rejection cases.
        tuning.builtins = [] { return std::vector<core::connectors::ConnectorPtr>{}; };
        tuning.discover = []() -> core::runtime::Task<core::connectors::installations::InstalledApplications> {
            co_return core::connectors::installations::InstalledApplications{};
        };
        services_.host = core::ConnectorHost::create(config, io_.get_executor(), tuning);
        services_.pending = std::make_shared<deep_link::PendingPairCode>();
        services_.updates = std::make_shared<updates::UpdateStore>(update_host_, "0.1.2289");
        // Only the path is set; the folder is not created here. Commands that need packaged files
        // therefore find a configured place with nothing in it, which differs from having no
        // resource folder at all.
        services_.resource_dir = dir_ / "resources";
    }
    ~BridgeCommands() override {
        // The host is shut down while the io_context and the other members still exist, and before
        // HOME points back to the real folder.
        services_.host->shutdown();
        if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
        else unsetenv("HOME");
    }

    // Takes the same route as a call from the page: decode, then either run at once or as a task.
    // Argument errors and command failures both come back as the error of the reply, so tests
    // treat them alike.
    bridge::Reply call(const std::string& command, json args = json::object()) {
        auto decoded = bridge::decode(command, args);
        if (!decoded) return std::unexpected(decoded.error());
        if (bridge::is_inline(*decoded)) return bridge::run_inline(services_, *decoded);
        // `block_on` drives `io_` until the task is finished. A command that waits for something
        // that never happens would hang the test rather than fail it.
        return core::runtime::block_on(io_, bridge::run_task(services_, *decoded));
    }

    NoUpdateHost update_host_;
    FakeServiceApi api_;
    TempDir dir_;
    std::optional<std::string> saved_home_;
    boost::asio::io_context io_;
    bridge::Services services_;
};

TEST_F(BridgeCommands, PendingCodeIsTakenOnce) {
    services_.pending->store("ABCD1234");
    // Replies are JSON texts, so the code comes back with its quotes and an empty slot as `null`.
    EXPECT_EQ(call("take_pending_pair_code"), "\"ABCD1234\"");
    EXPECT_EQ(call("take_pending_pair_code"), "null");
}

TEST_F(BridgeCommands, PairWithoutACodeSendsNoClaim) {
    EXPECT_FALSE(call("pair", json::object()));
    EXPECT_FALSE(call("pair", json{{"code", 42}}));
    // Both calls failed while decoding, so nothing may have reached the fake service. The count of
    // 1 after the valid call then belongs to that call alone.
    EXPECT_TRUE(api_.requests().empty());
    auto paired = call("pair", json{{"code", "ABCD1234"}});
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_TRUE(json::parse(*paired)["paired"].get<bool>());
    EXPECT_EQ(api_.requests().size(), 1u);
}

TEST_F(BridgeCommands, RejectionsAreTheUserFacingTexts) {
    struct Case {
        std::string command;
        json args;
        std::string rejection;
    };
    // The rows also show which check speaks first. An unknown application is reported although
    // `diagnose` is a valid action, and a known application with the action `repair` is refused
    // for the action. Selecting `/x` fails because discovery found no installation to match it. A
    // name made of a blank passes decoding and is refused here.
    const std::vector<Case> cases{
        {"launch_nx", json::object(), "NX requires Windows."},
        {"cae_settings", json{{"application", "blender"}, {"action", "diagnose"}}, "Unknown CAE application."},
        {"cae_settings", json{{"application", "ansys-fluent"}, {"action", "repair"}}, "Unknown CAE setup action."},
        {"cae_settings", json{{"application", "ansys-fluent"}, {"action", "select_version"}, {"executable", "/x"}},
         "Choose an installed release."},
        {"cae_settings", json{{"application", "ansys-fluent"}, {"action", "diagnose"}},
         "This integration is available on Windows."},
        {"remove_custom_connector", json{{"slug", "missing"}}, "Unknown connector."},
        {"install_connector", json{{"slug", "missing"}}, "Unknown connector."},
        {"add_custom_connector", json{{"name", " "}, {"url", "http://127.0.0.1:8000/mcp"}}, "Enter a name for the connector."},
        // A resource folder without the add-in's payload.
        {"install_fusion_plugin", json::object(), "This build of Zelvo doesn't include the Fusion plug-in."},
    };
    core::log::CaptureSink logs;
    for (const auto& c : cases) {
        const auto reply = call(c.command, c.args);
        // The streamed text is evaluated only when the assertion fails, that is, when the reply
        // has a value, so `*reply` is valid there.
        ASSERT_FALSE(reply.has_value()) << c.command << " resolved with " << *reply;
        EXPECT_EQ(reply.error(), c.rejection) << c.command << " " << c.args.dump();
    }
    // Each CAE failure is logged as a warning before the rejection.
    const auto messages = logs.messages(LOG_TARGET);
    // Four of the nine rows are `cae_settings` calls, and the failures of the other commands must
    // not carry this prefix.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("[cae] setup command failed: "); }),
              4);
}

TEST_F(BridgeCommands, WithoutAResourceFolderTheBuildSaysWhatItLacks) {
    // Clears the optional, which stands for a build without resources. The Fusion text differs
    // from the one given when the folder is set but holds no payload, so the two situations can be
    // told apart.
    services_.resource_dir.reset();
    EXPECT_EQ(call("launch_nx").error(), "NX support is unavailable in this build.");
    EXPECT_EQ(call("install_rhino_plugin").error(), "This build of the app doesn't include the Rhino plug-in.");
    EXPECT_EQ(call("install_fusion_plugin").error(), "This build doesn't include the Fusion plug-in.");
    // Reading the setup still succeeds without resources. The absent version is a null inside the
    // document, not a rejection.
    const auto fusion = json::parse(*call("get_fusion_setup"));
    EXPECT_TRUE(fusion["bundled_version"].is_null());
}

TEST_F(BridgeCommands, ReadsAnswerTheirDocuments) {
    EXPECT_EQ(json::parse(*call("get_api_url")), api_.base_url());
    const auto state = json::parse(*call("get_state"));
    EXPECT_FALSE(state["paired"].get<bool>());
    EXPECT_EQ(state["connection_status"]["tag"], "Disconnected");

    // `json` sorts its keys, so `dump` gives them in alphabetical order. The comparisons below are
    // on the exact text, and a reply with the same values in another key order would fail.
    const json idle{{"currentVersion", "0.1.2289"}, {"error", nullptr}, {"latestVersion", nullptr},
                    {"progress", nullptr}, {"status", "idle"}};
    EXPECT_EQ(*call("get_update_state"), idle.dump());
    // Nothing found: the install answers the state as it is.
    EXPECT_EQ(*call("install_connector_update"), idle.dump());
    // A check that cannot reach a release host reports it inside the state.
    const auto checked = json::parse(*call("check_connector_update"));
    // The command itself succeeds although the check failed. The state carries the fixed text for
    // users, not the `make_updater` error from the test's host.
    EXPECT_EQ(checked["status"], "error");
    EXPECT_EQ(checked["error"], updates::CHECK_FAILED_TEXT);

    // Parsed as `ordered_json` to keep the order in which the reply lists its keys. Plain `json`
    // would sort them and the comparison below could not check the order.
    const auto fusion = nlohmann::ordered_json::parse(*call("get_fusion_setup"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : fusion.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bundled_version", "plugin_installed", "fusion_installed", "outdated",
                                              "restart_fusion"}));
    EXPECT_TRUE(fusion["bundled_version"].is_null());
    EXPECT_FALSE(fusion["plugin_installed"].get<bool>());
    const auto rhino = json::parse(*call("get_rhino_setup"));
    EXPECT_FALSE(rhino["rhino_installed"].get<bool>());
    // The Rhino document has no such key at all, whereas the Fusion one has the key with a null
    // value.
    EXPECT_FALSE(rhino.contains("bundled_version"));
}

TEST_F(BridgeCommands, UpdateInstallWhileACheckRunsAnswersAtOnce) {
    // Holding the permit for the whole test plays the part of a running check. If the install
    // waited for the gate, the call below would never return.
    auto permit = services_.updates->gate().try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(json::parse(*call("install_connector_update"))["status"], "idle");
    // The gate is still taken afterwards, so the install did not release a permit it never held.
    EXPECT_FALSE(services_.updates->gate().available());
}

// --- the page in the program ---

std::string brotli(const std::string& data) {
    // The buffer is sized for the worst case first, because compressing a very short text can make
    // it longer.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    // Goes in as the capacity of the buffer and comes back as the number of bytes written, which
    // is why `out` is cut to it afterwards.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::string digest_source(const std::string& data) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);
    // Base64 turns the 32 bytes of the hash into 44 characters, and `EVP_EncodeBlock` adds a
    // closing NUL, so 64 is enough. The returned length leaves out the NUL.
    unsigned char encoded[64];
    const int length = EVP_EncodeBlock(encoded, hash, sizeof hash);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

TEST(Assets, ServesTypesAndCompletesThePolicy) {
    const std::string page = "<!doctype html><script type=module src=/assets/app.js></script>";
    const std::string script = "console.log('hi')";
    // The table below is built from pointers into these two strings, so they must stay alive and
    // unchanged as long as it is used.
    const auto packed_page = brotli(page);
    const auto packed_script = brotli(script);
    // Taken from the script as it is before compression, since the browser hashes the text it
    // receives and not the packed bytes.
    const auto digest = digest_source(script);
    assets::AssetTable table{
        {{"/index.html", {reinterpret_cast<const unsigned char*>(packed_page.data()), packed_page.size()}},
         {"/assets/app.js", {reinterpret_cast<const unsigned char*>(packed_script.data()), packed_script.size()}}},
        {digest},
        {{"/index.html", {}}}};
    const std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

    // Asked for without the leading slash, as a window's URL may be written, and still found under
    // `/index.html`.
    const auto served = assets::serve(table, "index.html", policy);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, page);
    EXPECT_EQ(served->mime, "text/html");
    // The policy had no `script-src`, so one is appended with 'self' and the digest. The existing
    // directives stay in front, unchanged.
    EXPECT_EQ(served->policy, policy + "; script-src 'self' " + digest);

    const auto js = assets::serve(table, "/assets/app.js", policy);
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body, script);
    EXPECT_EQ(js->mime, "text/javascript");
    // The page carries the policy; the script is served without one.
    EXPECT_EQ(js->policy, std::nullopt);
    EXPECT_EQ(assets::serve(table, "/missing.js", policy), std::nullopt);

    // A policy that names script-src keeps it and gains 'self' and the digests.
    EXPECT_EQ(assets::complete_policy("default-src 'none'; script-src 'unsafe-eval'", {digest}),
              "default-src 'none'; script-src 'unsafe-eval' 'self' " + digest);
    const std::array<unsigned char, 4> broken{1, 2, 3, 4};
    // Data that is not a complete Brotli stream gives an empty result instead of partial output.
    EXPECT_FALSE(assets::decompress(broken));
}

TEST(Assets, MimeTypesFollowTheExtension) {
    // Only the last extension counts, so `kicad.LICENSE.txt` is plain text. A dot in a folder name
    // is not an extension, so `/dir.v2/file` gets the general binary type, like a name with no
    // dot.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/index.html", "text/html"},         {"/assets/index-DdGUEFJ3.js", "text/javascript"},
        {"/assets/index-CmORqoXs.css", "text/css"}, {"/zelvo-logo.svg", "image/svg+xml"},
        {"/icons/rhino.png", "image/png"},     {"/assets/geist-latin-wght-normal-BgDaEnEv.woff2", "font/woff2"},
        {"/icons/kicad.LICENSE.txt", "text/plain"}, {"/icons/noextension", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
    };
    for (const auto& [key, mime] : cases) EXPECT_EQ(assets::mime_for_key(key), mime) << key;
}

TEST(Assets, ThePackedPageHoldsEveryFileOfTheWindow) {
    const auto& table = assets::embedded_assets();
    if (table.files.empty()) GTEST_SKIP() << "the page is not part of this build (no frontend-dist folder)";
    const std::vector<std::string> keys{
        "/index.html", "/zelvo-logo.svg", "/assets/index-DdGUEFJ3.js", "/assets/index-CmORqoXs.css",
        "/assets/geist-latin-wght-normal-BgDaEnEv.woff2", "/assets/geist-latin-ext-wght-normal-DC-KSUi6.woff2",
        "/assets/geist-cyrillic-wght-normal-BEAKL7Jp.woff2", "/assets/geist-cyrillic-ext-wght-normal-DjL33-gN.woff2",
        "/assets/geist-vietnamese-wght-normal-6IgcOCM7.woff2",
        "/icons/abaqus.png", "/icons/altair.png", "/icons/altium.svg", "/icons/ansys.svg", "/icons/blender.svg",
        "/icons/cae.svg", "/icons/catia.png", "/icons/comsol.png", "/icons/creo.svg", "/icons/fusion.svg",
        "/icons/inventor.png", "/icons/kicad.svg", "/icons/mcp.svg", "/icons/nx-transparent.png",
        "/icons/revit.png", "/icons/rhino.png", "/icons/siemens.svg", "/icons/sketchup.svg",
        "/icons/solidedge.png", "/icons/solidworks.svg", "/icons/unreal.svg",
        "/icons/altium.LICENSE.txt", "/icons/kicad.LICENSE.txt", "/icons/cae-logos.SOURCES.txt",
        "/icons/catia.SOURCES.txt", "/icons/solidedge.SOURCES.txt",
    };
    // The equal count together with the lookups below means the table has these files and no
    // others. A file added to or removed from the page must be changed in `keys` too, and a
    // rebuilt page gets new hashed names.
    EXPECT_EQ(table.files.size(), keys.size());
    for (const auto& key : keys) EXPECT_NE(table.find(key), nullptr) << key;
    for (const auto& file : table.files) EXPECT_TRUE(assets::decompress(file.data)) << file.key;

    const auto* script = table.find("/assets/index-DdGUEFJ3.js");
    ASSERT_NE(script, nullptr);
    // Recomputed from the unpacked script and compared with the digest stored in the table. If the
    // two drifted apart, the policy would list a hash that does not fit the script.
    const auto digest = digest_source(*assets::decompress(script->data));
    ASSERT_EQ(table.script_digests.size(), 1u);
    EXPECT_EQ(table.script_digests[0], digest);

    auto context = run::inner(table);
    ASSERT_TRUE(context);
    // Uses the URL and policy of the program's own context rather than test values, so a mismatch
    // between the window settings and the packed page shows up here.
    const auto page = assets::serve(table, context->window.url, context->policy);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime, "text/html");
    EXPECT_EQ(page->policy, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
                            "zelvo://app; script-src 'self' " + digest);
}

TEST(AppContext, IdentityAndWindow) {
    // The context can be built without any files, so this test also runs in builds that lack the
    // page.
    const assets::AssetTable empty;
    auto context = run::inner(empty);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->identifier.size(), 28u);
    // the built-in version is the project's, as configured
    EXPECT_EQ(context->package.version.text(), ZELVO_PROJECT_VERSION);
    EXPECT_EQ(parse_version("0.1.2289"), (SemanticVersion{0, 1, 2289}));
    EXPECT_EQ(context->page_url(), "zelvo://app/index.html");
    EXPECT_EQ(context->window.width, 420);
    EXPECT_EQ(context->window.min_height, 480);
    // The window starts hidden and has to be shown explicitly, so a start does not by itself put
    // it on the screen.
    EXPECT_FALSE(context->window.visible);
    // A version is exactly three numbers. The rows break this in turn: a missing part, a suffix, a
    // leading zero, letters, and a trailing dot.
    for (const auto* bad : {"0.1", "0.1.2289-beta", "01.1.1", "a.b.c", "0.1.2289."}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

}  // namespace

// Where the launcher link cannot be made (something else holds its name), the
// link handler is still registered, naming the program by its quoted path.
TEST(DesktopEntry, WithoutItsLauncherTheEntryKeepsTheQuotedProgram) {
    TempDir dir;
    // An empty optional records that a variable was not set, so it can be unset again later
    // instead of being left as an empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        const char* value = std::getenv(name);
        // The value is copied at once, because a later `setenv` may invalidate the pointer that
        // `getenv` returned.
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // All three are redirected so that everything registered for the user lands in the temporary
    // folder and the real desktop settings stay untouched.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    // The program's path contains a space, so its quotes in `Exec` matter: without them the path
    // would be split into two arguments. `%u` is where the desktop puts the link that was opened.
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=Zelvo Connector\n"
        "Exec=\"/opt/Zelvo Connector.app/Contents/MacOS/drevon-connector\" %u\n"
        "MimeType=x-scheme-handler/zelvo-drevon;\n";
    std::ofstream(dir / "bundle.desktop") << text;
    const auto launcher = dir / "data" / std::string(drevon_connector_lib::IDENTIFIER) / "drevon-connector";
    // Puts a folder with something in it where the launcher link belongs. A folder that is not
    // empty cannot be replaced by a rename or removed by a simple delete, so the link cannot take
    // the name.
    std::filesystem::create_directories(launcher / "in-the-way");

    const auto registered = drevon_connector_core::runtime::block_on(
        drevon_connector_lib::desktop_entry::register_for_user(dir / "bundle.desktop"));
    // The environment is restored before the first assertion, because a failed ASSERT leaves the
    // test at once and later tests would inherit the temporary paths.
    for (const auto& [name, value] : saved) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    ASSERT_TRUE(registered) << registered.error();
    std::ifstream written(dir / "data/applications" / drevon_connector_lib::desktop_entry::file_name());
    // The installed entry must match the bundled one byte for byte, so the quoted program in
    // `Exec` was not replaced by the launcher's path.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), text);
    EXPECT_TRUE(std::filesystem::is_directory(launcher / "in-the-way")) << "what held the name is left alone";
    // No half-made link may remain beside the launcher. `symlink_status` does not follow links, so
    // even a link whose target is missing would be noticed, which a plain `exists` on the path
    // would overlook.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(launcher.string() + ".new")));
}
