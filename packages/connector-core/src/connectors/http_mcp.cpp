/*
 * Sends JSON-RPC requests to an MCP server by HTTP POST and turns the answers into tool lists and
 * tool results. Both public calls go through rpc, which bounds the total time, into rpc_inner,
 * which makes sure a session exists, sends the request and repeats it once when the status
 * suggests the session is gone. send_rpc does one exchange and reads the body as plain JSON or as
 * an event stream. Concurrent calls share the session cache, which is touched only under the
 * session lock; the handshake runs under that lock, ordinary requests run outside it.
 */
#include "connectors/http_mcp.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "connectors/stdio_mcp.hpp"
#include "net/sse.hpp"
#include "net/url.hpp"
#include "runtime/timeout.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::connectors::http_mcp {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_JSON_DEPTH = 128;

// Compact output. Invalid UTF-8 is written as the replacement character, where the library's
// default handler would throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

long long whole_ms(Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A header value when every byte is visible ASCII or a tab; else none.
std::optional<std::string> visible_ascii(std::optional<std::string_view> value) {
    // One unsuitable byte discards the whole value, so a session id containing one is treated as
    // if the server had sent none.
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return std::string(*value);
}

// Nesting depth of JSON text (brackets outside strings); stops counting past `limit`.
bool deeper_than(std::string_view text, std::size_t limit) {
    // Only depth is measured here; whether brackets match is left to the parser. With a limit of
    // 128, the 129th open bracket ends the scan.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // An escape covers exactly one character, so an escaped quote does not end the string,
            // while a quote after an escaped backslash does.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket must not wrap the unsigned depth around.
            if (depth > 0) --depth;
        }
    }
    return false;
}

// One JSON value of any kind. Duplicate keys keep the last value; nesting is
// limited so that no later writer recurses without bound.
std::expected<json, std::string> parse_message(std::string_view text) {
    // Runs before the parser so that no deeply nested value is ever built.
    if (deeper_than(text, MAX_JSON_DEPTH)) return std::unexpected("recursion limit exceeded");
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        std::string_view what = error.what();
        // The library's messages begin with a bracketed exception name and number; only the
        // readable part after it is kept. The view points into the exception, so it is copied
        // before the handler ends.
        if (auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string_view::npos)
            what.remove_prefix(end + 2);
        return std::unexpected(std::string(what));
    }
}

// Gives the name used in log lines and error texts; it does not affect what is sent.
std::string method_of(const json& message) {
    if (message.is_object())
        if (auto method = message.find("method"); method != message.end() && method->is_string())
            return method->get<std::string>();
    return "unknown";
}

}  // namespace

std::string_view stage_name(HttpStage stage) {
    switch (stage) {
        case HttpStage::Request: return "Request";
        case HttpStage::JsonBody: return "JsonBody";
        case HttpStage::SseBody: return "SseBody";
    }
    return "Request";
}

// Both reply formats are offered because read_reply_body handles either, chosen by the content
// type of the answer.
std::vector<std::pair<std::string, std::string>> default_headers() {
    return {{"Content-Type", "application/json"},
            {"Accept", "application/json, text/event-stream"},
            {"mcp-protocol-version", std::string(PROTOCOL_VERSION)}};
}

// Returns the message only when its id equals the expected one. Any other message with a result or
// an error is kept in fallback, where a later one replaces an earlier one. With 7 expected, id 7
// is returned at once, while the string "7", id 8 or a missing id goes to fallback. Unreadable
// events and notifications are skipped, so they don't end the stream.
std::optional<json> process_sse_event(std::string_view event, std::int64_t expected_id,
                                      std::optional<json>& fallback) {
    std::string data = net::sse_event_data(event);
    if (data.empty()) return std::nullopt;
    auto parsed = parse_message(data);
    if (!parsed) return std::nullopt;
    json& value = *parsed;
    if (!value.is_object() || (!value.contains("result") && !value.contains("error"))) return std::nullopt;
    if (auto id = value.find("id"); id != value.end()) {
        bool matches = false;
        // Tested first because the library counts unsigned numbers as integers too. The sign check
        // keeps a negative expected id from turning into a huge unsigned number that could match.
        if (id->is_number_unsigned())
            matches = expected_id >= 0 && id->get<std::uint64_t>() == static_cast<std::uint64_t>(expected_id);
        else if (id->is_number_integer())
            matches = id->get<std::int64_t>() == expected_id;
        if (matches) return std::move(value);
    }
    fallback = std::move(value);
    return std::nullopt;
}

std::string logged_url(std::string_view url) {
    auto shown = net::url_without_userinfo(url);
    // Cuts the query and fragment, so a path such as /mcp?a=1 is logged as /mcp. Without either,
    // the search yields npos and the minimum keeps the full length.
    shown.resize(std::min(shown.find_first_of("?#"), shown.size()));
    return shown;
}

// Logs the failure and maps it to a connector error. The order of the tests matters: a timeout at
// any stage leaves the outcome unknown, a failure while reading the body means the server did
// answer, and what remains is a server that could not be reached.
ConnectorError http_request_error(const net::HttpError& error, std::string_view url, std::string_view method,
                                  Duration request_timeout, HttpStage stage) {
    const std::string chain = error.text();
    const auto stage_text = stage_name(stage);
    log::warn(LOG_TARGET,
              "[mcp] url={} method={} stage={} request_timeout_ms={} timed_out={} connect_error={}: {}", logged_url(url), method,
              stage_text, whole_ms(request_timeout), error.timed_out, error.is_connect(), chain);
    if (error.timed_out)
        return ConnectorError::make(
            codes::OUTCOME_UNKNOWN,
            fmt::format("The local MCP server at {} timed out ({}, {}). If the call was accepted, it may still be "
                        "executing. ({})",
                        url, method, stage_text, chain));
    if (stage != HttpStage::Request)
        return ConnectorError::make(codes::PARSE_ERROR,
                                    fmt::format("Could not read MCP response ({}, {}): {}", method, stage_text, chain));
    return ConnectorError::make(
        codes::NOT_RUNNING, fmt::format("Could not reach the local MCP server at {}. Is it running? ({})", url, chain));
}

ConnectorError http_error(std::string_view url, std::uint16_t status) {
    return ConnectorError::make(codes::HTTP_ERROR_STATUS,
                                fmt::format("MCP server at {} returned {}", url, net::status_line_text(status)));
}

// Members are initialized in the order the class declares them, so url_ must be declared before
// shown_url_, which is derived from it. Log lines and error texts use shown_url_, requests use
// url_.
HttpMcpConnector::HttpMcpConnector(std::string slug, std::string url, HttpMcpConfig config)
    : slug_(std::move(slug)), url_(std::move(url)), shown_url_(net::url_without_userinfo(url_)), config_(config) {
    net::HttpClientOptions options;
    options.connect_timeout = config_.connect_timeout;
    // Building a client with only a connect limit does not fail; the default
    // client stands in if it ever does.
    if (auto client = net::HttpClient::create(std::move(options))) client_ = std::move(*client);
}

std::shared_ptr<HttpMcpConnector> HttpMcpConnector::unreal(HttpMcpConfig config) {
    std::string url(UNREAL_DEFAULT_URL);
    // The variable's name is copied into a string because getenv needs a terminated one. A value
    // that is not valid UTF-8 is ignored and the default address stays.
    if (const char* value = std::getenv(std::string(UNREAL_URL_VARIABLE).c_str());
        value && util::is_valid_utf8(value))
        url = value;
    return std::make_shared<HttpMcpConnector>("unreal", std::move(url), config);
}

net::HttpRequest HttpMcpConnector::post_request(std::string body, Duration request_timeout,
                                                const std::optional<std::string>& session_id) const {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = default_headers();
    // Sent only once the server has handed out an id; a server without sessions never sees this
    // header.
    if (session_id) request.headers.emplace_back("mcp-session-id", *session_id);
    request.body = std::move(body);
    request.timeout = request_timeout;
    return request;
}

// Performs one exchange. A status outside 200 to 299 is not an error here: it comes back as a
// reply without a body, so callers must check the status before they touch the body.
Task<Result<McpHttpReply>> HttpMcpConnector::send_rpc(const json& message, Duration request_timeout,
                                                      std::optional<std::string> session_id,
                                                      std::int64_t expected_id) {
    const std::string method = method_of(message);
    // Arguments are built before the co_await: g++ 12 may destroy temporaries of
    // a full-expression holding a co_await twice.
    auto request = post_request(dump(message), request_timeout, session_id);
    auto response = co_await client_.send(std::move(request));
    if (!response)
        co_return std::unexpected(
            http_request_error(response.error(), shown_url_, method, request_timeout, HttpStage::Request));

    McpHttpReply reply;
    reply.status = response->status();
    reply.session_id = visible_ascii(response->headers().get("mcp-session-id"));
    if (reply.status < 200 || reply.status > 299) co_return reply;  // the body is never read

    auto body = co_await read_reply_body(*response, expected_id, method, request_timeout);
    if (!body) co_return std::unexpected(std::move(body.error()));
    reply.body = std::move(*body);
    co_return reply;
}

// An event stream when the content type says so (case-sensitive, parameters
// allowed), else JSON whatever the type.
Task<Result<json>> HttpMcpConnector::read_reply_body(net::HttpResponse& response, std::int64_t expected_id,
                                                     const std::string& method, Duration request_timeout) {
    const std::string content_type = visible_ascii(response.headers().get("content-type")).value_or("");
    if (content_type.starts_with("text/event-stream"))
        co_return co_await read_event_stream(response, expected_id, method, request_timeout);
    co_return co_await read_json_body(response, method, request_timeout);
}

Task<Result<json>> HttpMcpConnector::read_json_body(net::HttpResponse& response, const std::string& method,
                                                    Duration request_timeout) {
    auto body = co_await response.read_all(std::numeric_limits<std::size_t>::max());
    if (!body)
        co_return std::unexpected(
            http_request_error(body.error(), shown_url_, method, request_timeout, HttpStage::JsonBody));
    auto parsed = parse_message(*body);
    if (!parsed) {
        // Text that is not valid JSON is wrapped as a receive error, so it is logged and mapped by
        // the same function as a failed read.
        net::HttpError error;
        error.kind = net::HttpError::Kind::receive;
        error.chain = util::ErrorChain(parsed.error()).context("error decoding response body");
        co_return std::unexpected(http_request_error(error, shown_url_, method, request_timeout, HttpStage::JsonBody));
    }
    co_return std::move(*parsed);
}

// Read as it arrives; the answer ends the read (the rest of the stream is
// dropped with its connection).
Task<Result<json>> HttpMcpConnector::read_event_stream(net::HttpResponse& response, std::int64_t expected_id,
                                                       const std::string& method, Duration request_timeout) {
    // Holds an unfinished event between chunks, since a chunk may end in the middle of one.
    net::SseEventSplitter splitter;
    std::optional<json> fallback;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk)
            co_return std::unexpected(
                http_request_error(chunk.error(), shown_url_, method, request_timeout, HttpStage::SseBody));
        // An empty chunk marks the end of the stream.
        if (chunk->empty()) break;
        splitter.feed(*chunk);
        // One chunk can complete several events, so all of them are taken before the next read.
        while (auto event = splitter.next_event())
            if (auto answer = process_sse_event(*event, expected_id, fallback)) co_return std::move(*answer);
    }
    // The last event may lack its closing blank line, so what is left in the splitter gets checked
    // too.
    if (auto answer = process_sse_event(splitter.finish(), expected_id, fallback)) co_return std::move(*answer);
    // Used only after the stream has ended, so an answer with the right id wins even when it
    // arrives after a fallback.
    if (fallback) co_return std::move(*fallback);
    co_return std::unexpected(
        ConnectorError::make(codes::PARSE_ERROR, "SSE stream ended without a JSON-RPC response"));
}

// The caller must hold the session lock, because this writes the cache. The cache is filled only
// after the server has accepted the handshake; on an earlier error it stays uninitialized and the
// next call tries again.
Task<Result<void>> HttpMcpConnector::initialize_locked() {
    const std::int64_t id = take_id();
    json message = {{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "initialize"},
                    {"params",
                     {{"protocolVersion", PROTOCOL_VERSION},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "drevon-connector"}, {"version", "0.1.0"}}}}}};
    // The handshake carries no session id, as the server assigns one in its reply.
    std::optional<std::string> no_session;
    auto reply = co_await send_rpc(message, config_.handshake_timeout, std::move(no_session), id);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299) co_return std::unexpected(http_error(shown_url_, reply->status));
    // The body is present because send_rpc fills it for every status that passed the check above.
    if (auto error = stdio_mcp::check_rpc_error(*reply->body)) co_return std::unexpected(std::move(*error));

    // Sent while the lock is still held, so no other call can use the new session before the
    // server has been notified.
    co_await post_initialized(reply->session_id);
    cache_.initialized = true;
    cache_.session_id = reply->session_id;
    co_return Result<void>{};
}

// The notification's outcome (any status, or a failure) does not matter; its
// body is not read.
Task<void> HttpMcpConnector::post_initialized(std::optional<std::string> session_id) {
    auto body = dump(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}});
    // The handshake limit also bounds how long this notification can hold up calls waiting for the
    // session lock.
    auto request = post_request(std::move(body), config_.handshake_timeout, session_id);
    (void)co_await client_.send(std::move(request));
}

// Runs at most two attempts. Only the statuses 400, 401 and 404 lead to the second one; transport
// failures, other statuses and JSON-RPC errors end the call at once.
Task<Result<json>> HttpMcpConnector::rpc_inner(std::string method, json params, Duration request_timeout) {
    bool retried = false;
    // Built once, taking the parameters over; an attempt only sets its own id.
    json request = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", method}, {"params", std::move(params)}};
    for (;;) {
        std::optional<std::string> session_id;
        {
            // Held across the handshake so that calls arriving together perform it once, and
            // released before the request so that one slow call does not block the others. The
            // session id is copied out for use after the release.
            auto guard = co_await session_.lock();
            if (!cache_.initialized) {
                auto initialized = co_await initialize_locked();
                if (!initialized) co_return std::unexpected(std::move(initialized.error()));
            }
            session_id = cache_.session_id;
        }

        // Every attempt gets its own id, which is also the one the event stream reader looks for.
        const std::int64_t id = take_id();
        request["id"] = id;
        auto reply = co_await send_rpc(request, request_timeout, session_id, id);
        // Not sent again: after a timeout the server may still be executing the call, and a repeat
        // could run it twice.
        if (!reply) co_return std::unexpected(std::move(reply.error()));

        const auto status = reply->status;
        if (status == 400 || status == 401 || status == 404) {
            // The server no longer knows the session: start a new one, once.
            {
                auto guard = co_await session_.lock();
                // Cleared before the retry check, so even when this call gives up, the next one
                // begins with a new handshake.
                cache_ = McpSessionCache{};
            }
            if (retried) co_return std::unexpected(http_error(shown_url_, status));
            retried = true;
            continue;
        }
        if (status < 200 || status > 299) co_return std::unexpected(http_error(shown_url_, status));

        json& message = *reply->body;
        if (auto error = stdio_mcp::check_rpc_error(message)) co_return std::unexpected(std::move(*error));
        // An answer without a result, or one that is not an object, counts as an empty object and
        // not as a failure.
        if (message.is_object())
            if (auto result = message.find("result"); result != message.end()) co_return std::move(*result);
        co_return json::object();
    }
}

// Puts one limit around everything rpc_inner does. The request timeout applies to each attempt
// separately, so a handshake and two attempts could together take far longer than it allows.
// Running out of budget is reported as an unknown outcome because the request may already have
// been delivered.
Task<Result<json>> HttpMcpConnector::rpc(std::string method, json params, Duration request_timeout,
                                         Duration budget) {
    auto inner = rpc_inner(method, std::move(params), request_timeout);
    auto outcome = co_await runtime::timeout(budget, std::move(inner));
    if (outcome) co_return std::move(*outcome);
    log::warn(LOG_TARGET,
              "[mcp] url={} method={} stage=rpc_budget budget_ms={}; initialization, session-lock waiting and "
              "retries count toward this budget",
              logged_url(shown_url_), method, whole_ms(budget));
    // The message counts whole seconds and drops the remainder, so 1500 ms reads as 1s; the log
    // line above has the exact milliseconds.
    co_return std::unexpected(ConnectorError::make(
        codes::OUTCOME_UNKNOWN,
        fmt::format("MCP server at {} did not respond within {}s. If the call was accepted, it may still be executing.",
                    shown_url_, std::chrono::duration_cast<std::chrono::seconds>(budget).count())));
}

Task<Result<std::vector<ToolDescriptor>>> HttpMcpConnector::list_tools() {
    std::string method = "tools/list";
    json params = json::object();
    auto result = co_await rpc(std::move(method), std::move(params), config_.list_timeout, config_.list_budget);
    if (!result) co_return std::unexpected(std::move(result.error()));
    std::vector<ToolDescriptor> tools;
    // A result that is not an object, or has no array under "tools", means no tools and not an
    // error.
    if (!result->is_object()) co_return tools;
    auto listed = result->find("tools");
    if (listed == result->end() || !listed->is_array()) co_return tools;
    tools.reserve(listed->size());
    for (const auto& item : *listed) {
        // One unreadable descriptor fails the whole listing, so callers never get a partial list.
        auto tool = read_tool_descriptor(item);
        if (!tool)
            co_return std::unexpected(ConnectorError::make(codes::PARSE_ERROR, fmt::format("parse tool: {}", tool.error())));
        tools.push_back(std::move(*tool));
    }
    co_return tools;
}

// Uses the call limits, set separately from the listing ones. A JSON-RPC error or a result that
// cannot be read becomes a connector error; anything read_tool_result accepts is passed on as it
// is.
Task<Result<ToolResult>> HttpMcpConnector::call_tool(std::string name, json arguments) {
    json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
    std::string method = "tools/call";
    auto result = co_await rpc(std::move(method), std::move(params), config_.call_timeout, config_.call_budget);
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto read = read_tool_result(*result);
    if (!read)
        co_return std::unexpected(
            ConnectorError::make(codes::PARSE_ERROR, fmt::format("parse tool result: {}", read.error())));
    co_return std::move(*read);
}

}  // namespace drevon_connector_core::connectors::http_mcp
