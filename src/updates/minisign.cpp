/*
 * Turns the base64 text of minisign key and signature files into fixed-size fields, then checks a
 * message against them. Both kinds of file are decoded twice: first as a whole, then line by line
 * for the binary parts. The parsers establish only layout and lengths, so a parsed signature
 * proves nothing until verify_minisign accepts it together with the message and the expected
 * version.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace drevon_connector_lib::updates {
namespace {

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    // Four characters carry three bytes, and the extra 3 covers what the division rounds away. A
    // 57-character line (56 plus a newline) gets 57 / 4 * 3 + 3 = 45 bytes, enough for the 42 it
    // decodes to.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Line breaks are skipped. Because an end pointer is passed, libsodium reports success even
    // when it stops early at a foreign character, so the end must also be compared with the end of
    // the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          "\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected("not valid base64");
    out.resize(length);
    return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

bool sodium_ready() {
    // sodium_init answers 1 when the library was already initialised, so only a negative result is
    // a failure. The static runs it once and keeps the answer.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto file = decode_base64(text);
    if (!file) return std::unexpected("public key: " + file.error());
    const auto lines = split_lines(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected("public key: not a minisign public key");
    auto raw = decode_base64(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the exact size is what keeps the
    // copies below within bounds.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return std::unexpected("public key: not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    auto file = decode_base64(text);
    if (!file) return std::unexpected("signature: " + file.error());
    const auto lines = split_lines(*file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
        return std::unexpected("signature: not a minisign signature");
    auto raw = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (!raw || raw->size() != 74) return std::unexpected("signature: malformed signature line");
    MinisignSignature signature;
    const auto algorithm = raw->substr(0, 2);
    if (algorithm == "ED")
        signature.prehashed = true;
    else if (algorithm != "Ed")
        return std::unexpected("signature: unknown algorithm");
    std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
    std::memcpy(signature.signature.data(), raw->data() + 10, 64);
    // Copied because the line is a view into the decoded file, which goes away on return. The
    // prefix is left out, as the global signature covers only the text after it.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return std::unexpected("signature: malformed global signature");
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

// Takes the first token that begins with the field name, so "file:a version:1.2.0" gives "1.2.0"
// while "xversion:1.2.0" gives nothing. The result points into `comment`, and is empty both for a
// missing field and for a bare "version:".
std::string_view trusted_comment_version(std::string_view comment) {
    constexpr std::string_view field = "version:";
    while (!comment.empty()) {
        const auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        const auto end = comment.find_first_of(" \t");
        const auto token = comment.substr(0, end);
        if (token.starts_with(field)) return token.substr(field.size());
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end);
    }
    return {};
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view message, std::string_view version) {
    if (!sodium_ready()) return std::unexpected("the signature library could not start");
    // The id only selects the key and gives a clearer message for a mismatch; the proof is in the
    // signature checks that follow.
    if (signature.key_id != key.key_id) return std::unexpected("the package was signed with another key");

    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    int verified;
    if (signature.prehashed) {
        // The maximum size is 64 bytes, the BLAKE2b-512 length that "ED" signatures are made over.
        // A shorter hash would make them all fail.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes, message.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), bytes, message.size(), key.key.data());
    }
    if (verified != 0) return std::unexpected("the package's signature does not match");

    // The global signature covers the 64 raw signature bytes followed by the comment, which ties
    // the comment to this one signature and keeps it from being moved to another.
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected("the signature's trusted comment does not match");

    // Compared only after the global signature has vouched for the comment. The match is by exact
    // text, so "1.2.0" and "1.2.0+1" differ.
    if (trusted_comment_version(signature.trusted_comment) != version)
        return std::unexpected("the signature names another version than the release");
    return {};
}

}  // namespace drevon_connector_lib::updates
