#include "connectors/plugin_link.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/fake_plugin.hpp"
#include "support/loopback.hpp"
#include "support/reactor.hpp"
#include "support/temp_dir.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace drevon_connector_core::connectors::plugin_link;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Limits far above what loopback work needs, so only a hang meets them; a test
// that needs a limit hit sets a small one against a reply held for minutes.
LinkConfig quick() {
    LinkConfig config;
    config.connect_timeout = 60s;
    config.hello_timeout = 60s;
    config.request_timeout = 60s;
    // Tests that reconnect wait out this pause for real, so it is short, unlike the limits above.
    config.retry_pause = 20ms;
    return config;
}

constexpr auto HELD = std::chrono::minutes(10);  // a reply that never comes within a test

// Builds the four-byte length that precedes a frame, highest byte first. The casts keep the low 8
// bits of each shift, so 67108865 (0x04000001) becomes the bytes 04 00 00 01. The braced list
// makes a string of exactly four characters, zero bytes included, which a plain C string would cut
// short.
std::string header(std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

// Replaces the content of an existing file, which the token change below relies on. The stream is
// a temporary, so it is flushed and closed before the function returns and the link can read the
// text at once.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Blocks until the exchange is over. With no retries by default, a test sees the outcome of a
// single attempt unless it asks for more.
LinkResult<json> send(PluginLink& link, std::string command = "get_scene_info", json params = json::object(),
                      std::uint8_t retries = 0) {
    return run(link.send(std::move(command), std::move(params), retries));
}

}  // namespace

// What each kind of reply turns into, and whether the connection survives it.
TEST(PluginLink, replies_map_to_results_and_errors) {
    struct Case {
        std::string name;
        PluginAction action;
        LinkResult<json> expected;
        // Whether the link should still hold its connection after the reply, checked apart from
        // the result because an error reply can leave the connection usable.
        bool stays_open;
    };
    PluginAction slow = PluginAction::success(json::object());
    slow.delay = HELD;
    // The header promises 10 bytes but only 2 follow. Closing is what makes this a cut reply: with
    // the connection left open, the link would be waiting for the other 8.
    PluginAction cut = PluginAction::raw(header(10) + "{}");
    cut.close = true;
    // The first five replies are whole frames, so the connection stays open even when they report
    // an error. Only the status "error" counts as failure: "done" with result 5 gives 5, and a
    // missing result gives an empty object. In the unframed case the opening brace alone, read as
    // the top byte of a length, would mean at least 0x7B000000 bytes, far over the limit, yet the
    // caller must get the advice to update and not the message about length.
    const std::vector<Case> cases = {
        {"result", PluginAction::success({{"objects", 3}}), json{{"objects", 3}}, true},
        {"no result", PluginAction::frame(R"({"status":"success"})"), json::object(), true},
        {"other status", PluginAction::frame(R"({"status":"done","result":5})"), json(5), true},
        {"error status", PluginAction::frame(R"({"status":"error","message":"No object named Cube"})"),
         std::unexpected(LinkError::sentence("No object named Cube")), true},
        {"error without message", PluginAction::frame(R"({"status":"error"})"),
         std::unexpected(LinkError::sentence("Unknown error from SketchUp")), true},
        {"hang-up after reading", PluginAction::hang_up(), std::unexpected(LinkError::interrupted()), false},
        {"unframed", PluginAction::raw(R"({"status":"success"})"),
         std::unexpected(LinkError::sentence(
             "SketchUp sent an unframed response: the installed SketchUp plug-in predates length-prefixed framing. "
             "Update the plug-in from the Zelvo connector.")),
         false},
        {"zero length", PluginAction::raw(header(0)),
         std::unexpected(LinkError::sentence("Invalid response frame length 0 from SketchUp (limit 67108864 bytes).")),
         false},
        {"length over the limit", PluginAction::raw(header(67'108'865)),
         std::unexpected(
             LinkError::sentence("Invalid response frame length 67108865 from SketchUp (limit 67108864 bytes).")),
         false},
        {"cut short", cut, std::unexpected(LinkError::interrupted()), false},
        {"slow reply", slow,
         std::unexpected(LinkError::sentence("Timeout waiting for SketchUp response - try simplifying your request")),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlugin plugin;
        plugin.set_script([&](const json&, std::size_t) { return c.action; });
        LinkConfig config = quick();
        // Only the slow reply has a delay. The other cases keep the long limit, so a busy machine
        // cannot turn them into timeouts.
        if (c.action.delay > 0s) config.request_timeout = 300ms;
        PluginLink link("SketchUp", plugin.port(), std::nullopt, config);
        EXPECT_EQ(send(link), c.expected);
        EXPECT_EQ(link.connected(), c.stays_open);
        // One request even for the interrupted cases, since no retry was allowed.
        EXPECT_EQ(plugin.requests().size(), 1u);
    }
}

// Each round trip has the whole time limit to itself, however long the
// connection has been open or idle; only the round trip that overruns it ends
// the connection.
TEST(PluginLink, time_limit_runs_per_round_trip_and_spares_an_idle_connection) {
    FakePlugin plugin;
    plugin.set_script([](const json& request, std::size_t) {
        PluginAction action = PluginAction::success(json::object());
        // The delay travels in the request, so one script serves calls of different lengths. HELD
        // is 600000 ms, which fits an int.
        action.delay = std::chrono::milliseconds(request["params"]["delay"].get<int>());
        return action;
    });
    LinkConfig config = quick();
    // Chosen against the waits below: three calls of 800 ms add up to 2400 ms and the idle spell
    // lasts 2500 ms, both past 2000 ms. A limit counted from the opening of the connection, or
    // left running between calls, would end it.
    config.request_timeout = 2s;
    PluginLink link("Blender", plugin.port(), std::nullopt, config);
    auto call = [&](std::chrono::milliseconds delay) {
        return send(link, "get_scene_info", {{"delay", delay.count()}});
    };

    // Three calls of 800 ms: together past the limit, each well within it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(800ms), json::object()) << i;
    // Idle for longer than the limit, with the reactor running.
    run(runtime::sleep_for(2500ms));
    EXPECT_EQ(call(0ms), json::object());
    // Still the first connection, so the calls above did not succeed by quietly reconnecting.
    EXPECT_EQ(link.connections(), 1u);

    EXPECT_EQ(call(HELD), std::unexpected(LinkError::sentence(
                             "Timeout waiting for Blender response - try simplifying your request")));
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(call(0ms), json::object());
    EXPECT_EQ(link.connections(), 2u);
    EXPECT_EQ(plugin.connections_accepted(), 2u);
}

// A caller that gives up mid round trip leaves the reply unread; the link
// drops that connection, so the next call cannot take the old reply for its own.
TEST(PluginLink, round_trip_abandoned_by_its_caller_closes_the_connection) {
    FakePlugin plugin;
    plugin.set_script([](const json& request, std::size_t) {
        // Echoes the parameters, so a reply shows which request it answers.
        PluginAction action = PluginAction::success(request["params"]);
        action.delay = std::chrono::milliseconds(request["params"]["delay"].get<int>());
        return action;
    });
    PluginLink link("Blender", plugin.port(), std::nullopt, quick());
    const json slow = {{"delay", std::chrono::milliseconds(HELD).count()}};
    // Given up once the plug-in holds the request, so its reply is surely unread.
    auto answered = run([&]() -> runtime::Task<bool> {
        auto executor = co_await runtime::current_executor();
        auto sending = runtime::spawn(executor, link.send("get_scene_info", slow, 0));
        auto received = eventually([&] { return plugin.requests().size() == 1; }, 60s);
        EXPECT_TRUE(co_await std::move(received));
        sending.abort();
        // Waits for the aborted task to finish, so the checks on the link below run after the send
        // has let go of it.
        auto joined = co_await sending.join();
        // True only if the task ended with a value and that value is a success, so both a
        // cancelled task and a returned error count as unanswered.
        co_return joined && *joined;
    }());
    EXPECT_FALSE(answered);
    EXPECT_FALSE(link.connected());
    // Differs from the slow request's parameters, so the echo would give away an old reply taken
    // for this one.
    const json fast = {{"delay", 0}, {"n", 2}};
    EXPECT_EQ(send(link, "get_scene_info", fast), fast);
    EXPECT_EQ(link.connections(), 2u);
}

TEST(PluginLink, reply_that_is_not_json_keeps_the_connection) {
    FakePlugin plugin;
    // The frame itself is sound and only its content is bad, so the link has read up to the end of
    // the reply and the next one starts in the right place.
    plugin.set_script([](const json&, std::size_t) { return PluginAction::frame("not json"); });
    PluginLink link("Blender", plugin.port(), std::nullopt, quick());
    auto outcome = send(link);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, LinkError::Kind::Message);
    EXPECT_TRUE(outcome.error().message.starts_with("Invalid response from Blender: ")) << outcome.error().message;
    EXPECT_TRUE(link.connected());
    // The result is again an error and is ignored. The call is there to show, by the count below,
    // that the same connection is used.
    send(link);
    EXPECT_EQ(plugin.connections_accepted(), 1u);
}

TEST(PluginLink, reply_of_the_largest_frame_is_read) {
    // {"result":"xx…x","status":"success"}, exactly MAX_FRAME bytes.
    const std::string text(MAX_FRAME - 32, 'x');
    FakePlugin plugin;
    plugin.set_script([&](const json&, std::size_t) {
        PluginAction action = PluginAction::success(text);
        // The JSON around the text takes 32 characters, 11 before it and 21 after, so the body is
        // exactly MAX_FRAME bytes and the other 4 are the length header. If the reply's wording
        // changed, this check would show that the test no longer sits on the limit.
        EXPECT_EQ(action.bytes.size(), 4 + MAX_FRAME);
        return action;
    });
    LinkConfig config = quick();
    config.request_timeout = 5min;  // 64 MiB each way
    PluginLink patient("Rhino", plugin.port(), std::nullopt, config);
    auto outcome = send(patient);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->get_ref<const std::string&>().size(), text.size());
}

// The hello goes first on each new connection only, with the token as the
// file holds it minus surrounding white space.
TEST(PluginLink, hello_only_on_new_connections_and_counts_them) {
    TempDir dir;
    write_file(dir / "blender.token", "  secret-token\n");
    FakePlugin plugin("secret-token");
    PluginLink link("Blender", plugin.port(), dir / "blender.token", quick());

    std::vector<std::uint64_t> counts;
    ASSERT_TRUE(send(link, "get_scene_info", {{"a", 1}}));
    counts.push_back(link.connections());
    auto second = send(link, "get_scene_info", json::object());
    ASSERT_TRUE(second);
    counts.push_back(link.connections());
    // The plug-in restarts: the stale connection breaks, the retry reconnects.
    write_file(dir / "blender.token", "new-token");
    // Both sides now hold a new token, so reconnecting works only if the link reads the file again
    // for a new connection. The change comes before the connections are dropped, so the new hello
    // cannot meet the old token.
    plugin.set_token("new-token");
    plugin.drop_connections();
    // The one retry is needed here: the first attempt may go out on the dead connection and be
    // lost.
    ASSERT_TRUE(send(link, "capture_viewport", json::object(), 1));
    counts.push_back(link.connections());
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 1, 2}));

    const auto frames = plugin.frames();
    std::vector<std::pair<std::size_t, std::string>> seen;
    for (const auto& frame : frames) seen.emplace_back(frame.connection, frame.body);
    // Bodies are compared as text, which works because nlohmann::json keeps object keys in
    // alphabetical order: "params" and "token" come before "type".
    const std::vector<std::pair<std::size_t, std::string>> expected = {
        {1, R"({"token":"secret-token","type":"hello"})"},
        {1, R"({"params":{"a":1},"type":"get_scene_info"})"},
        {1, R"({"params":{},"type":"get_scene_info"})"},
        {1, R"({"params":{},"type":"capture_viewport"})"},
        {2, R"({"token":"new-token","type":"hello"})"},
        {2, R"({"params":{},"type":"capture_viewport"})"},
    };
    // The request written on the dead connection may or may not have reached
    // the plug-in before it hung up.
    std::vector<std::pair<std::size_t, std::string>> without_lost = expected;
    // Index 3 is the capture_viewport on connection 1, the one request that may have been lost.
    without_lost.erase(without_lost.begin() + 3);
    EXPECT_TRUE(seen == expected || seen == without_lost);
}

TEST(PluginLink, interrupted_exchange_is_repeated_only_when_retries_allow) {
    for (std::uint8_t retries : {0, 1}) {
        // Cast to int because a std::uint8_t would be printed as a character.
        SCOPED_TRACE(int(retries));
        FakePlugin plugin;
        // Connections are numbered from 1. Only the first hangs up, so a single retry is enough to
        // get an answer.
        plugin.set_script([](const json&, std::size_t connection) {
            return connection == 1 ? PluginAction::hang_up() : PluginAction::success("again");
        });
        PluginLink link("Blender", plugin.port(), std::nullopt, quick());
        auto outcome = send(link, "get_scene_info", json::object(), retries);
        if (retries == 0) {
            EXPECT_EQ(outcome, std::unexpected(LinkError::interrupted()));
            EXPECT_EQ(plugin.requests().size(), 1u);
        } else {
            EXPECT_EQ(outcome, json("again"));
            EXPECT_EQ(plugin.requests().size(), 2u);
        }
        // Each allowed retry costs one new connection here: 0 retries give 1, 1 retry gives 2.
        EXPECT_EQ(link.connections(), retries + 1u);
    }
}

TEST(PluginLink, failures_before_the_request_is_sent) {
    TempDir dir;
    write_file(dir / "good.token", "right");
    write_file(dir / "wrong.token", "wrong");
    // A folder cannot be read as a file whoever runs the test, whereas taking away read permission
    // would not stop root.
    std::filesystem::create_directory(dir / "folder.token");
    FakePlugin plugin("right");
    struct Case {
        std::string name;
        std::uint16_t port;
        std::optional<std::filesystem::path> token;
        LinkResult<json> expected;
    };
    // Each case has one thing wrong: the closed port is paired with the good token, and the token
    // cases use the listening port. The first three share the plain "not connected" error, while a
    // refused token gets its own sentence because the user can act on it.
    const std::vector<Case> cases = {
        {"nothing listens", FakePlugin::closed_port(), dir / "good.token", std::unexpected(LinkError::not_connected())},
        {"token file missing", plugin.port(), dir / "missing.token", std::unexpected(LinkError::not_connected())},
        {"token file unreadable", plugin.port(), dir / "folder.token", std::unexpected(LinkError::not_connected())},
        {"token refused", plugin.port(), dir / "wrong.token",
         std::unexpected(LinkError::sentence("Blender refused the connector's token. Retry the request; if this keeps "
                                             "happening, restart Blender."))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginLink link("Blender", c.port, c.token, quick());
        EXPECT_EQ(send(link), c.expected);
        EXPECT_FALSE(link.connected());
    }
    // The plug-in is shared by the cases, so this covers them all: a refused hello is not followed
    // by the request.
    EXPECT_TRUE(plugin.requests().empty());
}

// A listener that takes the connection (the kernel completes it) but never
// answers the hello: the hello's own time limit ends the attempt.
TEST(PluginLink, hello_without_an_answer_ends_at_its_time_limit) {
    TempDir dir;
    write_file(dir / "blender.token", "token");
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io);
    const std::uint16_t port = listen_on_loopback(silent);
    LinkConfig config = quick();
    // Far below the other limits, which stay at 60 s, so it is this one that ends the attempt.
    config.hello_timeout = 200ms;
    PluginLink link("Blender", port, dir / "blender.token", config);
    EXPECT_EQ(send(link), std::unexpected(LinkError::not_connected()));
    EXPECT_FALSE(link.connected());
    // The connection counts as soon as it is made, even though the hello on it was never answered
    // and the caller is told the link is not connected.
    EXPECT_EQ(link.connections(), 1u);
}

// A request larger than the socket's send buffer goes out in pieces, whole
// and in order.
TEST(PluginLink, request_larger_than_the_send_buffer_arrives_whole) {
    FakePlugin plugin;
    plugin.set_script([](const json& request, std::size_t) {
        const auto& text = request["params"]["text"].get_ref<const std::string&>();
        // From index 1 on, the first character other than 'm' must be the final 'z' at index
        // 8999999. Together with the size and the 'a' in front, this catches a lost piece or an
        // end that arrives early.
        const bool in_order = text.size() == 9'000'000 && text.front() == 'a' && text.back() == 'z' &&
                              text.find_first_not_of('m', 1) == text.size() - 1;
        return PluginAction::success(in_order);
    });
    PluginLink link("Blender", plugin.port(), std::nullopt, quick());
    std::string text(9'000'000, 'm');
    text.front() = 'a';
    text.back() = 'z';
    EXPECT_EQ(send(link, "run_script", {{"text", text}}), json(true));
    const auto frames = plugin.frames();
    ASSERT_EQ(frames.size(), 1u);
    // None of the letters needs escaping in JSON, so the body is the same request with empty text
    // plus exactly 9000000 bytes.
    EXPECT_EQ(frames.back().body.size(), std::string(R"({"params":{"text":""},"type":"run_script"})").size() + text.size());
}

// A frame the plug-ins would refuse is never started, so the connection stays
// in step and nothing is retried.
TEST(PluginLink, request_over_the_frame_limit_is_refused_before_writing) {
    FakePlugin plugin;
    PluginLink link("Rhino", plugin.port(), std::nullopt, quick());
    // Opens the connection first, so the checks below can tell that the refusal left it alone.
    ASSERT_TRUE(send(link));
    // The code alone is MAX_FRAME bytes, so the JSON around it takes the request over the limit.
    // One retry is allowed on purpose, to show that it is not used.
    auto outcome = send(link, "execute_rhinoscript_python_code", {{"code", std::string(MAX_FRAME, 'x')}}, 1);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, LinkError::Kind::Message);
    EXPECT_TRUE(outcome.error().message.starts_with("The request is too large to send to Rhino"));
    EXPECT_TRUE(link.connected());
    ASSERT_TRUE(send(link));
    // The two small requests only; nothing of the large one arrived.
    EXPECT_EQ(plugin.requests().size(), 2u);
    EXPECT_EQ(plugin.connections_accepted(), 1u);
}

TEST(PluginLink, accepts_tells_whether_anything_listens) {
    FakePlugin plugin;
    EXPECT_TRUE(run(accepts(plugin.port(), 60s)));
    EXPECT_FALSE(run(accepts(FakePlugin::closed_port(), 60s)));
    // The check connects and sends nothing, not even a hello, so it needs no token.
    EXPECT_TRUE(plugin.frames().empty());
}
