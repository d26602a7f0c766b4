/*
 * Registers a device with the API and removes it again. A claim posts a code with details of the
 * device and gets back an id, a token and URLs; a revocation sends a DELETE that identifies the
 * device by its token. Both build a client for the single call, check the URL's transport before
 * anything is sent, and return failures as error chains that say which step failed. A claim reply
 * passes through a size limit, a strict JSON parse and checks on its fields before the caller sees
 * it.
 */
#include "api.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/url.hpp"
#include "util/json_strict.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::api {

using nlohmann::json;

namespace {

// Limits the body of a successful claim reply as well as that of an error reply.
constexpr std::size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;
// An error reply's body is quoted in the error only this far.
constexpr std::size_t MAX_QUOTED_BODY_CHARS = 250;

// Bytes that are not valid UTF-8 are replaced; with the default handler, dump would throw on them,
// for instance on an odd device name.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Converts nothing: the number 5 in `deviceId` gives "invalid type: number, expected a string for
// field `deviceId`".
std::expected<std::string, std::string> required_text(const json& value, std::string_view field) {
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for field `{}`", value.type_name(), field));
    return value.get<std::string>();
}

// An explicit null gives the same empty result as a field that is left out; any other value that
// is not a string is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const json& value, std::string_view field) {
    if (value.is_null()) return std::optional<std::string>{};
    auto text = required_text(value, field);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>{std::move(*text)};
}

// The device id and token go into header lines and file names later: a control
// character in them is a broken or hostile reply.
bool has_control_character(std::string_view text) {
    // The parameter has to be unsigned: as a signed char, the bytes of non-ASCII UTF-8 text would
    // be negative and count as below 0x20.
    return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The claim and the revocation carry the device token: over plain http:// only
// to this machine, as with the relay.
std::expected<void, util::ErrorChain> check_token_transport(const std::string& url) {
    // Judges only a URL that parses; one that does not is passed on to the client's send.
    auto target = net::parse_http_url(url);
    if (target && !target->tls && !net::is_loopback_host(target->host))
        return std::unexpected(util::ErrorChain("API URL must use https:// unless its host is a loopback address"));
    return {};
}

}  // namespace

// Unset optional fields are left out of the body, not written as null, and the ordered type keeps
// the members in the order set here.
std::string claim_request_json(const ClaimRequest& request) {
    nlohmann::ordered_json body;
    body["code"] = request.code;
    body["name"] = request.name;
    body["platform"] = request.platform;
    body["appVersion"] = request.app_version;
    body["appKind"] = request.app_kind;
    if (request.machine_id) body["machineId"] = *request.machine_id;
    if (request.replaces_device_token) body["replacesDeviceToken"] = *request.replaces_device_token;
    return dump(body);
}

namespace {

// Last step for both shapes of reply. The error names the field but not its value, so the token
// does not end up in an error text.
std::expected<ClaimResponse, std::string> checked(ClaimResponse response) {
    if (has_control_character(response.device_id))
        return std::unexpected(std::string("control character in field `deviceId`"));
    if (has_control_character(response.device_token))
        return std::unexpected(std::string("control character in field `deviceToken`"));
    return response;
}

}  // namespace

// Accepts an object with named fields, or an array that holds the same values in the order of
// FIELDS. Unknown members of an object are ignored, while an array of the wrong length is refused.
std::expected<ClaimResponse, std::string> read_claim_response(std::string_view body) {
    auto parsed = util::parse_json_strict(body);
    if (!parsed) return std::unexpected(parsed.error());
    const json& value = *parsed;
    static constexpr std::string_view FIELDS[] = {"deviceId", "deviceToken", "relayUrl", "filesProxyUrl"};
    ClaimResponse response;
    // Runs parallel to the first three entries of FIELDS, so the two lists must keep the same
    // order.
    std::string* required[] = {&response.device_id, &response.device_token, &response.relay_url};
    if (value.is_object()) {
        for (std::size_t i = 0; i < 3; ++i) {
            auto found = value.find(FIELDS[i]);
            if (found == value.end()) return std::unexpected(fmt::format("missing field `{}`", FIELDS[i]));
            auto text = required_text(*found, FIELDS[i]);
            if (!text) return std::unexpected(text.error());
            *required[i] = std::move(*text);
        }
        if (auto found = value.find(FIELDS[3]); found != value.end()) {
            auto text = optional_text(*found, FIELDS[3]);
            if (!text) return std::unexpected(text.error());
            response.files_proxy_url = std::move(*text);
        }
        return checked(std::move(response));
    }
    if (value.is_array()) {
        // The fourth element may be missing, in which case `files_proxy_url` stays unset, as it
        // does for an object without that member.
        if (value.size() < 3 || value.size() > 4)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct ClaimResponse with 4 elements", value.size()));
        for (std::size_t i = 0; i < 3; ++i) {
            auto text = required_text(value[i], FIELDS[i]);
            if (!text) return std::unexpected(text.error());
            *required[i] = std::move(*text);
        }
        if (value.size() == 4) {
            auto text = optional_text(value[3], FIELDS[3]);
            if (!text) return std::unexpected(text.error());
            response.files_proxy_url = std::move(*text);
        }
        return checked(std::move(response));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected struct ClaimResponse", value.type_name()));
}

std::expected<net::HttpClient, util::ErrorChain> build_client(const ApiConfig& config) {
    net::HttpClientOptions options;
    options.timeout = config.request_limit;
    options.extra_ca_file = config.extra_ca_file;
    auto client = net::HttpClient::create(std::move(options));
    if (!client) return std::unexpected(client.error().chain.context("failed to build HTTP client"));
    return std::move(*client);
}

// The arguments are taken by value because the coroutine suspends while the request runs, and
// references could outlive what they point to.
Task<std::expected<ClaimResponse, util::ErrorChain>> claim(std::string base, ClaimRequest request,
                                                           ApiConfig config) {
    auto client = build_client(config);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The base is used as given: one ending in "/" gives a double slash.
    std::string url = base + "/devices/claim";
    // Must come before the send, since the body can hold the token of the device being replaced.
    if (auto transport = check_token_transport(url); !transport)
        co_return std::unexpected(std::move(transport.error()).context(fmt::format("failed to POST {}", url)));
    net::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {{"content-type", "application/json"}};
    http.body = claim_request_json(request);
    auto response = co_await client->send(std::move(http));
    if (!response) co_return std::unexpected(response.error().chain.context(fmt::format("failed to POST {}", url)));
    if (response->status() < 200 || response->status() > 299) {
        // A body that cannot be read does not hide the status: the error still gives it, with a
        // placeholder as the text.
        auto body = co_await response->read_all(MAX_REPLY_BYTES);
        std::string text = body ? util::cut_with_ellipsis(util::decode_utf8_lossy(*body), MAX_QUOTED_BODY_CHARS)
                                : std::string("<unreadable body>");
        co_return std::unexpected(
            util::ErrorChain(fmt::format("API returned {}: {}", net::status_line_text(response->status()), text)));
    }
    auto body = co_await response->read_all(MAX_REPLY_BYTES);
    if (!body)
        co_return std::unexpected(body.error().chain.context("failed to deserialise claim response"));
    auto decoded = read_claim_response(*body);
    if (!decoded)
        co_return std::unexpected(util::ErrorChain(decoded.error()).context("failed to deserialise claim response"));
    co_return std::move(*decoded);
}

// Can be repeated: once the API no longer knows the token or the device, a further call still
// succeeds.
Task<std::expected<void, util::ErrorChain>> revoke(std::string api_url, std::string device_token, ApiConfig config) {
    auto client = build_client(config);
    if (!client) co_return std::unexpected(std::move(client.error()));
    std::string url = api_url + "/devices/self";
    if (auto transport = check_token_transport(url); !transport)
        co_return std::unexpected(std::move(transport.error()).context(fmt::format("failed to DELETE {}", url)));
    net::HttpRequest http;
    http.method = "DELETE";
    http.url = url;
    http.headers = {{"authorization", "Bearer " + device_token}};
    auto response = co_await client->send(std::move(http));
    if (!response)
        co_return std::unexpected(response.error().chain.context(fmt::format("failed to DELETE {}", url)));
    auto status = response->status();
    // 401 and 404 count as done, because the token is no longer accepted or the device is already
    // gone. So 204 and 404 both succeed, while 500 is returned as an error.
    if ((status >= 200 && status <= 299) || status == 401 || status == 404) co_return std::expected<void, util::ErrorChain>{};
    co_return std::unexpected(util::ErrorChain(fmt::format("API returned {}", net::status_line_text(status))));
}

}  // namespace drevon_connector_core::api
