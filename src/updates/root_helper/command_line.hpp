#pragma once
// The root helper's command line:
//   zelvo-update-helper --package <absolute file> --signature <base64 minisign signature>
// Nothing else is accepted; in particular nothing names a bundle or a folder to
// install into (the helper replaces the bundle it lives in).
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace drevon_connector_lib::updates::root_helper {

struct Request {
    std::filesystem::path package;
    std::string signature;
};

// `arguments` without the program's name.
std::expected<Request, std::string> parse_command_line(std::span<const std::string_view> arguments);

inline constexpr const char* USAGE = "usage: zelvo-update-helper --package <file> --signature <signature>";

}  // namespace drevon_connector_lib::updates::root_helper
