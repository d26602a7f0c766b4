#pragma once
// The web page carried in the program: each file one brotli stream keyed by
// "/path", the digests of the script files, and per HTML page the digests of its
// inline scripts. Served to the window with its content type and, for pages, the
// content security policy completed with those digests.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drevon_connector_lib::assets {

struct EmbeddedAsset {
    std::string_view key;                 // "/index.html"
    std::span<const unsigned char> data;  // one brotli stream
};

struct AssetTable {
    std::vector<EmbeddedAsset> files;
    std::vector<std::string_view> script_digests;  // "'sha256-…'", for every page
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> inline_digests;  // per page key

    const EmbeddedAsset* find(std::string_view key) const;
};

// The table packed from the page folder when the program was built.
const AssetTable& embedded_assets();

// One answer to the window.
struct Served {
    std::string body;
    std::string mime;
    std::optional<std::string> policy;  // the Content-Security-Policy header, pages only
};

// The asset key of a request path: "index.html" and "/index.html" are both "/index.html".
std::string key_for_path(std::string_view path);
std::string mime_for_key(std::string_view key);
// `policy` with a "script-src" that holds 'self' and the given digests.
std::string complete_policy(std::string_view policy, const std::vector<std::string_view>& digests);
std::expected<std::string, std::string> decompress(std::span<const unsigned char> stream);

// The file for `path` with its type (and the completed policy for an HTML page);
// none for a key the table lacks.
std::optional<Served> serve(const AssetTable& table, std::string_view path, std::string_view policy);

}  // namespace drevon_connector_lib::assets
