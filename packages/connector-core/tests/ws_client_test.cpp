/*
 * Drives the WebSocket client against a FakeRelay on a loopback port and compares what either side
 * saw. A test builds a request with make_ws_request, hands it to ws_connect, then works the
 * resulting connection through tasks that are run to completion one at a time on an io_context.
 * Incoming traffic is read as WsEvent values from next(), whereas outgoing traffic is checked in
 * the relay's recorded upgrades and frames. Since the relay sees bytes some time after a send
 * completes, those checks mostly wait for a condition first. Plain connections share one fixture;
 * request parsing and TLS are tested without it.
 */
#include "net/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace drevon_connector_core;
using namespace std::chrono_literals;
using net::WsConnectError;
using net::WsConnection;
using net::WsEvent;
using runtime::Task;
using drevon_connector_core::testing::FakeRelay;
using drevon_connector_core::testing::RelayFrame;

// GoogleTest builds a new fixture for each test, so relay settings such as refused upgrades or
// muted pongs don't carry over to the next one.
class WsClientTest : public ::testing::Test {
protected:
    // Blocks the test thread until the task is done and hands back its result. Client calls and
    // relay waits go through here, so they share io_.
    template <class T>
    T run(Task<T> task) {
        return runtime::block_on(io_, std::move(task));
    }

    // Builds the request and connects in one step. A URL or header that make_ws_request rejects
    // fails the test here, so cases expecting a rejection must call make_ws_request themselves.
    // EXPECT is used because ASSERT can't return from a non-void function; the default error lets
    // the caller carry on.
    std::expected<WsConnection, WsConnectError> connect(const std::string& url, net::WsConfig config = {},
                                                        std::vector<net::WsHeader> headers = {}) {
        auto request = net::make_ws_request(url, std::move(headers));
        EXPECT_TRUE(request) << request.error();
        if (!request) return std::unexpected(WsConnectError{});
        return run(net::ws_connect(std::move(*request), std::move(config)));
    }

    // For tests where connecting is mere preparation. It throws on failure, which GoogleTest
    // reports as a failed test, so callers can use the connection unchecked.
    WsConnection open(net::WsConfig config = {}) {
        auto connection = connect(relay_.url("/device"), std::move(config));
        if (!connection) throw std::runtime_error("connect failed: " + connection.error().message);
        return std::move(*connection);
    }

    // The next event, or an error event when none comes in time.
    WsEvent next(WsConnection& connection) {
        auto event = run(runtime::timeout(5s, connection.next()));
        // Turning a timeout into an event makes a comparison with the expected event fail with a
        // readable text instead of hanging the test.
        if (!event) return net::WsError{"test: no event within 5 s"};
        return std::move(*event);
    }

    // Conditions may capture locals of the test by reference, because run() doesn't return before
    // the wait has ended.
    bool relay_saw(std::function<bool()> condition) { return run(relay_.wait_until(std::move(condition))); }

    boost::asio::io_context io_;  // first: outlives the connections of a test
    FakeRelay relay_;
};

TEST_F(WsClientTest, upgrade_carries_target_host_and_authorization_header) {
    auto connection = connect(relay_.url("/device?v=1"), {}, {{"authorization", "Bearer tok-123"}});
    ASSERT_TRUE(connection) << connection.error().message;

    auto upgrades = relay_.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].method, "GET");
    EXPECT_EQ(upgrades[0].target, "/device?v=1");
    EXPECT_EQ(upgrades[0].header("authorization"), "Bearer tok-123");
    // The port belongs in the Host header because it isn't the scheme's default.
    EXPECT_EQ(upgrades[0].header("host"), fmt::format("127.0.0.1:{}", relay_.port()));
    EXPECT_EQ(upgrades[0].header("upgrade"), "websocket");
    EXPECT_FALSE(upgrades[0].header("sec-websocket-extensions")) << "no compression is offered";
}

TEST_F(WsClientTest, refused_upgrade_reports_its_http_status) {
    // The same relay serves all rounds; the refusal set at the top of a round replaces the
    // previous status.
    for (unsigned status : {401u, 403u, 404u, 500u, 503u}) {
        SCOPED_TRACE(status);
        relay_.refuse_upgrades(status, "go away");
        auto connection = connect(relay_.url("/device"));
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().kind, WsConnectError::Kind::upgrade_refused);
        EXPECT_EQ(connection.error().http_status, status);
        EXPECT_NE(connection.error().message.find(std::to_string(status)), std::string::npos)
            << connection.error().message;
    }
}

// connect_timeout must span the whole set-up, not just the TCP connect: here TCP succeeds and the
// relay then stays silent, so the budget runs out during the upgrade.
TEST_F(WsClientTest, set_up_budget_covers_an_unanswered_upgrade_and_drops_the_attempt) {
    relay_.ignore_upgrades();
    net::WsConfig config;
    config.connect_timeout = 2s;  // far above what TCP and the upgrade request need
    auto connection = connect(relay_.url("/device"), config);

    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, WsConnectError::Kind::timed_out);
    EXPECT_EQ(relay_.upgrades().size(), 1u) << "TCP was up; the upgrade was what never finished";
    EXPECT_TRUE(relay_saw([&] { return relay_.disconnected(0); })) << "the abandoned attempt is closed";
}

TEST_F(WsClientTest, other_set_up_failures_are_plain_failures_with_a_text) {
    // The inner scope destroys the second relay before its port is used, which leaves a port
    // number with no listener behind it.
    std::uint16_t closed_port = 0;
    {
        FakeRelay gone;
        closed_port = gone.port();
    }
    // The http URL gets through make_ws_request, as connect() expects of it, so the unsupported
    // scheme is reported by ws_connect as an ordinary failure.
    struct Case {
        std::string url;
        std::string fragment;
    } cases[] = {
        {fmt::format("http://127.0.0.1:{}/device", relay_.port()), "unsupported URL scheme `http`"},
        {fmt::format("ws://127.0.0.1:{}/device", closed_port), "could not connect to 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto connection = connect(c.url);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().kind, WsConnectError::Kind::failed);
        EXPECT_NE(connection.error().message.find(c.fragment), std::string::npos) << connection.error().message;
    }
}

TEST(WsRequest, splits_the_address_and_checks_headers) {
    // Expected splits: the scheme is matched without regard to case and gives the default port, 80
    // or 443. The Host header names a port just when it differs from that default. IPv6 brackets
    // are dropped from host but kept in the header. An empty path becomes "/", the query is kept
    // as written, and a fragment is dropped.
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port;
        std::string host_header;
        std::string target;
    } cases[] = {
        {"ws://relay.example/device", "relay.example", 80, "relay.example", "/device"},
        {"wss://relay.example", "relay.example", 443, "relay.example", "/"},
        {"WSS://relay.example:8443/a/device?x=1&y=%20", "relay.example", 8443, "relay.example:8443",
         "/a/device?x=1&y=%20"},
        {"ws://[::1]:9000/device", "::1", 9000, "[::1]:9000", "/device"},
        {"ws://10.0.0.2/device#frag", "10.0.0.2", 80, "10.0.0.2", "/device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The tab inside the value is deliberate: it is the one control character a header value
        // may hold here, while the list below has newline, carriage return, NUL and DEL refused.
        auto request = net::make_ws_request(c.url, {{"authorization", "Bearer a\tb"}});
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->host, c.host);
        EXPECT_EQ(request->port, c.port);
        EXPECT_EQ(request->host_header, c.host_header);
        EXPECT_EQ(request->target, c.target);
    }

    // Each entry has a single defect, in the URL or in the header. Port 99999 is above the 16-bit
    // maximum of 65535. The NUL case passes its length, 10, because a plain literal would end at
    // the NUL and become the valid "Bearer x".
    struct Reject {
        std::string url;
        net::WsHeader header;
    } rejects[] = {
        {"not a url", {"authorization", "Bearer x"}},
        {"ws:///device", {"authorization", "Bearer x"}},
        {"ws://relay.example:99999/device", {"authorization", "Bearer x"}},
        {"ws://relay.example/device", {"authorization", "Bearer x\ny"}},
        {"ws://relay.example/device", {"authorization", "Bearer x\ry"}},
        {"ws://relay.example/device", {"authorization", std::string("Bearer x\0y", 10)}},
        {"ws://relay.example/device", {"authorization", "Bearer x\x7f"}},
        {"ws://relay.example/device", {"author ization", "Bearer x"}},
        // A host that merely begins with a dotted quad names a domain, not that address.
        {"wss://10.0.0.1.nip.io/device", {"authorization", "Bearer x"}},
        {"ws://127.0.0.1x:8000/device", {"authorization", "Bearer x"}},
    };
    for (const auto& r : rejects) {
        SCOPED_TRACE(r.url + " / " + r.header.value);
        EXPECT_FALSE(net::make_ws_request(r.url, {r.header}));
    }
}

TEST_F(WsClientTest, text_frames_travel_both_ways_as_single_frames) {
    auto connection = open();
    const std::string small = "h\xC3\xA9llo \xE2\x9C\x93";
    // 307200 bytes, past the 65535 that a 16-bit frame length can express, so this message needs
    // the 64-bit length form while the small one fits the short form.
    const std::string large(300 * 1024, 'x');
    ASSERT_TRUE(run(connection.send_text(small)));
    ASSERT_TRUE(run(connection.send_text(large)));

    ASSERT_TRUE(relay_saw([&] { return relay_.frames().size() == 2; }));
    auto frames = relay_.frames();
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.opcode, RelayFrame::text);
        EXPECT_TRUE(frame.fin) << "a message goes out as one frame";
    }
    EXPECT_EQ(frames[0].payload, small);
    EXPECT_EQ(frames[1].payload, large);

    relay_.send_text("{\"type\":\"welcome\"}");
    // The explicit length keeps the leading NUL, which would otherwise end the string at once.
    relay_.send_binary(std::string("\x00\x01", 2));
    EXPECT_EQ(next(connection), WsEvent(net::WsText{"{\"type\":\"welcome\"}"}));
    EXPECT_EQ(next(connection), WsEvent(net::WsBinary{std::string("\x00\x01", 2)}));
}

TEST_F(WsClientTest, an_abandoned_wait_for_the_next_event_loses_nothing) {
    auto connection = open();
    // Every round gives up on a pending next() after 20 ms. The abandoned read must leave the
    // connection usable, so the text sent afterwards still arrives whole and writing still works.
    for (int round = 0; round < 3; ++round) {
        auto nothing = run(runtime::timeout(20ms, connection.next()));
        EXPECT_FALSE(nothing);
    }
    relay_.send_text("still here");
    EXPECT_EQ(next(connection), WsEvent(net::WsText{"still here"}));
    ASSERT_TRUE(run(connection.send_text("and writable")));
    EXPECT_TRUE(relay_saw([&] { return relay_.texts() == std::vector<std::string>{"and writable"}; }));
}

TEST_F(WsClientTest, pings_and_pongs_both_ways_are_visible) {
    auto connection = open();

    relay_.send_ping("p1");
    EXPECT_EQ(next(connection), WsEvent(net::WsPing{"p1"}));
    // This check has to come before the client's own pings, because it expects the pong to be the
    // sole frame recorded so far.
    EXPECT_TRUE(relay_saw([&] {
        auto frames = relay_.frames();
        return frames.size() == 1 && frames[0].opcode == RelayFrame::pong && frames[0].payload == "p1";
    })) << "the client answers a ping by itself";

    ASSERT_TRUE(run(connection.send_ping("c1")));
    EXPECT_EQ(next(connection), WsEvent(net::WsPong{"c1"}));

    relay_.send_pong("unsolicited");
    EXPECT_EQ(next(connection), WsEvent(net::WsPong{"unsolicited"}));

    // A ping without an argument carries an empty payload, and the pong event mirrors it.
    ASSERT_TRUE(run(connection.send_ping()));
    EXPECT_EQ(next(connection), WsEvent(net::WsPong{""}));
}

TEST_F(WsClientTest, a_withheld_pong_is_not_invented) {
    auto connection = open();
    relay_.answer_pings(false);
    ASSERT_TRUE(run(connection.send_ping("c1")));
    // Waiting until the relay has the ping puts the text after it, so a pong made up by the client
    // would have its chance to show up ahead of the text.
    ASSERT_TRUE(relay_saw([&] { return relay_.frames().size() == 1; }));
    EXPECT_EQ(relay_.frames()[0].opcode, RelayFrame::ping);

    relay_.send_text("after");
    EXPECT_EQ(next(connection), WsEvent(net::WsText{"after"}));
}

TEST_F(WsClientTest, close_frame_from_the_relay_reports_code_and_reason_then_ends) {
    // The nullopt case is a close frame with no status code at all, which must be reported as an
    // absent code and not as a number.
    struct Case {
        std::optional<std::uint16_t> code;
        std::string reason;
    } cases[] = {{4003, "unpaired"}, {4001, ""}, {1000, "bye"}, {std::nullopt, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.value_or(0));
        auto connection = open();
        relay_.send_close(c.code, c.reason);
        EXPECT_EQ(next(connection), WsEvent(net::WsClose{c.code, c.reason}));
        EXPECT_EQ(next(connection), WsEvent(net::WsEnd{}));
        // Asked twice on purpose: the end is a lasting state, and next() keeps returning WsEnd
        // instead of waiting.
        EXPECT_EQ(next(connection), WsEvent(net::WsEnd{}));
        ASSERT_TRUE(relay_saw([&] { return relay_.disconnected(); }));
        auto frames = relay_.frames();
        // The relay is shared by the rounds, so this count relies on frames() covering just the
        // current connection.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, RelayFrame::close);
        // With a code the reply repeats it, so 4003 comes back as 4003; a close without a code is
        // answered with 1000.
        EXPECT_EQ(frames[0].close_code(), c.code.value_or(1000)) << "the client echoes the code";
    }
}

TEST_F(WsClientTest, client_close_sends_the_code_or_an_empty_frame) {
    struct Case {
        std::optional<std::uint16_t> code;
        std::string reason;
    } cases[] = {{std::nullopt, ""}, {1000, "bye"}, {4000, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.value_or(0));
        auto connection = open();
        auto closed = run(runtime::timeout(5s, connection.close(c.code, c.reason)));
        // Two layers of result: the outer one is empty if the timeout struck, the inner one tells
        // whether the close itself succeeded.
        ASSERT_TRUE(closed);
        EXPECT_TRUE(*closed) << closed->error();
        auto frames = relay_.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, RelayFrame::close);
        // A close frame can't carry a reason without a code, so no code means an empty payload,
        // while {4000, ""} still has the code's two bytes.
        EXPECT_EQ(frames[0].payload.empty(), !c.code);
        EXPECT_EQ(frames[0].close_code(), c.code);
        EXPECT_EQ(frames[0].close_reason(), c.reason);
        EXPECT_FALSE(run(connection.send_text("too late")));
    }
}

// The limit is inclusive: with 1024 set, a message of 1024 bytes is delivered and one of 1025
// gives an error, after which the stream is over.
TEST_F(WsClientTest, message_over_the_read_limit_is_an_error_that_ends_the_stream) {
    net::WsConfig config;
    config.max_message_size = 1024;
    auto connection = open(config);
    relay_.send_text(std::string(1024, 'a'));
    relay_.send_text(std::string(1025, 'b'));
    EXPECT_EQ(next(connection), WsEvent(net::WsText{std::string(1024, 'a')}));
    auto event = next(connection);
    ASSERT_TRUE(std::holds_alternative<net::WsError>(event));
    EXPECT_EQ(next(connection), WsEvent(net::WsEnd{}));
}

// Data sent before the drop is delivered first, and the missing close frame shows up as WsEnd
// without a preceding WsClose or WsError.
TEST_F(WsClientTest, tcp_dropped_without_a_close_frame_ends_the_stream) {
    auto connection = open();
    relay_.send_text("last words");
    relay_.drop();
    EXPECT_EQ(next(connection), WsEvent(net::WsText{"last words"}));
    EXPECT_EQ(next(connection), WsEvent(net::WsEnd{}));
}

TEST_F(WsClientTest, a_broken_frame_from_the_relay_is_a_receive_error) {
    auto connection = open();
    // A masked frame from a server is a protocol violation.
    relay_.send_raw(std::string("\x81\x81\x00\x00\x00\x00x", 7));
    auto event = next(connection);
    EXPECT_TRUE(std::holds_alternative<net::WsError>(event));
    EXPECT_EQ(next(connection), WsEvent(net::WsEnd{}));
}

// A frame cut off part-way can't be resumed, and anything written after it would be read as the
// rest of its payload. Abandoning the send must therefore cost the connection.
TEST_F(WsClientTest, a_write_abandoned_half_way_drops_the_connection) {
    auto connection = open();
    relay_.pause_reading(true);
    // Far more than the socket buffers hold while nobody reads.
    auto sent = run(runtime::timeout(200ms, connection.send_text(std::string(64 * 1024 * 1024, 'z'))));
    EXPECT_FALSE(sent);
    // Reading has to resume so that the relay can drain what was already sent and notice the
    // disconnect awaited at the end.
    relay_.pause_reading(false);

    auto event = next(connection);
    // Either outcome is accepted, as the drop may surface as an error or as a plain end.
    EXPECT_TRUE(std::holds_alternative<net::WsError>(event) || std::holds_alternative<net::WsEnd>(event));
    EXPECT_FALSE(run(connection.send_text("after")));
    EXPECT_TRUE(relay_saw([&] { return relay_.disconnected(); }));
}

TEST(WsClientTls, wss_verifies_the_relay_against_the_trusted_authorities) {
    drevon_connector_core::testing::TempDir dir;
    auto trusted = drevon_connector_core::testing::make_test_certificates(dir.path());
    // A directory of its own keeps the second set of certificates from mixing with the first.
    std::filesystem::create_directories(dir / "elsewhere");
    auto elsewhere = drevon_connector_core::testing::make_test_certificates(
        dir / "elsewhere", {{"elsewhere.test"}, {"127.0.0.2"}});
    FakeRelay relay(drevon_connector_core::testing::make_server_tls_context(trusted));
    FakeRelay wrong_name(drevon_connector_core::testing::make_server_tls_context(elsewhere));
    boost::asio::io_context io;
    auto connect = [&](const std::string& url, std::optional<std::filesystem::path> ca) {
        net::WsConfig config;
        config.tls.extra_ca_file = std::move(ca);
        return runtime::block_on(io, net::ws_connect(net::make_ws_request(url).value(), config));
    };

    // Both hosts reach the same relay, but one is verified as a DNS name and the other as an IP
    // address.
    for (auto host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto connection = connect(relay.url("/device", host), trusted.ca_file);
        ASSERT_TRUE(connection) << connection.error().message;
        ASSERT_TRUE(runtime::block_on(io, connection->send_text("over tls")));
        relay.send_text("back");
        auto event = runtime::block_on(io, runtime::timeout(5s, connection->next()));
        EXPECT_EQ(event, std::optional<WsEvent>(net::WsText{"back"}));
        auto arrived = [&] { return relay.texts() == std::vector<std::string>{"over tls"}; };
        EXPECT_TRUE(runtime::block_on(io, relay.wait_until(arrived)));
    }

    // The first case leaves out the authority, so the chain fails although the name is right. The
    // other two supply the matching authority, which leaves the name as the sole cause.
    struct Refusal {
        std::string url;
        std::optional<std::filesystem::path> ca;
        std::string fragment;
    } refusals[] = {
        {relay.url("/device", "localhost"), std::nullopt, "certificate verify failed"},
        {wrong_name.url("/device", "localhost"), elsewhere.ca_file, "mismatch"},
        {wrong_name.url("/device", "127.0.0.1"), elsewhere.ca_file, "mismatch"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.url);
        auto connection = connect(r.url, r.ca);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().kind, WsConnectError::Kind::failed);
        EXPECT_NE(connection.error().message.find(r.fragment), std::string::npos) << connection.error().message;
    }
    // The two upgrades are those of the successful rounds above; the refused attempt on this relay
    // would have made it three.
    EXPECT_EQ(relay.upgrades().size(), 2u) << "no upgrade is sent to an unverified peer";
    EXPECT_TRUE(wrong_name.upgrades().empty());
}

}  // namespace
