#pragma once
// The service's API: the pairing claim and the device revocation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "runtime/task.hpp"
#include "util/error_chain.hpp"

namespace drevon_connector_core::api {

using runtime::Task;

// The claim's body; written as one compact object with the keys in this order.
struct ClaimRequest {
    std::string code;
    std::string name;
    std::string platform = "macos";
    std::string app_version;
    std::string app_kind;
    std::optional<std::string> machine_id;
    std::optional<std::string> replaces_device_token;
};

struct ClaimResponse {
    std::string device_id;
    std::string device_token;
    std::string relay_url;
    std::optional<std::string> files_proxy_url;
    friend bool operator==(const ClaimResponse&, const ClaimResponse&) = default;
};

struct ApiConfig {
    // Covers connecting, sending, waiting and reading the body of each request.
    runtime::Duration request_limit = std::chrono::seconds(15);
    // An extra certificate authority to trust (tests).
    std::optional<std::filesystem::path> extra_ca_file;
};

// The wire value of the platform key in the claim and the relay hello.
inline constexpr const char* PLATFORM = "macos";

std::string claim_request_json(const ClaimRequest& request);
// Object form (other keys ignored) or the positional array form.
std::expected<ClaimResponse, std::string> read_claim_response(std::string_view body);

std::expected<net::HttpClient, util::ErrorChain> build_client(const ApiConfig& config = {});

// POST {base}/devices/claim. Errors: "failed to POST {url}" + cause,
// "API returned {status}: {body}", "failed to deserialise claim response" + cause.
Task<std::expected<ClaimResponse, util::ErrorChain>> claim(std::string base, ClaimRequest request,
                                                           ApiConfig config = {});

// DELETE {api_url}/devices/self with the device's bearer token. Success for a
// 2xx, 401 or 404 reply (the device is gone at the service either way).
Task<std::expected<void, util::ErrorChain>> revoke(std::string api_url, std::string device_token,
                                                   ApiConfig config = {});

}  // namespace drevon_connector_core::api
