/*
 * Answers page requests from a table of brotli-compressed files. A request path is normalised to a
 * key, the key picks the entry, the entry is decompressed, and the key's extension gives the
 * content type. HTML results also get a security policy extended with the script digests from the
 * same table. The table is only read, and no state is kept between requests.
 */
#include "assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace drevon_connector_lib::assets {

// Linear scan for an exact key; the first of two equal keys wins. The pointer leads into `files`,
// so it is valid only while that vector is unchanged.
const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    const auto found = std::find_if(files.begin(), files.end(), [&](const EmbeddedAsset& file) { return file.key == key; });
    return found == files.end() ? nullptr : &*found;
}

std::string key_for_path(std::string_view path) {
    std::string key(path);
    // The query or fragment goes first, so that "/?tab=1" shrinks to "/" and still becomes the
    // index page below. Nothing is percent-decoded.
    if (const auto query = key.find_first_of("?#"); query != std::string::npos) key.resize(query);
    if (key.empty() || key == "/") key = "/index.html";
    if (key.front() != '/') key.insert(key.begin(), '/');
    return key;
}

std::string mime_for_key(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> TYPES{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".json", "application/json"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpg", "image/jpeg"},
    }};
    const auto dot = key.rfind('.');
    const auto slash = key.rfind('/');
    // The dot must lie in the last path segment: "/v1.2/readme" has none there and falls through
    // to the generic type, while "/app.min.js" is looked up as ".js". The comparison is
    // case-sensitive.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto extension = key.substr(dot);
        for (const auto& [suffix, mime] : TYPES) {
            if (suffix == extension) return std::string(mime);
        }
    }
    return "application/octet-stream";
}

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Compares whole space-separated words, so a source that merely contains `source` does not count.
bool has_source(std::string_view directive, std::string_view source) {
    std::size_t at = 0;
    while (at < directive.size()) {
        const auto end = std::min(directive.find(' ', at), directive.size());
        if (directive.substr(at, end - at) == source) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

// Extends an existing script-src or appends a new one, keeping the other directives in order. With
// one digest D, "img-src data:;" becomes "img-src data:; script-src 'self' D".
std::string complete_policy(std::string_view policy, const std::vector<std::string_view>& digests) {
    std::vector<std::string> directives;
    bool has_script_src = false;
    std::size_t at = 0;
    // `at` may equal the size after a trailing ";", which gives one empty piece that is dropped.
    // The last piece sets `at` to size + 1 and ends the loop.
    while (at <= policy.size()) {
        const auto end = std::min(policy.find(';', at), policy.size());
        const auto directive = trim(policy.substr(at, end - at));
        if (!directive.empty()) {
            std::string text(directive);
            // The trailing space keeps longer names such as script-src-elem from matching.
            if (directive.starts_with("script-src ") || directive == "script-src") {
                has_script_src = true;
                if (!has_source(directive, "'self'")) text += " 'self'";
                for (const auto digest : digests) text += " " + std::string(digest);
            }
            directives.push_back(std::move(text));
        }
        at = end + 1;
    }
    if (!has_script_src) {
        std::string text = "script-src 'self'";
        for (const auto digest : digests) text += " " + std::string(digest);
        directives.push_back(std::move(text));
    }
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

std::expected<std::string, std::string> decompress(std::span<const unsigned char> stream) {
    auto* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return std::unexpected("out of memory");
    std::string out;
    std::array<uint8_t, 65536> buffer{};
    const uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    // This starting value only lets the loop run its first round.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        // The decoder advances next_in and available_in itself, while the output pointers are
        // reset each round. A 150000-byte file therefore needs at least three rounds of the
        // 65536-byte buffer.
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    // The whole stream was offered at once, so a request for more input means it is cut short.
    // Bytes left after a finished stream are refused as well.
    const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(decoder);
    if (!complete) return std::unexpected("broken brotli stream");
    return out;
}

std::optional<Served> serve(const AssetTable& table, std::string_view path, std::string_view policy) {
    const auto key = key_for_path(path);
    const auto* file = table.find(key);
    if (!file) return std::nullopt;
    auto body = decompress(file->data);
    if (!body) return std::nullopt;
    Served served{std::move(*body), mime_for_key(key), std::nullopt};
    if (served.mime == "text/html") {
        // A copy, because the page's own inline digests are appended to it and the table must stay
        // as it is.
        auto digests = table.script_digests;
        for (const auto& [page, inline_digests] : table.inline_digests) {
            if (page == key) digests.insert(digests.end(), inline_digests.begin(), inline_digests.end());
        }
        served.policy = complete_policy(policy, digests);
    }
    return served;
}

}  // namespace drevon_connector_lib::assets
