#pragma once
// The parts of an http(s) URL that a connection needs, and the form of a URL
// that may be shown in messages and log lines.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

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

// False when the parsed host does not end the authority: Boost.URL reads
// "http://127.0.0.1x:8000/" as host 127.0.0.1 and path "x:8000/", while the
// URL names a domain. Such a URL must be refused wherever it opens a connection.
bool host_ends_authority(const boost::urls::url_view& url);

// "localhost" (any case), 127.0.0.0/8, ::1 and ::ffff:127.x.y.z: the hosts a
// bearer secret may be sent to over plain http:// or ws://.
bool is_loopback_host(std::string_view host);

// The URL with any user-info ("user:password@") removed; everything else
// unchanged. Works on text that does not parse as a URL too.
std::string url_without_userinfo(std::string_view url);

}  // namespace drevon_connector_core::net
