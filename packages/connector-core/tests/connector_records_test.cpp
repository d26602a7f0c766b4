/*
 * Checks the records that pass between connectors and their callers: tool descriptors and results
 * read from JSON, the two error types, and the behaviour a connector inherits when it overrides
 * only what it must. Text first goes through the strict JSON parser and then through the reader
 * under test, so a fault in the syntax and a wrong shape are told apart. Coroutine methods are run
 * to their end with block_on.
 */
#include <gtest/gtest.h>

#include "command_error.hpp"
#include "connectors/connector.hpp"
#include "runtime/block_on.hpp"
#include "util/json_strict.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using nlohmann::json;

namespace {

// Throws when the text itself is not valid JSON. A typing mistake in a case therefore fails the
// test, even where the reader is expected to refuse the value.
json parse(const char* text) {
    auto value = util::parse_json_strict(text);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}

}  // namespace

TEST(ToolDescriptorReader, accepts_the_object_and_three_element_array_forms) {
    struct Case {
        const char* text;
        ToolDescriptor expected;
    };
    // Name and schema must be present, but the schema may be any JSON value: the third case gives
    // null and keeps it as a JSON null. A null description, in contrast, becomes an empty
    // optional.
    const Case cases[] = {
        {R"({"name": "a", "inputSchema": {}})", {"a", std::nullopt, json::object()}},
        {R"({"name": "a", "description": null, "inputSchema": {"type": "object"}})",
         {"a", std::nullopt, json{{"type", "object"}}}},
        {R"({"inputSchema": null, "extra": 1, "description": "d", "name": "a"})", {"a", "d", json(nullptr)}},
        {R"(["a", null, {}])", {"a", std::nullopt, json::object()}},
        {R"(["a", "d", [1, 2]])", {"a", "d", json::array({1, 2})}},
    };
    for (const auto& c : cases) {
        auto read = read_tool_descriptor(parse(c.text));
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(ToolDescriptorReader, rejects_other_shapes) {
    for (const char* text : {R"({"name": "a"})", R"({"inputSchema": {}})", R"({"name": 5, "inputSchema": {}})",
                             R"({"name": "a", "description": 1, "inputSchema": {}})", R"(["a", "b"])",
                             R"(["a", null, {}, 1])", R"([1, null, {}])", R"("a")", "null"}) {
        EXPECT_FALSE(read_tool_descriptor(parse(text)).has_value()) << text;
    }
    // A key given twice never reaches the reader: the strict parser refuses it.
    EXPECT_FALSE(util::parse_json_strict(R"({"name": "a", "name": "b", "inputSchema": {}})").has_value());
}

TEST(ToolResultReader, keeps_is_error_none_apart_from_false) {
    struct Case {
        const char* text;
        ToolResult expected;
    };
    // In the array form the outer array holds the content list and then, if given, the flag. So
    // [[]] is a result with empty content, while a bare [] lacks its content and is refused below.
    // Content items are kept as they are, whether objects, strings or numbers.
    const Case cases[] = {
        {R"({"content": []})", {{}, std::nullopt}},
        {R"({"content": [], "isError": null})", {{}, std::nullopt}},
        {R"({"content": [], "isError": false})", {{}, false}},
        {R"({"content": [{"type": "text", "text": "hi"}, 3], "isError": true, "meta": {}})",
         {{json{{"type", "text"}, {"text", "hi"}}, json(3)}, true}},
        {R"([[]])", {{}, std::nullopt}},
        {R"([[], null])", {{}, std::nullopt}},
        {R"([["x"], false])", {{json("x")}, false}},
    };
    for (const auto& c : cases) {
        auto read = read_tool_result(parse(c.text));
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
        // Written out again, none stays absent and false stays false.
        EXPECT_EQ(to_json(*read).contains("isError"), c.expected.is_error.has_value()) << c.text;
    }
    for (const char* text : {R"({"isError": true})", R"({"content": "x"})", R"({"content": [], "isError": 0})",
                             "[]", R"([[], true, 1])", R"(["x"])", "7"}) {
        EXPECT_FALSE(read_tool_result(parse(text)).has_value()) << text;
    }
}

TEST(ConnectorRecords, errors_copy_their_data_and_command_errors_show_their_text) {
    const auto plain = ConnectorError::make(-32601, "x");
    EXPECT_EQ(plain.code, -32601);
    EXPECT_FALSE(plain.data.has_value());

    ConnectorError with_data{codes::OUTCOME_UNKNOWN, "timed out", json{{"outcome", "unknown"}, {"automaticRetry", false}}};
    ConnectorError copy = with_data;
    // Changing the original after the copy shows that the two do not share their JSON data.
    with_data.data->at("outcome") = "changed";
    EXPECT_EQ(copy.data->at("outcome"), "unknown");

    EXPECT_EQ(CommandError::message("Unknown connector.").text(), "Unknown connector.");
    EXPECT_EQ(CommandError::chain(util::ErrorChain("permission denied").context("saving custom connectors")).text(),
              "saving custom connectors: permission denied");
}

TEST(ConnectorRecords, a_connector_without_optional_operations_gets_the_defaults) {
    // Overrides just the slug, the tool list and the tool call, so every other call in this test
    // reaches the base class.
    class Minimal : public Connector {
    public:
        const std::string& slug() const override { return slug_; }
        Task<Result<std::vector<ToolDescriptor>>> list_tools() override { co_return std::vector<ToolDescriptor>{}; }
        Task<Result<ToolResult>> call_tool(std::string, json) override { co_return text_result("ok"); }

    private:
        std::string slug_ = "minimal";
    };
    Minimal connector;
    const InstallContext context{"/nonexistent", nullptr};
    EXPECT_TRUE(runtime::block_on(connector.check_host()).has_value());
    EXPECT_FALSE(connector.has_host_probe());
    EXPECT_EQ(runtime::block_on(connector.installation(context)), InstallState::not_needed);
    // Two layers: the outer result says that installing did not fail, and the empty inner value
    // that the default had nothing to report.
    auto installed = runtime::block_on(connector.install(context));
    ASSERT_TRUE(installed.has_value());
    EXPECT_FALSE(installed->has_value());
    connector.stop();
    EXPECT_EQ(install_state_name(InstallState::missing), "missing");
}
