#pragma once
// The parts of an http(s) URL that a connection needs, and the form of a URL
// that may be shown in messages and log lines.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace drevon_connector_core::net {

struct HttpTarget {
    bool tls = false;
    std::string host;        // name or address, IPv6 without brackets
    bool host_is_ip = false;
    std::uint16_t port = 0;  // explicit or the scheme's default
    std::string host_header; // "host" or "host:port" when the port is not the default
    std::string target;      // path and query as sent on the request line ("/" at least)

    // "host:port" ("[::1]:8000" for IPv6), for error texts.
    [[nodiscard]] std::string authority() const;
};

// Parses an absolute http:// or https:// URL. User-info is ignored, the fragment
// dropped. The error text names what is wrong, never the URL itself.
std::expected<HttpTarget, std::string> parse_http_url(std::string_view url);

// The URL with any user-info ("user:password@") removed; everything else
// unchanged. Works on text that does not parse as a URL too.
std::string url_without_userinfo(std::string_view url);

}  // namespace drevon_connector_core::net
