#pragma once
// A certificate authority and a server certificate made when a test runs (no key
// is ever committed), for TLS fakes over loopback.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace drevon_connector_core::testing {

struct TestCertificates {
    std::string ca_pem;           // the authority's certificate
    std::string server_cert_pem;  // the server's certificate, signed by the authority
    std::string server_key_pem;   // the server's private key
    std::filesystem::path ca_file;  // `ca_pem` written to the folder given
};

struct ServerNames {
    std::vector<std::string> dns{"localhost"};
    std::vector<std::string> ips{"127.0.0.1"};
};

// Makes a fresh authority and a server certificate for `names` (subject
// alternative names) valid from an hour ago for a day, and writes the
// authority's certificate to `folder`/"test-ca.pem". Throws on failure.
TestCertificates make_test_certificates(const std::filesystem::path& folder, const ServerNames& names = {});

// A server-side TLS context presenting the server certificate.
std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(const TestCertificates& certificates);

}  // namespace drevon_connector_core::testing
