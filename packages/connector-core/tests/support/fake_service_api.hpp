#pragma once
// The service's API on loopback: the pairing claim and the device revocation,
// with scripted replies and a record of every request.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_mcp_server.hpp"

namespace drevon_connector_core::testing {

class FakeServiceApi {
public:
    FakeServiceApi();

    // "http://127.0.0.1:<port>" — the API base URL.
    std::string base_url() const { return server_.url(""); }

    // The reply to POST /devices/claim (default: 200 with a device for `relay_url`).
    void set_claim_reply(FakeReply reply);
    // The status of DELETE /devices/self (default 204).
    void set_revoke_status(std::uint16_t status);
    // What a successful default claim answers as "relayUrl" and "filesProxyUrl".
    void set_relay_url(std::string url);
    void set_files_proxy_url(std::optional<std::string> url);

    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    FakeReply answer(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::optional<FakeReply> claim_reply_;
    std::uint16_t revoke_status_ = 204;
    std::string relay_url_ = "ws://127.0.0.1:9/relay";
    std::optional<std::string> files_proxy_url_;
    FakeHttpServer server_;
};

}  // namespace drevon_connector_core::testing
