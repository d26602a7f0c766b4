#pragma once
// The two configuration files in the per-user configuration folder:
// credentials.json (the device's pairing) and connectors.json (the user's own
// MCP servers), their atomic writer, and the rule for custom connector URLs.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error_chain.hpp"

namespace drevon_connector_core::config {

inline constexpr std::string_view CREDENTIALS_FILE = "credentials.json";
inline constexpr std::string_view CONNECTORS_FILE = "connectors.json";

struct Credentials {
    std::string device_id;
    std::string device_token;
    std::string relay_url;
    std::string device_name;
    std::string api_url;
    std::optional<std::string> files_proxy_url;  // absent or null in the file: none
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct CustomConnectorConfig {
    std::string slug;
    std::string name;
    std::string url;
    friend bool operator==(const CustomConnectorConfig&, const CustomConnectorConfig&) = default;
};

// Readers of the file texts. A record is an object (keys in any order, unknown
// keys ignored) or an array of its values in key order; a missing key, a key
// given twice, a value of the wrong type or trailing text rejects the whole text.
std::expected<Credentials, std::string> parse_credentials(std::string_view text);
std::expected<std::vector<CustomConnectorConfig>, std::string> parse_custom_connectors(std::string_view text);

// The file layouts: pretty-printed, two spaces per level, keys in declared
// order, no line break at the end ("[]" for an empty list).
std::string serialize_credentials(const Credentials& credentials);
std::string serialize_custom_connectors(const std::vector<CustomConnectorConfig>& connectors);

// Loading at start-up. None when the file is missing; otherwise the record or
// "failed to read credentials from <path>" / "failed to parse credentials"
// ("failed to read connectors from <path>" / "failed to parse connectors.json")
// over the cause. Blocking.
std::expected<std::optional<Credentials>, util::ErrorChain> load_credentials(const std::filesystem::path& config_dir);
std::expected<std::optional<std::vector<CustomConnectorConfig>>, util::ErrorChain> load_custom_connectors(
    const std::filesystem::path& config_dir);

// Replaces `path` atomically through "<stem>.json.tmp" (mode 0600); creates
// missing folders (mode 0700). Blocking.
std::expected<void, util::ErrorChain> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// Writes config_dir/credentials.json. Blocking.
std::expected<void, util::ErrorChain> save(const std::filesystem::path& config_dir, const Credentials& credentials);
// Removes config_dir/credentials.json; a missing file is fine. Blocking.
std::expected<void, util::ErrorChain> clear(const std::filesystem::path& config_dir);

// The URL as typed -> its normalised form when it names a local server over
// http or https; otherwise the message to show the user.
std::expected<std::string, std::string> validate_local_mcp_url(std::string_view text);

}  // namespace drevon_connector_core::config
