// Pairing links come from any page or message: reading one never fails, a code
// it yields is never empty, and a code put into a link the way a sender would
// (form-encoded) comes back unchanged.
#include <cstdlib>
#include <string>

#include "deep_link.hpp"
#include "fuzz_target.hpp"

namespace {

std::string form_encode(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

FUZZ_TARGET(pair_link) {
    const std::string text(zelvo_fuzz::as_text(data, size));
    const auto code = drevon_connector_lib::deep_link::extract_pair_code(text);
    if (code && code->empty()) std::abort();

    if (!text.empty()) {
        const auto back = drevon_connector_lib::deep_link::extract_pair_code("zelvo-drevon://pair?code=" + form_encode(text));
        if (back != text) std::abort();
    }
}
