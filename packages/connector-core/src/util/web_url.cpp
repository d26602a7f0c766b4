/*
 * Parses a web address into its parts along the lines of the WHATWG URL standard, and writes the
 * parts back as text. Parsing cleans the input, reads the scheme, cuts off fragment and query,
 * then splits the rest into authority and path. Special schemes look for a domain, IPv4 or IPv6
 * host and take a backslash as a slash; others get an opaque or IPv6 host, or an opaque path. The
 * helpers fill one WebUrl as they go, and a bad host or port discards it. The scheme must be set
 * before the authority is parsed, since port and host rules depend on it.
 */
#include "util/web_url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

#include "util/utf8.hpp"

namespace drevon_connector_core::util {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Changes ASCII letters alone and ignores the locale, so the bytes of multi-byte characters pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}
// The caller must have checked the character with is_hex; anything else gives a meaningless
// number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// None for a scheme without a default here. An empty optional differs from every number, so a port
// written for such a scheme is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The standard's percent-encode sets, over bytes (bytes above 0x7E always encode).
enum class EncodeSet { fragment, query, special_query, path, userinfo };

// "%" is in none of the sets, so escapes already in the input survive: "a%20b" does not become
// "a%2520b".
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    const auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::fragment: return any_of(" \"<>`");
        case EncodeSet::query: return any_of(" \"#<>");
        case EncodeSet::special_query: return any_of(" \"#<>'");
        case EncodeSet::path: return any_of(" \"#<>?^`{}");
        case EncodeSet::userinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Works byte by byte, so a multi-byte character becomes several escapes: "é" is written as
// "%C3%A9".
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
}

// The C0 control percent-encode set: what opaque hosts and paths encode.
void append_c0_encoded(std::string& out, std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E) out += fmt::format("%{:02X}", c);
        else out += ch;
    }
}

// A "%" without two hex digits after it stays as it is: "%4x%41" gives "%4xA". The result can be
// any bytes, including NUL and invalid UTF-8, which the host parser has to deal with afterwards.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "%" is allowed here because opaque hosts keep their escapes undecoded.
bool is_forbidden_host_char(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// A domain has been percent-decoded before this test, so a "%" still present is refused, as are
// the remaining control characters.
bool is_forbidden_domain_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || (u > 0 && u < 0x20) || c == '%' || u == 0x7F;
}

// Keeps empty parts and returns at least one part even for empty text, so callers may use back()
// without a check. "a..b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, and only the last
// label counts: "1.2.3.4." and "example.5" both qualify, and the second then fails as an address
// instead of passing as a domain.
bool ends_in_a_number(std::string_view domain) {
    auto labels = split(domain, '.');
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    // Digits are enough here, even if they are no valid octal number: "a.09" must go to the IPv4
    // parser and be refused there.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x') {
        for (std::size_t i = 2; i < last.size(); ++i) {
            if (!is_hex(last[i])) return false;
        }
        return true;
    }
    return false;
}

// One part of an IPv4 address (decimal, 0x-hex or 0-octal); values that do
// not fit 33 bits are clamped, which is enough to fail the range checks.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && lower(text[1]) == 'x') {
        radix = 16;
        // "0x" alone leaves no digits, so the loop below is skipped and the part counts as 0.
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        // A lone "0" does not come here and is read as decimal. "010" is octal and gives 8.
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        // Reached also for a digit outside the radix, so "08" is refused and not read as decimal
        // 8.
        if (digit < 0) return std::nullopt;
        // The clamp keeps long input from wrapping around to a small number. At most 2^33 * 16 +
        // 15 is formed, which fits in 64 bits, and a clamped value stays clamped through further
        // digits.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
    }
    return value;
}

// Accepts one to four parts, where the last fills all the bytes the others leave. "127.1" gives 1
// + (127 << 24), which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split(text, '.');
    // One trailing dot is allowed; any other empty part fails in the number parser.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The bound for the last part depends on how many parts there are: 256 with four, 2^24 with
    // two, 2^32 with one.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Takes the address without its brackets and returns it with them, in lower-case hex without
// leading zeros, so different spellings of one address compare equal: "0:0:0:0:0:0:0:1" becomes
// "[::1]".
std::optional<std::string> serialize_ipv6(std::string_view text) {
    auto parsed = boost::urls::parse_ipv6_address(boost::core::string_view(text.data(), text.size()));
    if (!parsed) return std::nullopt;
    const auto bytes = parsed->to_bytes();
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
    // Compress the first longest run of two or more zero pieces.
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // Starting at length 1 leaves a single zero piece written out, and the strict comparison
        // keeps the earlier of two equal runs. If no run qualifies, `best_start` stays 8 and no
        // piece matches it.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A piece before the run has already written its own ":", so one more completes the
            // "::". At the very start both are needed.
            out += i == 0 ? "::" : ":";
            // The loop's own increment adds the last step, landing on the first piece after the
            // run.
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// A domain as hosts are compared and requested: ASCII lower-cased, and one
// with other characters mapped to its ASCII form by the IDNA rules browsers
// use (UTS #46, non-transitional: "Bücher.example" -> "xn--bcher-kva.example").
// None when the mapping fails.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return lower(domain);
    // The library reads a C string: a NUL would hide the rest of the host.
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    char* output = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
    std::string result(output);
    // The library allocated this string; it is copied above before being given back.
    idn2_free(output);
    return lower(result);
}

// The host parser for special schemes (and the "file" scheme's host).
bool parse_special_host(std::string_view input, WebUrl& url) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return false;
        auto host = serialize_ipv6(input.substr(1, input.size() - 2));
        if (!host) return false;
        url.host_kind = WebUrl::HostKind::ipv6;
        url.host = *host;
        return true;
    }
    // Escapes are decoded before the mapping and the checks, so a host cannot differ by spelling
    // alone: "ex%41mple.com" becomes "example.com". Invalid UTF-8 turns into U+FFFD, so the
    // mapping gets well-formed text.
    const std::string decoded = decode_utf8_lossy(percent_decode(input));
    auto mapped = domain_to_ascii(decoded);
    if (!mapped) return false;
    const std::string& domain = *mapped;
    if (domain.empty()) return false;
    for (const char c : domain) {
        // Checked on the mapped name, because decoding can bring in delimiters: "a%2Fb" has become
        // "a/b" and is refused.
        if (is_forbidden_domain_char(c)) return false;
    }
    if (ends_in_a_number(domain)) {
        auto address = parse_ipv4(domain);
        if (!address) return false;
        url.host_kind = WebUrl::HostKind::ipv4;
        url.ipv4 = *address;
        url.host = fmt::format("{}.{}.{}.{}", *address >> 24, (*address >> 16) & 255, (*address >> 8) & 255,
                               *address & 255);
        return true;
    }
    url.host_kind = WebUrl::HostKind::domain;
    url.host = domain;
    return true;
}

// The host for schemes that are not special. It is neither percent-decoded, lower-cased nor read
// as IPv4; apart from a bracketed IPv6 address, it is checked for forbidden characters and stored
// with control and non-ASCII bytes escaped.
bool parse_opaque_host(std::string_view input, WebUrl& url) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return false;
        auto host = serialize_ipv6(input.substr(1, input.size() - 2));
        if (!host) return false;
        url.host_kind = WebUrl::HostKind::ipv6;
        url.host = *host;
        return true;
    }
    for (const char c : input) {
        if (is_forbidden_host_char(c)) return false;
    }
    url.host_kind = input.empty() ? WebUrl::HostKind::none : WebUrl::HostKind::opaque;
    append_c0_encoded(url.host, input);
    return true;
}

// userinfo@host:port. Everything before the last "@" is the credentials.
bool parse_authority(std::string_view authority, WebUrl& url, bool special) {
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string credentials;
        for (const char c : authority.substr(0, at)) {
            // An earlier "@" belongs to the credentials. "u:p@x@host" has the host "host" and the
            // password "p%40x"; the new "%" is not encoded again below.
            if (c == '@') credentials += "%40";
            else credentials += c;
        }
        // The first ":" separates name and password; later ones are part of the password and
        // become "%3A". Without a ":" the position is npos and the whole text is the username.
        const auto colon = credentials.find(':');
        append_encoded(url.username, std::string_view(credentials).substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string::npos) {
            append_encoded(url.password, std::string_view(credentials).substr(colon + 1), EncodeSet::userinfo);
        }
        authority.remove_prefix(at + 1);
    }
    // The port separator is the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    // Colons inside an IPv6 address must not be taken for the separator: in "[::1]:8080" the one
    // after "]" is found.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (host.empty()) return false;
        // A ":" with nothing after it is accepted and means no explicit port.
        if (!port.empty()) {
            std::uint32_t value = 0;
            for (const char c : port) {
                if (!is_digit(c)) return false;
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                // Tested after each digit, so the 32-bit value cannot overflow however long the
                // port is, and leading zeros do no harm.
                if (value > 65535) return false;
            }
            if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
    }
    if (special && url.scheme != "file") {
        if (host.empty()) return false;
        return parse_special_host(host, url);
    }
    if (url.scheme == "file") {
        if (host.empty()) return true;
        if (!parse_special_host(host, url)) return false;
        // For files, "localhost" means the same as no host, so both forms end up equal.
        if (url.host == "localhost") {
            url.host.clear();
            url.host_kind = WebUrl::HostKind::none;
        }
        return true;
    }
    if (host.empty() && (at != std::string_view::npos || colon != std::string_view::npos)) return false;
    return parse_opaque_host(host, url);
}

// Escaped dots count as dots, in either letter case, so "%2E%2e" climbs a folder just as ".."
// does.
bool is_single_dot(std::string_view segment) { return segment == "." || lower(segment) == "%2e"; }
bool is_double_dot(std::string_view segment) {
    const std::string s = lower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// A hierarchical path "/a/b" with dot segments resolved; "\" counts as "/" when special.
std::string parse_path(std::string_view text, bool special) {
    std::vector<std::string> segments;
    if (!text.empty() && (text[0] == '/' || (special && text[0] == '\\'))) text.remove_prefix(1);
    std::size_t start = 0;
    // Runs one step past the last character so that the final segment is handled like the others.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        if (!end && text[i] != '/' && !(special && text[i] == '\\')) continue;
        const std::string_view raw = text.substr(start, i - start);
        std::string segment;
        append_encoded(segment, raw, EncodeSet::path);
        if (is_double_dot(segment)) {
            // At the root there is nothing to remove, so extra ".." segments have no effect:
            // "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
            // A path that ends in a dot segment names a folder and keeps its trailing slash:
            // "/a/b/.." gives "/a/", not "/a".
            if (end) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (end) segments.emplace_back();
        } else {
            segments.push_back(std::move(segment));
        }
        start = i + 1;
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path;
}

}  // namespace

std::string WebUrl::serialize() const {
    std::string out = scheme + ":";
    if (has_authority || scheme == "file") {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += fmt::format(":{}", *port);
    }
    out += path;
    // An empty query is still written as "?", since having one differs from having none.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<WebUrl> parse_web_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (const char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    WebUrl url;
    std::size_t pos = 0;
    // A scheme must be present and begin with a letter; there is no base address, so relative
    // references such as "/a" or "//host/a" give none.
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    while (pos < input.size() && (is_alpha(input[pos]) || is_digit(input[pos]) || input[pos] == '+' ||
                                  input[pos] == '-' || input[pos] == '.')) {
        ++pos;
    }
    if (pos == input.size() || input[pos] != ':') return std::nullopt;
    url.scheme = lower(std::string_view(input).substr(0, pos));
    std::string_view rest = std::string_view(input).substr(pos + 1);
    const bool special = is_special(url.scheme);

    // The fragment and the query come off first; neither takes part in the rest.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        // Created even when nothing follows the "#", which keeps "a:b#" apart from "a:b". The
        // fragment is removed before the query is sought because a "?" after "#" belongs to the
        // fragment.
        url.fragment.emplace();
        append_encoded(*url.fragment, rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query.emplace();
        append_encoded(*url.query, rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
        rest = rest.substr(0, question);
    }

    const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);  // any number of slashes
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        if (!parse_authority(rest.substr(0, end), url, special)) return std::nullopt;
        // What remains is empty or starts with a slash, which the path parser strips.
        rest.remove_prefix(end);
    }

    url.has_authority = has_authority;
    if (special) {
        url.path = rest.empty() ? "/" : parse_path(rest, true);
    } else if (has_authority || rest.starts_with('/')) {
        url.path = rest.empty() ? "" : parse_path(rest, false);
    } else {
        append_c0_encoded(url.path, rest);  // an opaque path ("mailto:x", "localhost:8000")
    }
    return url;
}

}  // namespace drevon_connector_core::util
