/*
 * Plays the service's device endpoints with replies a test can change between requests or during
 * one. The setters store what to answer and the server's callback reads it in answer(). One mutex
 * guards both sides, so a request sees either the old value or the new one.
 */
#include "support/fake_service_api.hpp"

#include <nlohmann/json.hpp>

namespace drevon_connector_core::testing {

// server_ is the last field, so the state this callback reads is built before the server and
// outlives it.
FakeServiceApi::FakeServiceApi() : server_([this](const RecordedRequest& request) { return answer(request); }) {}

void FakeServiceApi::set_claim_reply(FakeReply reply) {
    std::lock_guard lock(mutex_);
    claim_reply_ = std::move(reply);
}

void FakeServiceApi::set_revoke_status(std::uint16_t status) {
    std::lock_guard lock(mutex_);
    revoke_status_ = status;
}

void FakeServiceApi::set_relay_url(std::string url) {
    std::lock_guard lock(mutex_);
    relay_url_ = std::move(url);
}

void FakeServiceApi::set_files_proxy_url(std::optional<std::string> url) {
    std::lock_guard lock(mutex_);
    files_proxy_url_ = std::move(url);
}

FakeReply FakeServiceApi::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.method == "POST" && request.target == "/devices/claim") {
        // The scripted reply is copied, so it stays in force for later claims too.
        if (claim_reply_) return *claim_reply_;
        nlohmann::ordered_json body{{"deviceId", "device-1"}, {"deviceToken", "token-1"}, {"relayUrl", relay_url_}};
        if (files_proxy_url_) body["filesProxyUrl"] = *files_proxy_url_;
        return FakeReply::text(200, body.dump(), "application/json");
    }
    if (request.method == "DELETE" && request.target == "/devices/self") return FakeReply::text(revoke_status_, "");
    return FakeReply::text(404, "not found");
}

}  // namespace drevon_connector_core::testing
