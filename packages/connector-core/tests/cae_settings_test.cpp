/*
 * Checks the path of a CAE setup command: an application and an action become a tool call, the
 * call runs on a connector under a time limit, and the JSON in its answer is handed back. The
 * steps are tested one by one with tables of cases, then together through a real host and a fake
 * connector. Errors come in two kinds throughout. Plain messages are meant for the window as they
 * stand, while chains carry internal context that goes to the log and is replaced by a general
 * sentence for the user.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "cae_settings.hpp"
#include "host.hpp"
#include "runtime/block_on.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace drevon_connector_core;
using connectors::ConnectorError;
using connectors::ToolResult;
using drevon_connector_core::testing::FakeConnector;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// These two keep the tables readable and make an absent value visibly different from a present
// empty one, a difference the tests depend on.
std::optional<std::string> none() { return std::nullopt; }
std::optional<std::string> some(std::string text) { return text; }

// The compact form has no spaces and lists object keys alphabetically, because the library's
// default object is a sorted map. Comparing such strings checks names, values and types at once.
std::string dump(const json& value) { return value.dump(); }

}  // namespace

// Every action with the argument object it sends, written out as the tool sees it.
TEST(CaeArguments, each_action_maps_to_its_tool_and_sorted_arguments) {
    struct Case {
        std::string action;
        std::optional<std::string> executable, version;
        std::string tool, arguments;
    };
    // The rows also show which inputs are dropped. Diagnose sends an empty object although both
    // values are given, prepare leaves out the executable and adds force, and connections ignores
    // the version. Only select_version passes both on.
    const Case cases[] = {
        {"diagnose", some("/opt/fluent"), some("2024 R2"), "cae_diagnose", "{}"},
        {"prepare", some("/opt/fluent"), none(), "cae_prepare", R"({"application":"ansys-fluent","force":true})"},
        {"connections", none(), some("v1"), "cae_connections", R"({"application":"ansys-fluent"})"},
        {"select_version", some("/opt/fluent/bin/fluent"), some("2024 R2"), "cae_select_version",
         R"({"application":"ansys-fluent","executable":"/opt/fluent/bin/fluent","version":"2024 R2"})"},
        // A present empty text is passed on as it is.
        {"select_version", some(""), some(""), "cae_select_version",
         R"({"application":"ansys-fluent","executable":"","version":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto call = cae::tool_call_for("ansys-fluent", c.action, c.executable, c.version);
        ASSERT_TRUE(call.has_value()) << call.error().text();
        EXPECT_EQ(call->tool, c.tool);
        EXPECT_EQ(dump(call->arguments), c.arguments);
    }
}

// Names are matched exactly: a capital letter or a trailing space is enough for a refusal, with no
// trimming or case folding.
TEST(CaeArguments, refusals_are_plain_messages_in_check_order) {
    struct Case {
        std::string application, action;
        std::optional<std::string> executable, version;
        std::string message;
    };
    // The last three rows leave out the executable, the version or both. All give the same
    // message, so select_version needs the two together.
    const Case cases[] = {
        {"Ansys-Fluent", "diagnose", none(), none(), "Unknown CAE application."},
        {"ansys-fluent ", "diagnose", none(), none(), "Unknown CAE application."},
        // The application is checked before the action.
        {"abaqus", "restart", none(), none(), "Unknown CAE application."},
        {"ansys-fluent", "restart", none(), none(), "Unknown CAE setup action."},
        {"ansys-fluent", "Diagnose", none(), none(), "Unknown CAE setup action."},
        {"ansys-fluent", "select_version", none(), some("2024 R2"), "Choose an installed release."},
        {"ansys-fluent", "select_version", some("/opt/fluent"), none(), "Choose an installed release."},
        {"ansys-fluent", "select_version", none(), none(), "Choose an installed release."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.application + " / " + c.action);
        auto call = cae::tool_call_for(c.application, c.action, c.executable, c.version);
        ASSERT_FALSE(call.has_value());
        // Not a chain, so failure_reply would show this text to the user unchanged.
        EXPECT_FALSE(call.error().is_chain());
        EXPECT_EQ(call.error().text(), c.message);
    }
}

TEST(CaeResult, first_text_item_holding_json_is_the_answer) {
    struct Case {
        std::string name;
        std::vector<json> content;
        std::string expected;
    };
    // The search goes through the items in order and stops at the first text that parses as JSON.
    // A bare string or number counts as JSON too, so "1" wins over the "2" after it, while prose,
    // images and a numeric text field are passed over.
    const Case cases[] = {
        {"prose first, object second",
         {{{"type", "text"}, {"text", "Checking the installation..."}},
          {{"type", "text"}, {"text", R"({"ready": true, "versions": ["2024 R2"]})"}}},
         R"({"ready":true,"versions":["2024 R2"]})"},
        {"a JSON string is a result", {{{"type", "text"}, {"text", "\"ok\""}}}, R"("ok")"},
        {"items without a text string are passed over",
         {{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
          {{"type", "text"}, {"text", 42}},
          {{"type", "text"}, {"text", "[1,2]"}}},
         "[1,2]"},
        {"only the first JSON text counts",
         {{{"type", "text"}, {"text", "1"}}, {{"type", "text"}, {"text", "2"}}},
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = cae::structured_result(ToolResult{c.content, std::nullopt});
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(dump(*result), c.expected);
    }
    // An explicit "isError": false reads like an absent flag.
    auto explicit_false = cae::structured_result(ToolResult{{{{"type", "text"}, {"text", "{}"}}}, false});
    ASSERT_TRUE(explicit_false.has_value());
}

TEST(CaeResult, failures_are_chains_with_their_context) {
    // Text that is not JSON and an answer with no items at all end in the same message, so a
    // caller cannot tell them apart by it.
    auto no_json = cae::structured_result(ToolResult{{{{"type", "text"}, {"text", "not json at all"}}}, std::nullopt});
    ASSERT_FALSE(no_json.has_value());
    EXPECT_TRUE(no_json.error().is_chain());
    EXPECT_EQ(no_json.error().text(), "CAE setup returned no structured result");

    auto empty = cae::structured_result(ToolResult{{}, std::nullopt});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "CAE setup returned no structured result");

    // A flagged result is an error even when its text is valid JSON.
    auto flagged = cae::structured_result(ToolResult{{{{"type", "text"}, {"text", R"({"why":"no licence"})"}}}, true});
    // The error flag is weighed before the content. Without that order this object would be
    // returned as a normal answer, because its text parses.
    ASSERT_FALSE(flagged.has_value());
    EXPECT_TRUE(flagged.error().is_chain());
    // Only the beginning is fixed here, and the next check looks for the tool's own words
    // somewhere after it. The exact form in which the content is quoted stays open.
    EXPECT_TRUE(flagged.error().text().starts_with("CAE setup returned an error: ")) << flagged.error().text();
    EXPECT_NE(flagged.error().text().find("no licence"), std::string::npos);

    // Code and data of a connector error are dropped.
    auto failed = cae::structured_result(std::unexpected(ConnectorError{-32001, "Fluent is not running", json{{"x", 1}}}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is_chain());
    EXPECT_EQ(failed.error().text(), "CAE setup failed: Fluent is not running");
}

TEST(CaeCommand, failure_reply_logs_once_and_hides_chains_from_the_window) {
    // Has to exist before the replies are made, since it is what gathers the log records they
    // cause.
    log::CaptureSink capture;
    EXPECT_EQ(cae::failure_reply(CommandError::message("Choose an installed release.")), "Choose an installed release.");
    EXPECT_EQ(cae::failure_reply(CommandError::chain(util::ErrorChain("CAE setup returned no structured result"))),
              "Couldn't update the CAE integration. Please try again.");
    // Two calls must leave exactly two records. The second shows the split: the user gets the
    // general sentence, yet the log keeps the text of the chain.
    auto lines = capture.messages("drevon_connector_lib");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[cae] setup command failed: Choose an installed release.");
    EXPECT_EQ(lines[1], "[cae] setup command failed: CAE setup returned no structured result");
    for (const auto& record : capture.records()) EXPECT_EQ(record.level, spdlog::level::warn);
}

// ---------------------------------------------------------------------------
// Through the host and the integration's connector

TEST(CaeHost, argument_checks_come_before_the_registry_and_no_fluent_connector_exists_here) {
    drevon_connector_core::testing::TempDir dir;
    boost::asio::io_context io;
    auto host = ConnectorHost::create(
        HostConfig{"https://api.example", "0.1.0", dir / "config", dir / "data", dir / "resources", "connector"},
        io.get_executor());
    // Subscribed before the first command so that a state change published by any of them would be
    // seen at the end.
    auto published = host->subscribe();
    struct Case {
        std::string application, action;
        std::optional<std::string> executable, version;
        std::string message;
    };
    // The first three rows fail on their arguments and keep those messages although the
    // integration is unavailable here. The last two have valid arguments and get as far as the
    // availability message. If the host looked for the connector first, all five would give that
    // message.
    const Case cases[] = {
        {"Ansys-Fluent", "diagnose", none(), none(), "Unknown CAE application."},
        {"ansys-fluent", "restart", none(), none(), "Unknown CAE setup action."},
        {"ansys-fluent", "select_version", none(), some("2024 R2"), "Choose an installed release."},
        {"ansys-fluent", "diagnose", some("/opt/fluent"), some("2024 R2"), "This integration is available on Windows."},
        {"ansys-fluent", "select_version", some("/opt/fluent"), some("2024 R2"),
         "This integration is available on Windows."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.application + " / " + c.action);
        auto answer = runtime::block_on(io, host->cae_settings(c.application, c.action, c.executable, c.version));
        ASSERT_FALSE(answer.has_value());
        EXPECT_FALSE(answer.error().is_chain());
        EXPECT_EQ(answer.error().text(), c.message);
    }
    EXPECT_FALSE(published.has_changed()) << "no state changes";
}

TEST(CaeConnector, the_tool_call_runs_with_its_arguments_and_a_time_limit) {
    boost::asio::io_context io;
    auto fluent = FakeConnector::make("ansys-fluent");
    // The prose item in front of the JSON makes this run cover the search for the structured
    // answer as well as the call.
    fluent->set_call_result("cae_prepare",
                            ToolResult{{{{"type", "text"}, {"text", "Preparing"}}, {{"type", "text"}, {"text", R"({"prepared":true})"}}},
                                       std::nullopt});
    auto call = cae::tool_call_for("ansys-fluent", "prepare", none(), none());
    ASSERT_TRUE(call.has_value());
    auto answer = runtime::block_on(io, cae::run_tool_call(fluent, *call));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(dump(*answer), R"({"prepared":true})");
    // Exactly one call means that nothing was retried or sent ahead of the tool, and the recorded
    // arguments show that they arrived unchanged.
    ASSERT_EQ(fluent->calls().size(), 1u);
    EXPECT_EQ(fluent->calls()[0].name, "cae_prepare");
    EXPECT_EQ(dump(fluent->calls()[0].arguments), R"({"application":"ansys-fluent","force":true})");

    // Set without a tool name, so it also answers diagnose, for which no result was prepared.
    fluent->set_call_result(std::unexpected(ConnectorError::make(-32001, "Fluent is not running")));
    auto failed = runtime::block_on(io, cae::run_tool_call(fluent, *cae::tool_call_for("ansys-fluent", "diagnose", none(), none())));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "CAE setup failed: Fluent is not running");

    // An hour of delay against a limit of 20 ms: the test can only finish quickly if the limit
    // ends the wait.
    fluent->set_delays({.call_tool = 1h});
    auto timed_out = runtime::block_on(io, cae::run_tool_call(fluent, *call, cae::CaeConfig{.tool_call_limit = 20ms}));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().is_chain());
    EXPECT_TRUE(timed_out.error().text().starts_with("CAE setup timed out: ")) << timed_out.error().text();
    // A timeout that merely stopped waiting would leave the call running in the connector and the
    // count at 1.
    EXPECT_EQ(fluent->in_flight(), 0u) << "the abandoned call was cancelled";
    EXPECT_EQ(cae::failure_reply(timed_out.error()), "Couldn't update the CAE integration. Please try again.");
}
