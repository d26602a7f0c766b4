/*
 * Takes pairing codes out of links by hand and hands them on to the window. A payload is accepted
 * or dropped as a whole, then each link is read in the order scheme, fragment, host, query, where
 * the first mismatch means no code. Extraction is plain text work without side effects; only the
 * handling step uses the services, and it does nothing but log when the program is already paired
 * or the code is not UTF-8.
 */
#include "deep_link.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_lib::deep_link {

namespace {

// Length of a Unicode white-space character encoded at `text`'s start, 0 when none.
std::size_t white_space_at(std::string_view text) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // All entries are two or three bytes long in UTF-8, which sets the upper bound of the backward
    // scan below.
    static constexpr std::array<std::string_view, 19> WIDE{
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
        "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
        "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (const auto space : WIDE) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// Length of a Unicode white-space character ending at `text`'s end, 0 when none.
std::size_t white_space_before_end(std::string_view text) {
    // Tries the shortest tail first. For a text ending in C2 A0, the tail A0 matches nothing and
    // the tail C2 A0 matches with length 2, so a character is removed whole or not at all.
    for (std::size_t length = 1; length <= std::min<std::size_t>(3, text.size()); ++length) {
        const auto tail = text.substr(text.size() - length);
        if (white_space_at(tail) == length) return length;
    }
    return 0;
}

std::string_view trim_unicode(std::string_view text) {
    while (const auto n = white_space_at(text)) text.remove_prefix(n);
    while (const auto n = white_space_before_end(text)) text.remove_suffix(n);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A plus sign means a blank here, so a literal plus has to arrive as "%2B".
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is a raw byte, so decoded text
            // need not be valid UTF-8.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            // A percent sign without two hex digits after it, as in "%4" or "%zz", stays as
            // written instead of failing the link.
            out += c;
        }
    }
    return out;
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::optional<std::string> extract_pair_code(std::string_view link) {
    // URL parsers drop tabs and newlines anywhere in the text.
    std::string text;
    for (const char c : trim_unicode(link)) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    const auto colon = text.find(':');
    if (colon == std::string::npos || !valid_scheme(std::string_view(text).substr(0, colon))) return std::nullopt;
    std::string scheme = text.substr(0, colon);
    // Schemes ignore case, so the text is lowered before the comparison; this needs
    // DEEP_LINK_SCHEME itself to be lower case.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != DEEP_LINK_SCHEME) return std::nullopt;

    std::string_view rest = std::string_view(text).substr(colon + 1);
    // Cut before the query is searched, so a question mark or code inside the fragment is never
    // read.
    if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    if (!rest.starts_with("//")) return std::nullopt;  // no host without the two slashes
    rest.remove_prefix(2);
    // With neither a path nor a query the search gives npos, and the minimum makes the host the
    // whole rest.
    const auto authority_end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view host = rest.substr(0, authority_end);
    // Drops user information up to the last at sign, before the port is looked for, since it may
    // hold a colon itself.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // "pair:80" and "pair:" both leave "pair", as an empty run of digits passes; "pair:x" is
    // rejected.
    if (const auto port = host.rfind(':'); port != std::string_view::npos) {
        const auto digits = host.substr(port + 1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        host = host.substr(0, port);
    }
    if (host != "pair") return std::nullopt;

    const auto question = rest.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = rest.substr(question + 1);
    while (true) {
        // The last pair has no ampersand after it, so its end is the query's size, which also ends
        // the loop below.
        const auto end = std::min(query.find('&'), query.size());
        const auto pair = query.substr(0, end);
        if (!pair.empty()) {
            const auto equals = pair.find('=');
            // Names are compared after decoding, so "c%6Fde" counts as "code". Without an equals
            // sign the whole pair is the name.
            const auto name = form_decode(pair.substr(0, equals));
            if (name == "code") {
                auto value = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
                // The first "code" decides even when empty: "code=&code=X" yields nothing.
                if (value.empty()) return std::nullopt;
                return value;
            }
        }
        if (end == query.size()) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

void handle_pair_link(const LinkServices& services, std::string code) {
    namespace log = drevon_connector_core::log;
    if (services.is_paired()) {
        log::info(LOG_TARGET, "[deep-link] ignoring pairing code \u2014 already paired");
        return;
    }
    // Percent escapes can spell any bytes; text that is not UTF-8 is no code the
    // window could show, and no JSON string either.
    if (!drevon_connector_core::util::is_valid_utf8(code)) {
        log::warn(LOG_TARGET, "[deep-link] ignoring a pairing code that is not valid UTF-8 text");
        return;
    }
    log::info(LOG_TARGET, "[deep-link] received pairing code");
    // Built before the code is moved into the pending slot, which leaves the variable unusable.
    const auto payload = nlohmann::json(code).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Stored before the event goes out, so a page that reacts by taking the pending code finds it
    // there.
    services.pending->store(std::move(code));
    services.show_window();
    services.emit("deep-link-pair", payload);
}

void handle_new_urls(const LinkServices& services, std::string_view payload_json) {
    const auto links = nlohmann::json::parse(payload_json, nullptr, false);
    if (!links.is_array()) return;
    // A separate pass ahead of the handling, so that one non-string element stops the payload
    // before an earlier link has taken effect.
    for (const auto& link : links) {
        if (!link.is_string()) return;
    }
    for (const auto& link : links) {
        // With several valid links each one sends its event, while the pending slot keeps only the
        // last code.
        if (auto code = extract_pair_code(link.get_ref<const std::string&>())) handle_pair_link(services, std::move(*code));
    }
}

}  // namespace drevon_connector_lib::deep_link
