/*
 * Turns URL text into what a connection needs, answers two questions about hosts and strips
 * user-info from a URL. parse_http_url checks the shape first, then scheme, host and port in that
 * order, because the default port comes from the scheme and the Host header from host and port.
 * The first failure ends it with a fixed text. No function here keeps state between calls.
 */
#include "net/url.hpp"
#include "util/ascii.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace drevon_connector_core::net {


std::string HttpTarget::authority() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool host_ends_authority(const boost::urls::url_view& url) {
    // Without an authority there is no host to misread; parse_http_url refuses such a URL later by
    // its host type.
    if (!url.has_authority()) return true;
    const auto path = url.encoded_path();
    return path.empty() || path.front() == '/';
}

std::expected<HttpTarget, std::string> parse_http_url(std::string_view url) {
    if (url.empty()) return std::unexpected("empty URL");
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected("relative URL or invalid syntax");
    const boost::urls::url_view& u = *parsed;
    if (!host_ends_authority(u)) return std::unexpected("invalid host");

    HttpTarget target;
    std::uint16_t default_port = 0;
    if (util::iequals_ascii(u.scheme(), "http")) {
        default_port = 80;
    } else if (util::iequals_ascii(u.scheme(), "https")) {
        target.tls = true;
        default_port = 443;
    } else {
        return std::unexpected("unsupported URL scheme");
    }
    // Addresses are rewritten in canonical form, so "[0:0:0:0:0:0:0:1]" becomes "::1" without
    // brackets, and names are lowercased.
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            target.host = u.host_ipv4_address().to_string();
            target.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv6:
            target.host = u.host_ipv6_address().to_string();
            target.host_is_ip = true;
            break;
        case boost::urls::host_type::name:
            target.host = util::ascii_lower(u.host_name());
            break;
        default:
            return std::unexpected("unsupported host form");
    }
    if (target.host.empty()) return std::unexpected("URL without a host");

    target.port = default_port;
    if (u.has_port() && !u.port().empty()) {
        auto text = u.port();
        if (text.size() > 5 || !std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); }))
            return std::unexpected("invalid port");
        unsigned long value = std::stoul(std::string(text));
        if (value > 65535) return std::unexpected("invalid port");
        target.port = static_cast<std::uint16_t>(value);
    }

    std::string host_text = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    target.host_header = target.port == default_port ? host_text : host_text + ":" + std::to_string(target.port);

    target.target = std::string(u.encoded_path());
    if (target.target.empty()) target.target = "/";
    if (u.has_query()) {
        target.target += '?';
        target.target += std::string(u.encoded_query());
    }
    return target;
}

bool is_loopback_host(std::string_view host) {
    if (host.size() == 9 && std::equal(host.begin(), host.end(), "localhost", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
        return true;
    boost::system::error_code error;
    // No name is looked up, so a name other than "localhost" gives false, and so does "[::1]" with
    // its brackets: callers pass the address bare.
    auto address = boost::asio::ip::make_address(std::string(host), error);
    if (error) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

std::string url_without_userinfo(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    auto authority = url.substr(authority_start, authority_end - authority_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority_start));
    out += url.substr(authority_start + at + 1);
    return out;
}

}  // namespace drevon_connector_core::net
