/*
 * Builds the application context from compiled-in constants and a version parsed at run time. The
 * version is checked first, so a context comes back only with a valid one; otherwise the parser's
 * message goes straight to the caller. The page address is joined on demand from the origin and
 * the window record rather than stored.
 */
#include "app_context.hpp"

#include <charconv>

#include "app_version.hpp"

namespace drevon_connector_lib {

std::string SemanticVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::expected<SemanticVersion, std::string> parse_version(std::string_view text) {
    SemanticVersion version;
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            // "1.2" ends here, before its third part. The end test comes first so that *at is not
            // read past the text.
            if (at == end || *at != '.') return std::unexpected("not a semantic version: " + std::string(text));
            ++at;
        }
        const auto [next, error] = std::from_chars(at, end, *parts[i]);
        // An empty part, as in "1..3", already fails in from_chars, so *at is read only once a
        // digit was found. A lone 0 passes, but the "02" in "1.02.3" is two characters starting
        // with 0 and fails; so does a number too big for 64 bits.
        if (error != std::errc{} || next == at || (*at == '0' && next - at > 1))
            return std::unexpected("not a semantic version: " + std::string(text));
        at = next;
    }
    if (at != end) return std::unexpected("not a semantic version: " + std::string(text));
    return version;
}

std::string AppContext::page_url() const {
    return std::string(PAGE_ORIGIN) + "/" + window.url;
}

namespace run {

std::expected<AppContext, std::string> inner(const assets::AssetTable& assets) {
    auto version = parse_version(VERSION_TEXT);
    if (!version) return std::unexpected(version.error());
    AppContext context;
    context.product_name = std::string(PRODUCT_NAME);
    context.identifier = std::string(IDENTIFIER);
    context.package = {std::string(PRODUCT_NAME), *version, "Zelvo CAD",
                       "Drevon Connector — desktop tray bridge for CAD apps", "drevon-connector"};
    context.window = {.label = "main",
                      .title = std::string(PRODUCT_NAME),
                      .url = "index.html",
                      .width = 420,
                      .height = 620,
                      .min_width = 360,
                      .min_height = 480,
                      .center = true,
                      .visible = false,
                      .skip_taskbar = true};
    // Images may come from the page's own origin and data: URLs; the page origin
    // stands where a local-file asset origin would be.
    context.policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: " +
                     std::string(PAGE_ORIGIN);
    // Only the address is kept, so the table must outlive the context and its copies.
    context.assets = &assets;
    return context;
}

}  // namespace run

}  // namespace drevon_connector_lib
