// The URL validator (browser rules) against the URL readers that open
// connections (HTTP client, WebSocket request): when the validator accepts a
// URL, each reader either refuses it or names the same host, given the raw text
// or the validator's own serialisation. A disagreement means a check on one host
// and a connection to another.
#include <cstdlib>
#include <optional>
#include <string>

#include "config.hpp"
#include "fuzz_target.hpp"
#include "net/url.hpp"
#include "net/ws_client.hpp"
#include "util/web_url.hpp"

namespace net = drevon_connector_core::net;
namespace util = drevon_connector_core::util;
namespace config = drevon_connector_core::config;

namespace {

// A host as the validator would write it; none when it does not read as one.
std::optional<std::string> validator_host(std::string_view host) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    auto parsed = util::parse_web_url("http://" + (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + "/");
    if (!parsed) return std::nullopt;
    return parsed->host;
}

void check_same_host(const util::WebUrl& expected, std::string_view url) {
    const bool http = expected.scheme == "http" || expected.scheme == "https";
    std::optional<std::string> host;
    if (http) {
        if (auto target = net::parse_http_url(url)) host = target->host;
    } else {
        if (auto request = net::make_ws_request(url)) {
            host = request->host;
            if (host->starts_with('[') && host->ends_with(']')) host = host->substr(1, host->size() - 2);
        }
    }
    if (!host) return;
    if (validator_host(*host) != expected.host) std::abort();
}

}  // namespace

FUZZ_TARGET(url_host) {
    const auto text = zelvo_fuzz::as_text(data, size);
    (void)config::validate_local_mcp_url(text);
    auto parsed = util::parse_web_url(text);
    if (!parsed) return;
    const auto& scheme = parsed->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return;
    if (parsed->host.empty()) return;
    check_same_host(*parsed, text);
    const std::string serialized = parsed->serialize();
    check_same_host(*parsed, serialized);
    auto again = util::parse_web_url(serialized);
    if (!again || again->serialize() != serialized) std::abort();
}
