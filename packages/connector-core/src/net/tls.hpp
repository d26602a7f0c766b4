#pragma once
// TLS for every outgoing connection (HTTP client and WebSocket client): peers are
// always verified against the system's root certificates (OpenSSL also honours
// SSL_CERT_FILE / SSL_CERT_DIR), with SNI and a host-name or IP-address check on
// every connection. Tests may trust one extra certificate authority file.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "util/error_chain.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace drevon_connector_core::net {

struct TlsOptions {
    // A PEM file of extra certificate authorities trusted besides the system roots.
    std::optional<std::filesystem::path> extra_ca_file;
};

// A client context with peer verification on. Without an extra authority one
// process-wide context is shared; otherwise a new one is made.
std::expected<std::shared_ptr<boost::asio::ssl::context>, util::ErrorChain> client_tls_context(
    const TlsOptions& options = {});

// Prepares one connection before its handshake: SNI for host names (not for IP
// literals) and the check that the peer's certificate names `host`.
std::expected<void, util::ErrorChain> prepare_tls_connection(ssl_st* ssl, const std::string& host);

// A readable text for a failed handshake: the verification failure ("hostname
// mismatch", "unable to get local issuer certificate") when there is one,
// else the error's own message.
std::string tls_failure_text(ssl_st* ssl, const boost::system::error_code& error);

}  // namespace drevon_connector_core::net
