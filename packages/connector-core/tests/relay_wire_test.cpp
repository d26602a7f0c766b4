/*
 * Pins the text format of relay messages in both directions. Client messages go through
 * write_message and are compared with exact strings, so a change in key order or escaping fails
 * even where the JSON would still mean the same. Text from the service goes through
 * read_server_message, which yields either a message or an error text. Each test walks a table of
 * cases, and the accepted and rejected tables meet at the nesting limit, where nested_arrays
 * supplies params one level apart.
 */
#include "relay/wire.hpp"

#include <gtest/gtest.h>

namespace {

using namespace drevon_connector_core;
using connectors::ConnectorError;
using nlohmann::json;
using relay::ClientMessage;
using relay::McpRequest;
using relay::ServerMessage;
using relay::Welcome;

// nested_arrays(2) gives "[[]]". The callers place the result inside the message object, which
// adds one level: 127 arrays make 128 levels and are read, while 128 arrays make 129 and are
// rejected.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RelayWire, client_messages_are_written_byte_for_byte) {
    // The keys go in as slug, canLaunch, status, but nlohmann's json keeps object keys sorted, so
    // the heartbeat row expects canLaunch, slug, status.
    json unordered = json::object();
    unordered["slug"] = "blender";
    unordered["canLaunch"] = true;
    unordered["status"] = "connected";
    // The outer keys have a fixed order that is not alphabetical ("type" comes before "id"), while
    // nested JSON values come out sorted: error data built as status, body is expected as body,
    // status. DEL, the slash and non-ASCII characters pass through unescaped, and a stray \xFF
    // byte becomes the three bytes of U+FFFD.
    struct Case {
        std::string name;
        ClientMessage message;
        std::string expected;
    } cases[] = {
        {"hello", relay::Hello{"0.1.2289", "connector", "macos"},
         R"({"type":"hello","appVersion":"0.1.2289","appKind":"connector","platform":"macos"})"},
        {"success", relay::McpResponse{"7", json{{"tools", json::array()}}},
         R"({"type":"mcp-response","id":"7","result":{"tools":[]}})"},
        {"failure without data",
         relay::McpResponse{"7", std::unexpected(ConnectorError::make(-32601, "Unknown connector: nope"))},
         R"({"type":"mcp-response","id":"7","error":{"code":-32601,"message":"Unknown connector: nope"}})"},
        {"failure with data",
         relay::McpResponse{"r-1", std::unexpected(ConnectorError{-32002, "HTTP 500",
                                                                  json{{"status", 500}, {"body", "x"}}})},
         R"({"type":"mcp-response","id":"r-1",)"
         R"("error":{"code":-32002,"message":"HTTP 500","data":{"body":"x","status":500}}})"},
        {"empty heartbeat", relay::Heartbeat{}, R"({"type":"heartbeat","connectors":[]})"},
        {"heartbeat keeps list order, keys ascending",
         relay::Heartbeat{{unordered, json{{"slug", "a"}, {"detail", nullptr}}}},
         R"({"type":"heartbeat","connectors":[)"
         R"({"canLaunch":true,"slug":"blender","status":"connected"},{"detail":null,"slug":"a"}]})"},
        {"escapes only what JSON needs",
         relay::McpResponse{"q\"\\/", json("\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xE2\x9C\x93 </script>")},
         "{\"type\":\"mcp-response\",\"id\":\"q\\\"\\\\/\",\"result\":"
         "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9 \xE2\x9C\x93 </script>\"}"},
        {"invalid UTF-8 is replaced",
         relay::McpResponse{"8", std::unexpected(ConnectorError::make(-32603, "bad \xFF byte"))},
         "{\"type\":\"mcp-response\",\"id\":\"8\",\"error\":{\"code\":-32603,\"message\":\"bad \xEF\xBF\xBD byte\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay::write_message(c.message), c.expected);
    }
}

TEST(RelayWire, service_messages_read_in_object_and_array_form) {
    // In object form the keys may come in any order and unknown ones are ignored. In array form
    // position decides, with the type first. Params that are absent and params that are null both
    // read as null.
    struct Case {
        std::string text;
        ServerMessage expected;
    } cases[] = {
        {R"({"type":"mcp-request","id":"7","connector":"blender","method":"tools/list"})",
         McpRequest{"7", "blender", "tools/list", nullptr}},
        {R"({"connector":"blender","type":"mcp-request","method":"tools/list","id":"7","extra":{}})",
         McpRequest{"7", "blender", "tools/list", nullptr}},
        {R"({"type":"mcp-request","id":"8","connector":"files","method":"tools/call",)"
         R"("params":{"name":"x","arguments":{"a":[1,2.5,"s"]}}})",
         McpRequest{"8", "files", "tools/call", json{{"name", "x"}, {"arguments", {{"a", {1, 2.5, "s"}}}}}}},
        {R"({"type":"mcp-request","id":"9","connector":"c","method":"m","params":null})",
         McpRequest{"9", "c", "m", nullptr}},
        {" \r\n\t{\"type\":\"welcome\",\"deviceId\":\"dev-1\",\"x\":[1,{\"y\":null}]}\n ", Welcome{"dev-1"}},
        {R"(["welcome","dev-2"])", Welcome{"dev-2"}},
        {R"(["mcp-request","7","blender","tools/list"])", McpRequest{"7", "blender", "tools/list", nullptr}},
        {R"(["mcp-request","7","blender","tools/call",{"name":"t"}])",
         McpRequest{"7", "blender", "tools/call", json{{"name", "t"}}}},
        {R"({"type":"mcp-request","id":"7","connector":"c","method":"m","params":)" + nested_arrays(127) + "}",
         McpRequest{"7", "c", "m", json::parse(nested_arrays(127))}},
    };
    for (const auto& c : cases) {
        // The cut keeps the trace short for the row with 127 nested arrays.
        SCOPED_TRACE(c.text.substr(0, 120));
        auto read = relay::read_server_message(c.text);
        // This has to be an ASSERT, because the next line dereferences the result and that is
        // undefined when it holds an error.
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(RelayWire, unreadable_service_messages_are_rejected_with_a_text) {
    // Values of the wrong type are not converted, type names are case-sensitive, and a repeated
    // known key is an error rather than last one wins. Nothing but whitespace may follow the
    // message. The row with a NUL byte is built by concatenation, since a std::string made from
    // one literal would end at the NUL and hide the trailing text.
    const std::string cases[] = {
        R"({"type":"mcp-request","id":7,"connector":"blender","method":"tools/list"})",
        R"({"type":"mcp-request","id":"7","connector":null,"method":"tools/list"})",
        R"({"type":"mcp-request","id":"7","connector":"c","method":["tools/list"]})",
        R"({"type":"mcp-request","id":"7","connector":"c"})",
        R"({"type":"Welcome","deviceId":"d"})",
        R"({"type":"welcome"})",
        R"({"type":"welcome","deviceId":null})",
        R"({"type":"welcome","deviceId":"a","deviceId":"b"})",
        R"({"type":"welcome","type":"welcome","deviceId":"a"})",
        R"({"deviceId":"d"})",
        R"({"type":1,"deviceId":"d"})",
        R"({"type":"hello","deviceId":"d"})",
        R"({"type":"welcome","deviceId":"d"} x)",
        std::string(R"({"type":"welcome","deviceId":"d"})") + '\0' + "GARBAGE",
        R"({"type":"welcome","deviceId":"d"}{"type":"welcome","deviceId":"d"})",
        R"({"type":"welcome","deviceId":"d")",
        R"(welcome)",
        R"("welcome")",
        R"(null)",
        R"(42)",
        R"()",
        R"([])",
        R"(["welcome"])",
        R"(["mcp-request","7","blender"])",
        R"([7,"d"])",
        R"(["mcp-request",7,"blender","tools/list"])",
        R"({"type":"mcp-request","id":"7","connector":"c","method":"m","params":)" + nested_arrays(128) + "}",
        R"({"type":"mcp-request","id":"7","connector":"c","method":"m","params":)" + nested_arrays(200) + "}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 120));
        auto read = relay::read_server_message(text);
        ASSERT_FALSE(read);
        // Only the presence of a text is checked, so its wording can change without touching this
        // test.
        EXPECT_FALSE(read.error().empty());
    }
}

}  // namespace
