// The manifest's signature text and a verification key: parsing never crashes,
// and random input never verifies.
#include <cstdlib>
#include <string>

#include "fuzz_target.hpp"
#include "minisign.hpp"

namespace updates = drevon_connector_lib::updates;

FUZZ_TARGET(update_signature) {
    const auto text = zelvo_fuzz::as_text(data, size);
    // The first line is the key, the rest the signature (both base64 texts).
    const auto newline = text.find('\n');
    const auto key_text = text.substr(0, newline);
    const auto signature_text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    auto key = updates::parse_minisign_public_key(key_text);
    auto signature = updates::parse_minisign_signature(signature_text);
    (void)updates::trusted_comment_version(signature_text);
    if (!key || !signature) return;
    if (updates::verify_minisign(*key, *signature, "package bytes", "0.1.2290")) std::abort();
}
