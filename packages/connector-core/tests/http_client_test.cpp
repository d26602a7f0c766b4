#include "net/http_client.hpp"

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/url.hpp"
#include "runtime/block_on.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/fake_mcp_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/wait_until.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::net;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using runtime::block_on;
using runtime::Task;

namespace {

// Sends and reads the whole body; the error text on failure.
Task<std::expected<std::pair<std::uint16_t, std::string>, HttpError>> fetch(const HttpClient& client,
                                                                            HttpRequest request,
                                                                            std::size_t cap = 1 << 20) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto body = co_await response->read_all(cap);
    if (!body) co_return std::unexpected(body.error());
    co_return std::pair{response->status(), std::move(*body)};
}

HttpClientOptions trusting(const std::filesystem::path& ca_file) {
    HttpClientOptions options;
    options.extra_ca_file = ca_file;
    return options;
}

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

}  // namespace

TEST(HttpClient, sends_headers_in_order_and_reads_a_sized_body) {
    FakeHttpServer server([](const RecordedRequest& request) {
        return FakeReply::text(201, "got " + request.body, "application/json");
    });
    HttpClient client;
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/mcp?x=1");
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "a, b"}, {"x-extra", "1"}};
    request.body = std::string("{\"a\":1}");
    auto result = block_on(fetch(client, std::move(request)));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->first, 201);
    EXPECT_EQ(result->second, "got {\"a\":1}");

    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/mcp?x=1");
    EXPECT_EQ(seen.header_names(),
              (std::vector<std::string>{"host", "content-type", "accept", "x-extra", "content-length"}));
    EXPECT_EQ(seen.header("host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(seen.header("content-length"), "7");
}

TEST(HttpClient, a_header_with_a_line_break_or_nul_is_never_sent) {
    FakeHttpServer server([](const RecordedRequest&) { return FakeReply::text(200, "ok", "text/plain"); });
    HttpClient client;
    const std::pair<std::string, std::string> bad_headers[] = {
        {"authorization", "Bearer t\r\nX-Injected: yes"},
        {"authorization", "Bearer t\nX-Injected: yes"},
        {"authorization", std::string("Bearer t\0x", 10)},
        {"x-a\r\nX-Injected", "1"},
        {"", "1"},
    };
    for (const auto& header : bad_headers) {
        for (bool with_body : {false, true}) {
            SCOPED_TRACE(header.first + ": " + header.second);
            HttpRequest request;
            request.method = with_body ? "PUT" : "DELETE";
            request.url = server.url("/devices/self");
            request.headers = {header};
            if (with_body) request.body = StreamBody{1, [] () -> Task<std::expected<std::string_view, std::string>> {
                co_return std::string_view("x");
            }};
            auto result = block_on(fetch(client, std::move(request)));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, HttpError::Kind::send);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpUrl, a_host_that_only_begins_with_a_dotted_quad_is_refused) {
    for (const char* url : {"http://127.0.0.1x:8000/mcp", "https://10.0.0.1.nip.io/", "http://1.2.3.4.5/",
                            "http://127.0.0.1:8000x/"}) {
        EXPECT_FALSE(parse_http_url(url)) << url << " -> " << parse_http_url(url)->host;
    }
    for (const char* url : {"http://127.0.0.1:8000/mcp", "http://127.0.0.1", "http://127.0.0.1?x", "http://127.0.0.1#f"}) {
        auto target = parse_http_url(url);
        ASSERT_TRUE(target) << url;
        EXPECT_EQ(target->host, "127.0.0.1");
    }
}

TEST(HttpClient, reuses_a_kept_alive_connection_and_replaces_one_the_server_closed) {
    bool close_next = false;
    FakeHttpServer server([&](const RecordedRequest&) {
        auto reply = FakeReply::text(200, "ok");
        reply.close_after = close_next;
        return reply;
    });
    HttpClient client;
    boost::asio::io_context io;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(block_on(io, fetch(client, get(server.url()))));
    EXPECT_EQ(server.connections_accepted(), 1u);

    // The server drops the connection after its reply; the pooled connection is
    // found dead and a new one made, without an error.
    close_next = true;
    ASSERT_TRUE(block_on(io, fetch(client, get(server.url()))));
    close_next = false;
    ASSERT_TRUE(wait_until([&] { return server.connections_open() == 0; }));
    auto again = block_on(io, fetch(client, get(server.url())));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(server.connections_accepted(), 2u);

    // A response dropped before its body ended does not go back to the pool.
    server.set_handler([](const RecordedRequest&) {
        FakeReply reply = FakeReply::text(200, "first");
        reply.body.push_back({"second", 50ms});
        return reply;
    });
    block_on(io, [&]() -> Task<void> {
        auto request = get(server.url());
        auto response = co_await client.send(std::move(request));
        EXPECT_TRUE(response);
    }());
    ASSERT_TRUE(block_on(io, fetch(client, get(server.url()))));
    EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST(HttpClient, decodes_chunked_bodies_piece_by_piece) {
    FakeHttpServer server([](const RecordedRequest&) {
        FakeReply reply;
        reply.chunked = true;
        // Pauses long enough that a busy client still reads one piece before the next.
        reply.body = {{"alpha-", 0ms}, {"beta-", 250ms}, {"gamma", 250ms}};
        return reply;
    });
    HttpClient client;
    auto pieces = block_on([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto request = get(server.url());
        auto response = co_await client.send(std::move(request));
        EXPECT_TRUE(response);
        for (;;) {
            auto chunk = co_await response->next_chunk();
            EXPECT_TRUE(chunk);
            if (!chunk || chunk->empty()) break;
            out.emplace_back(*chunk);
        }
        EXPECT_TRUE(response->body_done());
        co_return out;
    }());
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    EXPECT_EQ(joined, "alpha-beta-gamma");
    EXPECT_GE(pieces.size(), 2u);  // delivered as they arrived, not at the end
}

TEST(HttpClient, read_all_refuses_bodies_over_its_cap) {
    struct Case {
        const char* name;
        bool chunked;
        bool close_delimited;
    };
    for (const auto& c : {Case{"sized", false, false}, Case{"chunked", true, false}, Case{"until close", false, true}}) {
        FakeHttpServer server([&](const RecordedRequest&) {
            FakeReply reply;
            reply.chunked = c.chunked;
            reply.close_delimited = c.close_delimited;
            reply.body = {{std::string(60, 'a'), 0ms}, {std::string(60, 'b'), 0ms}};
            return reply;
        });
        HttpClient client;
        auto capped = block_on(fetch(client, get(server.url()), 100));
        ASSERT_FALSE(capped) << c.name;
        EXPECT_EQ(capped.error().kind, HttpError::Kind::body_too_large) << c.name;
        auto exact = block_on(fetch(client, get(server.url()), 120));
        ASSERT_TRUE(exact) << c.name << ": " << exact.error().text();
        EXPECT_EQ(exact->second.size(), 120u) << c.name;
    }
}

TEST(HttpClient, never_follows_redirects) {
    FakeHttpServer server([](const RecordedRequest& request) {
        if (request.target == "/elsewhere") return FakeReply::text(200, "followed");
        FakeReply reply = FakeReply::text(302, "moved");
        reply.headers.emplace_back("Location", "/elsewhere");
        return reply;
    });
    HttpClient client;
    auto result = block_on(fetch(client, get(server.url("/start"))));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, error_texts_name_the_host_but_not_user_info_or_query) {
    std::uint16_t port;
    {
        // A port that was just free: nothing listens there now.
        FakeHttpServer gone([](const RecordedRequest&) { return FakeReply::text(200, ""); });
        port = gone.port();
    }
    HttpClient client;
    auto refused = block_on(fetch(client, get(fmt::format("http://user:secret@127.0.0.1:{}/p?token=abc", port))));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_connect());
    EXPECT_FALSE(refused.error().timed_out);
    auto text = refused.error().text();
    EXPECT_EQ(text, fmt::format("error connecting to 127.0.0.1:{}: Connection refused", port));

    auto invalid = block_on(fetch(client, get("ftp://user:secret@host/x?token=abc")));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, HttpError::Kind::invalid_url);
    EXPECT_EQ(invalid.error().text(), "invalid URL: unsupported URL scheme");
    EXPECT_EQ(block_on(fetch(client, get(""))).error().text(), "invalid URL: empty URL");

    EXPECT_EQ(url_without_userinfo("http://user:pw@host:1/a?q=user@x"), "http://host:1/a?q=user@x");
    EXPECT_EQ(url_without_userinfo("http://host/a@b"), "http://host/a@b");
    EXPECT_EQ(url_without_userinfo("not a url"), "not a url");
}

TEST(HttpClient, time_limits_end_slow_heads_and_stalled_bodies) {
    FakeHttpServer server([](const RecordedRequest& request) {
        FakeReply reply = FakeReply::text(200, "start");
        if (request.target == "/slow-head") reply.head_delay = 10min;
        if (request.target == "/stall") reply.hold_open = true;
        return reply;
    });
    HttpClient client;

    HttpRequest slow = get(server.url("/slow-head"));
    slow.timeout = 100ms;
    auto head = block_on(fetch(client, slow));
    ASSERT_FALSE(head);
    EXPECT_TRUE(head.error().timed_out);
    EXPECT_FALSE(head.error().is_connect());
    EXPECT_EQ(head.error().text(),
              fmt::format("error reading response head from 127.0.0.1:{}: operation timed out", server.port()));

    // The deadline covers the body too.
    HttpRequest stalled = get(server.url("/stall"));
    stalled.timeout = 150ms;
    auto body = block_on(fetch(client, stalled));
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().timed_out);
    EXPECT_EQ(body.error().kind, HttpError::Kind::receive);

    // The idle limit: no byte for that long. It covers the head too, so it is
    // far above what the head needs to arrive, even on a busy machine.
    HttpRequest idle = get(server.url("/stall"));
    idle.idle_timeout = 1s;
    auto quiet = block_on(fetch(client, idle));
    ASSERT_FALSE(quiet);
    EXPECT_TRUE(quiet.error().timed_out);
    EXPECT_EQ(quiet.error().text(),
              fmt::format("error reading response body from 127.0.0.1:{}: no data for 1000 ms", server.port()));
}

TEST(HttpClient, cancelling_the_task_ends_the_request_and_closes_its_connection) {
    FakeHttpServer server([](const RecordedRequest&) {
        FakeReply reply = FakeReply::text(200, "partial");
        reply.hold_open = true;
        return reply;
    });
    HttpClient client;
    // Cancelled once the head has arrived, however long that takes, so the
    // cancellation meets the body read (both run on this one thread).
    bool reading = false;
    auto finished = block_on([&]() -> Task<bool> {
        auto executor = co_await runtime::current_executor();
        auto request_and_read = [&]() -> Task<void> {
            auto request = get(server.url());
            auto response = co_await client.send(std::move(request));
            EXPECT_TRUE(response);
            reading = true;
            (void)co_await response->read_all(1 << 20);
            ADD_FAILURE() << "the read should have been cancelled";
        };
        auto task = runtime::spawn(executor, request_and_read());
        auto head = eventually([&] { return reading; });
        EXPECT_TRUE(co_await std::move(head));
        task.abort();
        auto joined = co_await task.join();
        co_return joined.has_value();
    }());
    EXPECT_FALSE(finished);
    EXPECT_TRUE(wait_until([&] { return server.connections_open() == 0; }));
}

TEST(HttpClient, streams_a_file_body_with_progress) {
    TempDir dir;
    std::string content;
    for (int i = 0; i < 700'000; ++i) content += static_cast<char>('a' + i % 26);
    {
        std::ofstream file(dir / "upload.bin", std::ios::binary);
        file << content;
    }
    FakeHttpServer server([](const RecordedRequest& request) {
        return FakeReply::text(200, std::to_string(request.body.size()));
    });
    HttpClient client;
    std::vector<std::uint64_t> progress;
    HttpRequest request;
    request.method = "PUT";
    request.url = server.url("/upload");
    FileBody file;
    file.path = dir / "upload.bin";
    file.offset = 100;
    file.on_progress = [&](std::uint64_t sent) { progress.push_back(sent); };
    request.body = std::move(file);
    auto result = block_on(fetch(client, std::move(request)));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->second, std::to_string(content.size() - 100));
    EXPECT_EQ(server.requests().at(0).body, content.substr(100));
    EXPECT_EQ(server.requests().at(0).header("content-length"), std::to_string(content.size() - 100));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), content.size() - 100);
    EXPECT_TRUE(std::ranges::is_sorted(progress));

    HttpRequest missing;
    missing.method = "PUT";
    missing.url = server.url("/upload");
    FileBody absent;
    absent.path = dir / "absent.bin";
    missing.body = std::move(absent);
    auto failed = block_on(fetch(client, std::move(missing)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpError::Kind::body_source);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, status_lines_use_the_standard_reason_phrase) {
    EXPECT_EQ(status_line_text(404), "404 Not Found");
    EXPECT_EQ(status_line_text(200), "200 OK");
    EXPECT_EQ(status_line_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_line_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_line_text(299), "299 <unknown status code>");
}

class HttpClientTls : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(HttpClientTls, verifies_the_server_against_the_trusted_authorities) {
    auto certificates = make_test_certificates(dir.path());
    FakeHttpServer server([](const RecordedRequest&) { return FakeReply::text(200, "secure"); },
                          make_server_tls_context(certificates));
    auto trusted = HttpClient::create(trusting(certificates.ca_file));
    ASSERT_TRUE(trusted);
    for (auto host : {"localhost", "127.0.0.1"}) {
        auto result = block_on(fetch(*trusted, get(server.url("/", host))));
        ASSERT_TRUE(result) << host << ": " << result.error().text();
        EXPECT_EQ(result->second, "secure");
    }

    // Without the test authority the same server is refused.
    HttpClient plain;
    auto refused = block_on(fetch(plain, get(server.url("/", "localhost"))));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_connect());
    EXPECT_NE(refused.error().text().find("certificate verify failed"), std::string::npos)
        << refused.error().text();
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTls, refuses_a_certificate_for_another_host) {
    auto certificates = make_test_certificates(dir.path(), ServerNames{{"elsewhere.test"}, {"127.0.0.2"}});
    FakeHttpServer server([](const RecordedRequest&) { return FakeReply::text(200, "secure"); },
                          make_server_tls_context(certificates));
    auto client = HttpClient::create(trusting(certificates.ca_file));
    ASSERT_TRUE(client);
    for (auto host : {"localhost", "127.0.0.1"}) {
        auto refused = block_on(fetch(*client, get(server.url("/", host))));
        ASSERT_FALSE(refused) << host;
        EXPECT_TRUE(refused.error().is_connect());
        EXPECT_NE(refused.error().text().find("mismatch"), std::string::npos) << refused.error().text();
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTls, a_missing_authority_file_fails_the_client) {
    auto client = HttpClient::create(trusting(dir / "absent.pem"));
    ASSERT_FALSE(client);
}
