/*
 * Checks the calls that claim and revoke a device from both ends: what goes out on the wire, and
 * how replies and failures come back as values. The JSON writer and the reply reader are called
 * directly on literal text, while claim and revoke are run to completion with block_on against a
 * FakeServiceApi whose recorded requests are then inspected. A reply is set on the fake before the
 * call it is meant for, and a fresh service per test or table row keeps the request counts
 * independent.
 */
#include <gtest/gtest.h>

#include "api.hpp"
#include "runtime/block_on.hpp"
#include "support/fake_service_api.hpp"

namespace dcc = drevon_connector_core;
using dcc::api::ClaimRequest;
using dcc::api::ClaimResponse;
using dcc::runtime::block_on;
using dcc::testing::FakeReply;
using dcc::testing::FakeServiceApi;

namespace {

// The two optional fields stay unset, and no platform is given here, so the "macos" in the
// expected JSON does not come from the caller.
ClaimRequest sample_request() {
    ClaimRequest request;
    request.code = "ab-12cd";
    request.name = "Studio Mac";
    request.app_version = "0.1.2289";
    request.app_kind = "connector";
    return request;
}

}  // namespace

// The comparison is on the exact text, so key order and the absence of spaces are part of what is
// checked. An unset optional leaves its key out instead of writing null.
TEST(ClaimRequestJson, writes_compact_object_with_optional_keys_only_when_present) {
    auto request = sample_request();
    EXPECT_EQ(dcc::api::claim_request_json(request),
              R"({"code":"ab-12cd","name":"Studio Mac","platform":"macos","appVersion":"0.1.2289","appKind":"connector"})");
    request.machine_id = std::string(64, 'a');
    request.replaces_device_token = "old-token";
    EXPECT_EQ(dcc::api::claim_request_json(request),
              R"({"code":"ab-12cd","name":"Studio Mac","platform":"macos","appVersion":"0.1.2289","appKind":"connector","machineId":")" +
                  std::string(64, 'a') + R"(","replacesDeviceToken":"old-token"})");
}

// The object form takes its keys in any order, ignores unknown ones and treats a null
// filesProxyUrl as absent, but a repeated key is refused. The array form is positional and takes
// three or four elements, so two or five are refused.
TEST(ClaimResponseReader, accepts_and_rejects) {
    struct Case {
        const char* body;
        std::optional<ClaimResponse> expected;
    };
    // Members are filled by position, in the same order as the array form of the reply.
    const ClaimResponse full{"d", "t", "wss://relay", "https://files"};
    const ClaimResponse bare{"d", "t", "wss://relay", std::nullopt};
    const Case cases[] = {
        {R"({"deviceId":"d","deviceToken":"t","relayUrl":"wss://relay","filesProxyUrl":"https://files"})", full},
        {R"({"deviceId":"d","deviceToken":"t","relayUrl":"wss://relay"})", bare},
        {R"({"deviceId":"d","deviceToken":"t","relayUrl":"wss://relay","filesProxyUrl":null})", bare},
        {R"({"relayUrl":"wss://relay","deviceToken":"t","deviceId":"d","extra":[1,2]})", bare},
        {R"(["d","t","wss://relay"])", bare},
        {R"(["d","t","wss://relay","https://files"])", full},
        {R"(["d","t","wss://relay",null])", bare},
        {R"({"deviceId":"d","deviceToken":"t"})", std::nullopt},
        {R"({"deviceId":"d","deviceId":"e","deviceToken":"t","relayUrl":"wss://relay"})", std::nullopt},
        {R"({"deviceId":5,"deviceToken":"t","relayUrl":"wss://relay"})", std::nullopt},
        {R"(["d","t"])", std::nullopt},
        {R"(["d","t","r","f","x"])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"deviceId":"d","deviceToken":"t","relayUrl":"wss://relay"} x)", std::nullopt},
        // A token or id that would break a header line or a log line.
        {R"({"deviceId":"d","deviceToken":"t\r\nX-Injected: 1","relayUrl":"wss://relay"})", std::nullopt},
        {R"({"deviceId":"d\n","deviceToken":"t","relayUrl":"wss://relay"})", std::nullopt},
        {R"(["d","t\u0000","wss://relay"])", std::nullopt},
        {R"(["d","t\u007f","wss://relay"])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = dcc::api::read_claim_response(c.body);
        if (c.expected) {
            // ASSERT leaves the whole test here, because the next line dereferences the result.
            // The refused bodies use EXPECT, so the loop goes on to the next one.
            ASSERT_TRUE(read) << c.body << ": " << read.error();
            EXPECT_EQ(*read, *c.expected) << c.body;
        } else {
            EXPECT_FALSE(read) << c.body;
        }
    }
}

TEST(ApiClaim, posts_json_to_devices_claim_and_reads_the_reply) {
    FakeServiceApi service;
    service.set_relay_url("wss://relay.example/ws");
    auto reply = block_on(dcc::api::claim(service.base_url(), sample_request()));
    ASSERT_TRUE(reply) << reply.error().alternate();
    EXPECT_EQ(reply->relay_url, "wss://relay.example/ws");
    EXPECT_EQ(reply->files_proxy_url, std::nullopt);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/devices/claim");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // Ties the sent body to the writer, whose exact text is checked on its own above.
    EXPECT_EQ(requests[0].body, dcc::api::claim_request_json(sample_request()));
}

TEST(ApiClaim, refused_claim_carries_status_and_body_unchanged) {
    FakeServiceApi service;
    service.set_claim_reply(FakeReply::text(409, R"({"error":"code already used"})", "application/json"));
    auto reply = block_on(dcc::api::claim(service.base_url(), sample_request()));
    ASSERT_FALSE(reply);
    // The service's body follows the status line unchanged, so its own explanation reaches whoever
    // prints the error.
    EXPECT_EQ(reply.error().alternate(), R"(API returned 409 Conflict: {"error":"code already used"})");
}

TEST(ApiClaim, unreadable_reply_and_unreachable_service_carry_their_context) {
    FakeServiceApi service;
    // The status is a success, but relayUrl is missing, so the failure comes from the reader and
    // not from the status check.
    service.set_claim_reply(FakeReply::text(200, R"({"deviceId":"d","deviceToken":"t"})", "application/json"));
    auto unreadable = block_on(dcc::api::claim(service.base_url(), sample_request()));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "failed to deserialise claim response");

    std::string dead_url;
    {
        // The address was handed out by a service that is destroyed at the closing brace. By the
        // time of the claim nothing should be listening there, and only the copied string is left.
        FakeServiceApi gone;
        dead_url = gone.base_url();
    }
    auto unreachable = block_on(dcc::api::claim(dead_url, sample_request()));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "failed to POST " + dead_url + "/devices/claim");
}

// A 401 or 404 counts as revoked just like a 200 or 204, whereas 403 and 500 come back as errors.
TEST(ApiRevoke, statuses_that_count_as_revoked) {
    struct Case {
        std::uint16_t status;
        bool revoked;
    };
    for (const Case& c : {Case{200, true}, Case{204, true}, Case{401, true}, Case{404, true}, Case{500, false},
                          Case{403, false}}) {
        FakeServiceApi service;
        service.set_revoke_status(c.status);
        auto result = block_on(dcc::api::revoke(service.base_url(), "token-9"));
        EXPECT_EQ(result.has_value(), c.revoked) << c.status;
        if (c.status == 500) {
            // The text ends after the reason phrase, without the colon and body that the 409 claim
            // has.
            EXPECT_EQ(result.error().alternate(), "API returned 500 Internal Server Error");
        }
        auto requests = service.requests();
        // The service is new in each round, so a count of one also shows that a 500 is not
        // retried.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "DELETE");
        EXPECT_EQ(requests[0].target, "/devices/self");
        EXPECT_EQ(requests[0].header("authorization"), "Bearer token-9");
        EXPECT_TRUE(requests[0].body.empty());
    }
}

TEST(ApiClaim, a_reply_broken_inside_the_token_keeps_the_token_out_of_the_error) {
    FakeServiceApi service;
    const std::string token = "tok_" + std::string(40, 'S');
    // A raw control byte is not allowed inside a JSON string, so reading fails just after the
    // token's characters, where a parser message quoting the nearby text would repeat them.
    service.set_claim_reply(FakeReply::text(
        200, R"({"deviceId":"d","deviceToken":")" + token + "\x01" + R"(","relayUrl":"wss://r"})", "application/json"));
    auto reply = block_on(dcc::api::claim(service.base_url(), sample_request()));
    ASSERT_FALSE(reply);
    // Four of the forty letters are enough to fail, so even a shortened quotation of the token is
    // caught.
    EXPECT_EQ(reply.error().alternate().find("SSSS"), std::string::npos) << reply.error().alternate();

    service.set_claim_reply(FakeReply::text(500, std::string(100000, 'e'), "text/plain"));
    auto refused = block_on(dcc::api::claim(service.base_url(), sample_request()));
    ASSERT_FALSE(refused);
    // The body has 100000 characters, so it must be cut on its way into the error text.
    EXPECT_LT(refused.error().alternate().size(), 400u);
}

// A CR LF in the token would end the Authorization line and start another header. The empty
// request list shows that the refusal comes before anything is sent.
TEST(ApiRevoke, a_token_that_would_add_header_lines_is_never_sent) {
    FakeServiceApi service;
    auto result = block_on(dcc::api::revoke(service.base_url(), "token\r\nX-Injected: yes"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(service.requests().empty());
}

TEST(ApiTokenTransport, plain_http_reaches_only_a_loopback_host) {
    // Refused before any connection: the hosts need not exist.
    for (const char* base : {"http://api.example.invalid", "http://10.0.0.1:9", "http://[2001:db8::1]"}) {
        auto claimed = block_on(dcc::api::claim(base, sample_request()));
        ASSERT_FALSE(claimed) << base;
        EXPECT_NE(claimed.error().alternate().find("must use https://"), std::string::npos) << claimed.error().alternate();
        auto revoked = block_on(dcc::api::revoke(base, "token"));
        ASSERT_FALSE(revoked) << base;
        EXPECT_NE(revoked.error().alternate().find("must use https://"), std::string::npos) << revoked.error().alternate();
    }
    // The fake service listens on a loopback address over plain http.
    FakeServiceApi service;
    EXPECT_TRUE(block_on(dcc::api::claim(service.base_url(), sample_request())));
}
