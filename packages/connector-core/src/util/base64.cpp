/*
 * Encodes bytes to padded base64 through OpenSSL and decodes it with a lookup table built at
 * compile time. Decoding gathers 6-bit values into 24-bit groups and accepts just one spelling of
 * each byte string, so encoding a decoded text gives the same text back.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace drevon_connector_core::util {

// Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8, and 0 bytes
// give 0.
std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string base64(std::string_view bytes) {
    std::string out(base64_length(bytes.size()), '\0');
    // EVP_EncodeBlock takes an int length; feed whole 3-byte groups in pieces.
    constexpr std::size_t PIECE = 3 * (1 << 20);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += PIECE) {
        auto piece = bytes.substr(offset, PIECE);
        // Only the last piece can end in padding, because PIECE is a multiple of 3. Each call also
        // writes a NUL after its characters: the next piece overwrites it, and the last one falls
        // on the string's own terminator.
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size())));
    }
    out.resize(written);
    return out;
}

namespace {
// Cannot be mistaken for a decoded value, since those run from 0 to 63.
constexpr unsigned char INVALID = 0xFF;
constexpr std::array<unsigned char, 256> make_table() {
    std::array<unsigned char, 256> table{};
    table.fill(INVALID);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}
constexpr auto TABLE = make_table();
}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    // Counted apart from the last character, so in "ab=c" the body is "ab=", and its "=" is then
    // refused by the table.
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t body = text.size() - padding;
    std::uint32_t bits = 0;
    unsigned count = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const unsigned char value = TABLE[static_cast<unsigned char>(text[i])];
        if (value == INVALID) return std::nullopt;
        bits = (bits << 6) | value;
        if (++count == 4) {
            // Each cast keeps the low 8 bits, so the three bytes need no masks.
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // The last group of a padded text: 3 characters give 2 bytes, 2 give 1; the
    // unused low bits must be zero.
    if (count == 3) {
        if (bits & 0x3) return std::nullopt;
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    } else if (count == 2) {
        // "TQ==" gives 19 and 16, so bits is 1232: the low four are zero and 1232 >> 4 is 77, "M".
        // "TR==" leaves a low bit set and is refused.
        if (bits & 0xF) return std::nullopt;
        out.push_back(static_cast<char>(bits >> 4));
    } else if (count != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace drevon_connector_core::util
