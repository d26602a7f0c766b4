#pragma once
// The built-in application context: identity, the one window, the page's
// security policy and the embedded page. Built once at start-up; read-only after.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "assets.hpp"

namespace drevon_connector_lib {

inline constexpr std::string_view LOG_TARGET = "drevon_connector_lib";

inline constexpr std::string_view PRODUCT_NAME = "Zelvo Connector";
// The version is the project's (VERSION_TEXT in app_version.hpp, written when the
// build is configured); the context carries it as package.version.
// The reverse-DNS identifier: the application id on the session bus, the name of
// the per-user folders and of the desktop entry.
inline constexpr std::string_view IDENTIFIER = "com.zelvocad.drevonconnector";
inline constexpr std::string_view DEEP_LINK_SCHEME = "zelvo-drevon";
// The window's page is served on this scheme under one origin.
inline constexpr std::string_view PAGE_SCHEME = "zelvo";
inline constexpr std::string_view PAGE_ORIGIN = "zelvo://app";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string text() const;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// "M.m.p" with decimal parts only (no pre-release or build part).
std::expected<SemanticVersion, std::string> parse_version(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowRecord {
    std::string label;
    std::string title;
    std::string url;  // a page of the embedded assets
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    bool visible = false;
    bool skip_taskbar = false;
};

struct AppContext {
    std::string product_name;
    std::string identifier;
    PackageInfo package;
    WindowRecord window;
    std::string policy;  // completed with the script digests when a page is served
    const assets::AssetTable* assets = nullptr;

    // "zelvo://app/index.html"
    std::string page_url() const;
};

namespace run {
// The complete context over `assets`.
std::expected<AppContext, std::string> inner(const assets::AssetTable& assets);
}  // namespace run

}  // namespace drevon_connector_lib
