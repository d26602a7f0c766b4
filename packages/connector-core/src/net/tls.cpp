/*
 * Builds the OpenSSL client context and prepares single connections for verification, in two
 * steps. A caller takes a context from client_tls_context, makes its stream from it, then runs
 * prepare_tls_connection on that stream's handle before the handshake, since the context alone
 * checks the certificate chain but not whom it names. If the handshake fails, tls_failure_text
 * turns the handle's state into a message.
 */
#include "net/tls.hpp"

#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace drevon_connector_core::net {

namespace ssl = boost::asio::ssl;

namespace {

util::ErrorChain failure(std::string_view outer, const boost::system::error_code& error) {
    return util::ErrorChain(error.message()).context(std::string(outer));
}

std::expected<std::shared_ptr<ssl::context>, util::ErrorChain> make_context(const TlsOptions& options) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code error;
    // With these versions off, TLS 1.2 is the lowest that can be negotiated.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         error);
    if (!error) context->set_default_verify_paths(error);
    if (error) return std::unexpected(failure("loading the system root certificates", error));
    if (options.extra_ca_file) {
        context->load_verify_file(options.extra_ca_file->string(), error);
        if (error)
            return std::unexpected(failure("loading the certificate authority file", error));
    }
    context->set_verify_mode(ssl::verify_peer, error);
    if (error) return std::unexpected(failure("setting up TLS", error));
    return context;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, util::ErrorChain> client_tls_context(const TlsOptions& options) {
    if (options.extra_ca_file) return make_context(options);
    // The system roots are loaded once; a failure is not cached so a later call may succeed.
    static std::mutex mutex;
    static std::shared_ptr<ssl::context> shared;
    // Held while the context loads, so callers arriving together do not load in parallel. They
    // share one object afterwards, so changing a returned context would affect other connections.
    std::lock_guard lock(mutex);
    if (shared) return shared;
    auto made = make_context(options);
    if (made) shared = *made;
    return made;
}

std::expected<void, util::ErrorChain> prepare_tls_connection(ssl_st* ssl, const std::string& host) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(host, error);
    if (!error) {
        // IP literals get no SNI (names only) and are checked against IP entries.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1)
            return std::unexpected(util::ErrorChain("cannot set the expected peer address"));
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return std::unexpected(util::ErrorChain("cannot set the TLS server name"));
    // A certificate for "*.example.org" still matches, one for "w*.example.org" does not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1)
        return std::unexpected(util::ErrorChain("cannot set the expected peer name"));
    return {};
}

std::string tls_failure_text(ssl_st* ssl, const boost::system::error_code& error) {
    if (ssl) {
        // The result stays X509_V_OK when the handshake broke off before a certificate was
        // checked, so such failures fall through to the error's own text.
        long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK)
            return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
    }
    return error.message();
}

}  // namespace drevon_connector_core::net
