#include "util/base64.hpp"

#include <openssl/evp.h>

namespace drevon_connector_core::util {

std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string base64(std::string_view bytes) {
    std::string out(base64_length(bytes.size()), '\0');
    // EVP_EncodeBlock takes an int length; feed whole 3-byte groups in pieces.
    constexpr std::size_t PIECE = 3 * (1 << 20);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += PIECE) {
        auto piece = bytes.substr(offset, PIECE);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size())));
    }
    out.resize(written);
    return out;
}

}  // namespace drevon_connector_core::util
