/*
 * Creates a two-level certificate chain in memory with OpenSSL. make_test_certificates() makes the
 * authority first, because the server certificate takes its issuer name and key identifier from it
 * and is signed with its key. The results leave as PEM text, and the authority's certificate also
 * goes to a file that a client can be told to trust. make_server_tls_context() then loads the
 * server's half of that text into a TLS context.
 */
#include "support/test_ca.hpp"

#include <fstream>
#include <stdexcept>

#include <boost/asio/ssl/context.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace drevon_connector_core::testing {

namespace {

// One deleter with an overload per OpenSSL type, so that Owned<T> frees its object with the
// matching call, also when check() throws halfway.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Owned<EVP_PKEY> make_key() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context names both certificates because some values are computed from them: a subject key
// identifier from `cert`, an authority key identifier from `issuer`. For a self-signed certificate
// both are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    // X509_add_ext adds a copy at the end (-1), so `ext` still owns and frees its own.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "adding extension");
}

Owned<X509> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    Owned<X509> cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial_bytes[16];
    check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
    // Without its top bit the number is below 2^127, so its DER form needs no extra zero byte and
    // fits in 16 bytes.
    serial_bytes[0] &= 0x7f;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Starting an hour back lets a peer whose clock runs slightly behind accept the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This pointer belongs to the certificate, so the entry added below changes the subject
    // directly. It must be filled in before the self-signed case copies it as the issuer.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string to_pem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing certificate");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the bytes are copied before `bio` frees it.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder, const ServerNames& names) {
    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "Test Authority", nullptr);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // This must be in place before the server certificate asks for its authority key identifier,
    // which is copied from here.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes after the last extension because the signature covers them. X509_sign answers
    // the signature's length, or 0 on failure.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing authority");

    auto server_key = make_key();
    auto server = make_cert(server_key.get(), names.dns.empty() ? "test server" : names.dns.front(), ca.get());
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    std::string alt_names;
    for (const auto& dns : names.dns) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + dns);
    for (const auto& ip : names.ips) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
    if (!alt_names.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing server certificate");

    TestCertificates out;
    out.ca_pem = to_pem(ca.get());
    out.server_cert_pem = to_pem(server.get());
    out.server_key_pem = to_pem(server_key.get());
    out.ca_file = folder / "test-ca.pem";
    std::ofstream file(out.ca_file, std::ios::binary | std::ios::trunc);
    file << out.ca_pem;
    // Flushing here brings a write error to light; the stream's destructor would swallow it.
    check(static_cast<bool>(file.flush()), "writing the authority file");
    return out;
}

std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(const TestCertificates& certificates) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    context->use_certificate_chain(
        boost::asio::buffer(certificates.server_cert_pem.data(), certificates.server_cert_pem.size()));
    context->use_private_key(
        boost::asio::buffer(certificates.server_key_pem.data(), certificates.server_key_pem.size()),
        ssl::context::pem);
    return context;
}

}  // namespace drevon_connector_core::testing
