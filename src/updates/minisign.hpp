#pragma once
// Verification of minisign signatures (Ed25519), as release packages are signed:
// "Ed" signs the file's bytes, "ED" signs their BLAKE2b-512 hash. The signature's
// trusted comment is covered by a second, global signature, and must name the
// release it belongs to as a whitespace-separated "version:<version>" field, so a
// validly signed older package cannot be offered under a newer version.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace drevon_connector_lib::updates {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// `text` is the base64 of a public-key file (an untrusted-comment line, then the
// base64 of "Ed" + key id + key).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// `text` is the base64 of a signature file (untrusted comment, signature line,
// "trusted comment: ..." line, global signature line).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks the key id, the signature over `message` and the global signature over
// the trusted comment, and that the trusted comment names `version`.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view message, std::string_view version);

// The "version:" field of a trusted comment, or empty.
std::string_view trusted_comment_version(std::string_view trusted_comment);

}  // namespace drevon_connector_lib::updates
