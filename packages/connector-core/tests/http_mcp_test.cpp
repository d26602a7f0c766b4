#include "connectors/http_mcp.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connectors/stdio_mcp.hpp"
#include "runtime/block_on.hpp"
#include "runtime/fan_out.hpp"
#include "support/fake_mcp_server.hpp"
#include "util/log.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace drevon_connector_core::connectors::http_mcp;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::block_on;
using runtime::Task;

namespace {

// Limits far above what a loopback exchange needs, so only a hang meets them; a
// test of a limit sets a small one against a reply held for minutes.
HttpMcpConfig quick_config() {
    HttpMcpConfig config;
    config.connect_timeout = 60s;
    config.handshake_timeout = 60s;
    config.list_timeout = 60s;
    config.list_budget = 120s;
    config.call_timeout = 60s;
    config.call_budget = 120s;
    return config;
}

std::shared_ptr<HttpMcpConnector> connect_to(const FakeMcpServer& server, HttpMcpConfig config = quick_config()) {
    return std::make_shared<HttpMcpConnector>("custom-one", server.url(), config);
}

// A port where nothing listens (it was free a moment ago).
std::uint16_t closed_port() {
    FakeHttpServer server([](const RecordedRequest&) { return FakeReply::text(200, ""); });
    return server.port();
}

const std::vector<std::string> BASE_HEADERS = {"content-type", "accept", "mcp-protocol-version"};

std::vector<std::string> mcp_headers(const RecordedRequest& request) {
    std::vector<std::string> names;
    for (auto& name : request.header_names())
        if (name == "content-type" || name == "accept" || name == "mcp-protocol-version" || name == "mcp-session-id")
            names.push_back(name);
    return names;
}

bool is_call(const json& message) { return message.is_object() && message.value("method", "") == "tools/call"; }

}  // namespace

TEST(HttpMcpConnector, first_call_initializes_notifies_then_sends_with_the_session) {
    FakeMcpServer server;
    auto connector = connect_to(server);
    auto tools = block_on(connector->list_tools());
    ASSERT_TRUE(tools) << tools.error().message;
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].name, "echo");
    EXPECT_EQ((*tools)[0].description, "Echoes its text");
    EXPECT_EQ((*tools)[1].description, std::nullopt);

    auto requests = server.requests();
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
        "protocolVersion":"2025-06-18","capabilities":{},
        "clientInfo":{"name":"drevon-connector","version":"0.1.0"}}})"));
    EXPECT_EQ(messages[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"));
    EXPECT_EQ(messages[2], json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"));

    EXPECT_EQ(mcp_headers(requests[0]), BASE_HEADERS);
    auto with_session = BASE_HEADERS;
    with_session.push_back("mcp-session-id");
    for (int i : {1, 2}) {
        EXPECT_EQ(mcp_headers(requests[i]), with_session);
        EXPECT_EQ(requests[i].header("mcp-session-id"), "session-1");
    }
    EXPECT_EQ(requests[2].header("content-type"), "application/json");
    EXPECT_EQ(requests[2].header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[2].header("mcp-protocol-version"), "2025-06-18");
    for (const auto& request : requests) EXPECT_EQ(request.method, "POST");

    // Later calls reuse the session: no second handshake, ids go on.
    auto called = block_on(connector->call_tool("echo", json{{"text", "hi"}}));
    ASSERT_TRUE(called) << called.error().message;
    EXPECT_EQ(called->content.at(0)["text"], "called echo with {\"text\":\"hi\"}");
    EXPECT_EQ(server.count("initialize"), 1u);
    EXPECT_EQ(server.messages().back(),
              json::parse(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})"));
}

TEST(HttpMcpConnector, works_with_a_server_that_issues_no_session) {
    FakeMcpServer server;
    server.set_issue_sessions(false);
    auto connector = connect_to(server);
    ASSERT_TRUE(block_on(connector->list_tools()));
    ASSERT_TRUE(block_on(connector->call_tool("ping", json::object())));
    for (const auto& request : server.requests()) EXPECT_EQ(mcp_headers(request), BASE_HEADERS);
}

TEST(HttpMcpConnector, an_expired_session_is_initialized_again_once) {
    FakeMcpServer server;
    auto connector = connect_to(server);
    ASSERT_TRUE(block_on(connector->list_tools()));
    server.expire_sessions();

    auto called = block_on(connector->call_tool("ping", json::object()));
    ASSERT_TRUE(called) << called.error().message;
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                                          "tools/call", "initialize", "notifications/initialized",
                                                          "tools/call"}));
    auto messages = server.messages();
    EXPECT_EQ(messages[3]["id"], 3);
    EXPECT_EQ(messages[4]["id"], 4);
    EXPECT_EQ(messages[6]["id"], 5);
    EXPECT_EQ(server.requests()[6].header("mcp-session-id"), "session-2");

    // A server that keeps answering 404: one retry, then -32002, and the cache is
    // left uninitialised (the next call starts with a handshake).
    server.set_script([](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
        if (is_call(message)) return FakeReply::text(404, "{}", "application/json");
        return std::nullopt;
    });
    auto refused = block_on(connector->call_tool("ping", json::object()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ConnectorError::make(codes::HTTP_ERROR_STATUS,
                                                    fmt::format("MCP server at {} returned 404 Not Found", server.url())));
    EXPECT_EQ(server.count("tools/call"), 4u);
    EXPECT_EQ(server.count("initialize"), 3u);
    server.set_script({});
    ASSERT_TRUE(block_on(connector->list_tools()));
    EXPECT_EQ(server.count("initialize"), 4u);
}

TEST(HttpMcpConnector, other_error_statuses_fail_at_once_without_touching_the_session) {
    FakeMcpServer server;
    auto connector = connect_to(server);
    server.set_script([](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
        if (is_call(message)) return FakeReply::text(500, "boom");
        return std::nullopt;
    });
    auto failed = block_on(connector->call_tool("ping", json::object()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, codes::HTTP_ERROR_STATUS);
    EXPECT_EQ(failed.error().message, fmt::format("MCP server at {} returned 500 Internal Server Error", server.url()));
    EXPECT_EQ(server.count("tools/call"), 1u);
    server.set_script({});
    ASSERT_TRUE(block_on(connector->call_tool("ping", json::object())));
    EXPECT_EQ(server.count("initialize"), 1u);
}

TEST(HttpMcpConnector, a_failed_handshake_fails_the_call_and_is_tried_again_next_time) {
    FakeMcpServer server;
    auto connector = connect_to(server);
    int initializes = 0;
    server.set_script([&](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
        if (message.value("method", "") != "initialize") return std::nullopt;
        ++initializes;
        if (initializes == 1) return FakeReply::text(401, "no");
        if (initializes == 2)
            return FakeMcpServer::json_reply(
                {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", {{"code", -32603}, {"message", "not ready"}}}});
        return std::nullopt;
    });
    auto unauthorized = block_on(connector->list_tools());
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(unauthorized.error().message, fmt::format("MCP server at {} returned 401 Unauthorized", server.url()));
    auto rpc_error = block_on(connector->list_tools());
    ASSERT_FALSE(rpc_error);
    EXPECT_EQ(rpc_error.error(), ConnectorError::make(-32603, "not ready"));
    EXPECT_EQ(server.count("tools/list"), 0u);

    // A notification the server refuses does not matter.
    server.set_script([](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
        if (message.value("method", "") == "notifications/initialized") return FakeReply::text(405, "");
        return std::nullopt;
    });
    auto tools = block_on(connector->list_tools());
    ASSERT_TRUE(tools) << tools.error().message;
    EXPECT_EQ(server.count("initialize"), 3u);
}

TEST(HttpMcpConnector, calls_started_together_share_one_handshake) {
    FakeMcpServer server;
    server.set_script([&](const RecordedRequest& request, const json& message) -> std::optional<FakeReply> {
        if (message.value("method", "") != "initialize") return std::nullopt;
        auto reply = server.default_reply(request, message);
        reply.head_delay = 100ms;
        return reply;
    });
    auto connector = connect_to(server);
    auto results = block_on([&]() -> Task<std::vector<bool>> {
        std::vector<Task<bool>> calls;
        for (int i = 0; i < 4; ++i)
            calls.push_back([](std::shared_ptr<HttpMcpConnector> c) -> Task<bool> {
                co_return (co_await c->list_tools()).has_value();
            }(connector));
        co_return co_await runtime::bounded_all(std::move(calls), 4);
    }());
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(server.count("initialize"), 1u);
    EXPECT_EQ(server.count("tools/list"), 4u);
}

TEST(HttpMcpConnector, reads_answers_from_event_streams) {
    FakeMcpServer server;
    server.set_mode(FakeMcpServer::ReplyMode::event_stream);
    auto connector = connect_to(server);
    ASSERT_TRUE(block_on(connector->list_tools()));  // handshake over an event stream

    auto response = [](int id, const std::string& text) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}}
            .dump();
    };
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(int id)> pieces;
        bool hold_open;
        std::string expected_text;  // empty: the call fails with -32700
    };
    const std::vector<Case> cases = {
        {"notification and server request before the answer",
         [&](int id) {
             return std::vector<std::string>{
                 "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n",
                 "data: {\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"sampling/createMessage\"}\n\n",
                 ": keep-alive\n\ndata: " + response(id, "answer") + "\r\n\r\n"};
         },
         true, "answer"},
        {"answer split over data lines and inside a character",
         [&](int id) {
             std::string text = "data: " + response(id, "caf\xC3\xA9 \xE2\x82\xAC");
             auto split = text.find("\xE2\x82") + 1;
             auto brace = text.find('{', 8);
             return std::vector<std::string>{text.substr(0, brace) + "\ndata: ", text.substr(brace, split - brace),
                                             text.substr(split), "\n\n"};
         },
         true, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"only an answer for another id",
         [&](int id) { return std::vector<std::string>{"data: " + response(id + 7, "other") + "\n\n"}; }, false,
         "other"},
        {"answer without a closing blank line", [&](int id) { return std::vector<std::string>{"data: " + response(id, "last")}; },
         false, "last"},
        {"nothing response-shaped",
         [&](int) { return std::vector<std::string>{"data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\ndata: not json\n\n"}; },
         false, ""},
    };
    for (const auto& c : cases) {
        server.set_script([&](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
            if (!is_call(message)) return std::nullopt;
            return FakeMcpServer::event_stream(c.pieces(message["id"].get<int>()), c.hold_open);
        });
        auto result = block_on(connector->call_tool("echo", json::object()));
        if (c.expected_text.empty()) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(),
                      ConnectorError::make(codes::PARSE_ERROR, "SSE stream ended without a JSON-RPC response"))
                << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(result->content.at(0)["text"], c.expected_text) << c.name;
        }
    }
    // Answers held open are dropped once read: nothing stays connected for long.
    EXPECT_EQ(server.count("initialize"), 1u);
}

TEST(HttpMcpConnector, content_types_other_than_the_event_stream_are_read_as_json) {
    FakeMcpServer server;
    auto connector = connect_to(server);
    ASSERT_TRUE(block_on(connector->list_tools()));
    struct Case {
        const char* content_type;
        const char* body;
        bool ok;
    };
    const Case cases[] = {
        {"text/event-stream; charset=utf-8", "data: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"content\":[]}}\n\n", true},
        {"Text/Event-Stream", "data: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"content\":[]}}\n\n", false},
        {"text/plain", "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"content\":[]}}", true},
        {"application/json", "", false},
    };
    for (const auto& c : cases) {
        server.set_script([&](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
            if (!is_call(message)) return std::nullopt;
            return FakeReply::text(200, c.body, c.content_type);
        });
        auto result = block_on(connector->call_tool("ping", json::object()));
        EXPECT_EQ(result.has_value(), c.ok) << c.content_type;
        if (!c.ok) {
            EXPECT_EQ(result.error().code, codes::PARSE_ERROR);
            EXPECT_TRUE(result.error().message.starts_with(
                "Could not read MCP response (tools/call, JsonBody): error decoding response body: "))
                << result.error().message;
        }
    }
}

TEST(HttpMcpConnector, results_are_read_with_the_tool_readers) {
    FakeMcpServer server;
    auto connector = connect_to(server);
    json list_result;
    json call_reply;
    server.set_script([&](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
        auto method = message.value("method", "");
        if (method == "tools/list") return FakeMcpServer::json_reply(FakeMcpServer::result_message(message["id"], list_result));
        if (method == "tools/call") {
            json reply = call_reply;
            reply["id"] = message["id"];
            return FakeMcpServer::json_reply(reply);
        }
        return std::nullopt;
    });

    for (json result : {json::object(), json{{"tools", "nope"}}, json{{"tools", nullptr}}}) {
        list_result = result;
        auto tools = block_on(connector->list_tools());
        ASSERT_TRUE(tools) << result;
        EXPECT_TRUE(tools->empty());
    }
    list_result = {{"tools", {{{"name", "a"}, {"inputSchema", json::object()}}, {{"inputSchema", json::object()}}}},
                   {"nextCursor", "2"}};
    auto bad_tool = block_on(connector->list_tools());
    ASSERT_FALSE(bad_tool);
    EXPECT_EQ(bad_tool.error().code, codes::PARSE_ERROR);
    EXPECT_TRUE(bad_tool.error().message.starts_with("parse tool: ")) << bad_tool.error().message;

    call_reply = {{"jsonrpc", "2.0"}};
    auto no_result = block_on(connector->call_tool("x", nullptr));
    ASSERT_FALSE(no_result);
    EXPECT_EQ(no_result.error().code, codes::PARSE_ERROR);
    EXPECT_TRUE(no_result.error().message.starts_with("parse tool result: ")) << no_result.error().message;

    call_reply = {{"jsonrpc", "2.0"}, {"result", {{"content", json::array()}, {"isError", true}}}};
    auto tool_failure = block_on(connector->call_tool("x", nullptr));
    ASSERT_TRUE(tool_failure);
    EXPECT_EQ(tool_failure->is_error, true);

    call_reply = {{"jsonrpc", "2.0"}, {"error", {{"code", -32602}, {"message", "bad"}, {"data", nullptr}}}};
    auto rpc_error = block_on(connector->call_tool("x", nullptr));
    ASSERT_FALSE(rpc_error);
    EXPECT_EQ(rpc_error.error(), (ConnectorError{-32602, "bad", json(nullptr)}));
}

TEST(HttpMcpConnector, an_unreachable_server_gives_not_running_and_one_warning) {
    auto port = closed_port();
    auto url = fmt::format("http://127.0.0.1:{}/mcp", port);
    HttpMcpConnector connector("custom-one", url, quick_config());
    log::CaptureSink capture;
    auto result = block_on(connector.list_tools());
    ASSERT_FALSE(result);
    const std::string chain = fmt::format("error connecting to 127.0.0.1:{}: Connection refused", port);
    EXPECT_EQ(result.error(),
              ConnectorError::make(codes::NOT_RUNNING,
                                   fmt::format("Could not reach the local MCP server at {}. Is it running? ({})", url, chain)));
    EXPECT_EQ(capture.messages(LOG_TARGET),
              (std::vector<std::string>{fmt::format("[mcp] url={} method=initialize stage=Request request_timeout_ms=60000 "
                                                    "timed_out=false connect_error=true: {}",
                                                    url, chain)}));

    // User-info never reaches messages or log lines; query and fragment, where
    // servers take keys, stay out of the log (the user's message keeps them).
    HttpMcpConnector secret("custom-two", fmt::format("http://me:hunter2@127.0.0.1:{}/mcp?api_key=s3cret#frag", port),
                            quick_config());
    capture.clear();
    auto hidden = block_on(secret.list_tools());
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().message.find("hunter2"), std::string::npos) << hidden.error().message;
    EXPECT_NE(hidden.error().message.find(fmt::format("http://127.0.0.1:{}/mcp?api_key=s3cret#frag", port)),
              std::string::npos);
    const auto lines = capture.messages();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        for (const char* secret_part : {"hunter2", "api_key", "s3cret", "frag"})
            EXPECT_EQ(line.find(secret_part), std::string::npos) << line;
    }
    EXPECT_NE(lines[0].find(fmt::format("url=http://127.0.0.1:{}/mcp ", port)), std::string::npos) << lines[0];
}

TEST(HttpMcpConnector, log_lines_show_the_endpoint_without_user_info_query_or_fragment) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8000/mcp", "http://127.0.0.1:8000/mcp"},
        {"http://127.0.0.1:8000/mcp?api_key=k", "http://127.0.0.1:8000/mcp"},
        {"http://u:p@localhost:8000/mcp#part", "http://localhost:8000/mcp"},
        {"http://localhost:8000?token=t", "http://localhost:8000"},
        {"http://localhost:8000/a#b?c", "http://localhost:8000/a"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(logged_url(url), shown) << url;
}

TEST(HttpMcpConnector, slow_heads_and_streams_held_open_time_out_as_outcome_unknown) {
    FakeMcpServer server;
    // Long enough for a held-open stream's head to arrive first on a busy machine.
    auto config = quick_config();
    config.call_timeout = 1500ms;
    auto connector = connect_to(server, config);
    ASSERT_TRUE(block_on(connector->list_tools()));
    struct Case {
        const char* stage;
        bool stream;
    };
    for (const auto& c : {Case{"Request", false}, Case{"SseBody", true}}) {
        server.set_script([&](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
            if (!is_call(message)) return std::nullopt;
            if (c.stream) return FakeMcpServer::event_stream({": waiting\n\n"}, true);
            auto reply = FakeMcpServer::json_reply(FakeMcpServer::result_message(message["id"], {{"content", json::array()}}));
            reply.head_delay = 10min;
            return reply;
        });
        log::CaptureSink capture;
        auto result = block_on(connector->call_tool("ping", json::object()));
        ASSERT_FALSE(result) << c.stage;
        EXPECT_EQ(result.error().code, codes::OUTCOME_UNKNOWN);
        EXPECT_TRUE(result.error().message.starts_with(
            fmt::format("The local MCP server at {} timed out (tools/call, {}). If the call was accepted, it may "
                        "still be executing. (",
                        server.url(), c.stage)))
            << result.error().message;
        auto lines = capture.messages(LOG_TARGET);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(fmt::format("[mcp] url={} method=tools/call stage={} request_timeout_ms=1500 "
                                                     "timed_out=true connect_error=false: ",
                                                     server.url(), c.stage)))
            << lines[0];
    }
    EXPECT_EQ(server.count("tools/call"), 2u);  // never retried
}

TEST(HttpMcpConnector, the_budget_covers_the_handshake_and_the_call) {
    FakeMcpServer server;
    // Each step well within its own limit, the two together past the budget.
    auto config = quick_config();
    config.call_budget = 1s;
    server.set_script([](const RecordedRequest&, const json& message) -> std::optional<FakeReply> {
        auto method = message.value("method", "");
        if (method != "initialize" && method != "tools/call") return std::nullopt;
        auto reply = FakeMcpServer::json_reply(FakeMcpServer::result_message(message["id"], {{"content", json::array()}}),
                                               method == "initialize" ? std::optional<std::string>("s") : std::nullopt);
        reply.head_delay = 600ms;
        return reply;
    });
    auto connector = connect_to(server, config);
    log::CaptureSink capture;
    auto result = block_on(connector->call_tool("ping", json::object()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              ConnectorError::make(codes::OUTCOME_UNKNOWN,
                                   fmt::format("MCP server at {} did not respond within 1s. If the call was accepted, "
                                               "it may still be executing.",
                                               server.url())));
    EXPECT_EQ(capture.messages(LOG_TARGET),
              (std::vector<std::string>{fmt::format("[mcp] url={} method=tools/call stage=rpc_budget budget_ms=1000; "
                                                    "initialization, session-lock waiting and retries count toward "
                                                    "this budget",
                                                    server.url())}));
}

TEST(HttpMcpConnector, unreal_takes_its_url_from_the_environment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::string url;
    };
    const Case cases[] = {
        {nullptr, "http://127.0.0.1:8000/mcp"},
        {"http://127.0.0.1:9123/x", "http://127.0.0.1:9123/x"},
        {"", ""},
        {"http://127.0.0.1:9123/\xFF", "http://127.0.0.1:8000/mcp"},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("DREVON_UNREAL_MCP_URL", c.value, 1);
        else
            ::unsetenv("DREVON_UNREAL_MCP_URL");
        auto connector = HttpMcpConnector::unreal();
        EXPECT_EQ(connector->slug(), "unreal");
        EXPECT_EQ(connector->url(), c.url);
    }
    ::setenv("DREVON_UNREAL_MCP_URL", "", 1);
    auto empty = block_on(HttpMcpConnector::unreal()->list_tools());
    ::unsetenv("DREVON_UNREAL_MCP_URL");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), ConnectorError::make(codes::NOT_RUNNING,
                                                  "Could not reach the local MCP server at . Is it running? (invalid "
                                                  "URL: empty URL)"));
}

TEST(McpReplies, json_rpc_error_objects) {
    struct Case {
        const char* reply;
        std::optional<ConnectorError> error;
    };
    const Case cases[] = {
        {R"({"result":{}})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"({"error":{"code":-32602,"message":"bad"}})", ConnectorError::make(-32602, "bad")},
        {R"({"error":{"code":"-32602","message":""}})", ConnectorError::make(-32000, "")},
        {R"({"error":null})", ConnectorError::make(-32000, "unknown MCP error")},
        {R"({"error":"text"})", ConnectorError::make(-32000, "unknown MCP error")},
        {R"({"error":{"code":1.0}})", ConnectorError::make(-32000, "unknown MCP error")},
        {R"({"error":{"code":9223372036854775808}})", ConnectorError::make(-32000, "unknown MCP error")},
        {R"({"error":{"code":4294967297}})", ConnectorError::make(1, "unknown MCP error")},
        {R"({"error":{"code":-1,"data":null}})", ConnectorError{-1, "unknown MCP error", json(nullptr)}},
        {R"({"error":{"code":-1,"data":{"a":[1]}}})", ConnectorError{-1, "unknown MCP error", json{{"a", {1}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(stdio_mcp::check_rpc_error(json::parse(c.reply)), c.error) << c.reply;
}

TEST(McpReplies, events_pick_the_answer_by_id_and_keep_the_last_other_response) {
    struct Case {
        const char* event;
        bool answers;
        std::optional<json> fallback_after;
    };
    const json old = json{{"id", 1}, {"result", "old"}};
    const Case cases[] = {
        {"data: {\"id\":3,\"result\":1}\r\n\r\n", true, old},
        {"data: {\"id\":3,\"error\":null}\n\n", true, old},
        {"data: {\"id\":\"3\",\"result\":1}\n\n", false, json{{"id", "3"}, {"result", 1}}},
        {"data: {\"id\":3.0,\"result\":1}\n\n", false, json{{"id", 3.0}, {"result", 1}}},
        {"data: {\"result\":1}\n\n", false, json{{"result", 1}}},
        {"data: {\"id\":3,\"method\":\"ping\"}\n\n", false, old},
        {"data: [1]\n\n", false, old},
        {"data: {\"id\":3,\n\n", false, old},
        {"event: ping\n\n", false, old},
    };
    for (const auto& c : cases) {
        std::optional<json> fallback = old;
        auto answer = process_sse_event(c.event, 3, fallback);
        EXPECT_EQ(answer.has_value(), c.answers) << c.event;
        EXPECT_EQ(fallback, c.fallback_after) << c.event;
    }
}
