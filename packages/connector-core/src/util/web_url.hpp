#pragma once
// URL parsing as a browser does it (the WHATWG URL Standard) for absolute URLs
// without a base: tab/newline removal, "\" as "/" and any number of slashes
// after special schemes, IPv4 shorthand ("127.1", "0x7f.1", "2130706433"),
// lower-case hosts, hosts outside ASCII mapped to their ASCII (IDNA) form,
// default ports dropped, dot segments resolved and the standard's
// percent-encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drevon_connector_core::util {

struct WebUrl {
    enum class HostKind { none, domain, ipv4, ipv6, opaque };

    std::string scheme;                  // lower case, without ":"
    bool has_authority = false;          // "//" and a (possibly empty) host follow the scheme
    std::string username;                // percent-encoded
    std::string password;                // percent-encoded
    HostKind host_kind = HostKind::none;
    std::string host;                    // serialised: "localhost", "127.0.0.1", "[::1]"
    std::uint32_t ipv4 = 0;              // when host_kind is ipv4
    std::optional<std::uint16_t> port;   // none when absent or the scheme's default
    std::string path;                    // "/a/b" (special schemes) or the opaque path
    std::optional<std::string> query;    // without "?"
    std::optional<std::string> fragment; // without "#"

    // The URL's serialisation by the standard.
    std::string serialize() const;
};

// None when the text is not an absolute URL.
std::optional<WebUrl> parse_web_url(std::string_view input);

}  // namespace drevon_connector_core::util
