/*
 * Turns the two configuration records to and from JSON text, moves that text between memory and
 * disk, and decides which typed URLs count as local. Loading runs in stages: a presence check, a
 * read with a UTF-8 check, strict JSON parsing, then a reader driven by a field table. Saving
 * walks the same tables, so reader and writer agree on keys and order. The lower stages return
 * plain strings, and the file stage wraps them in an error chain that tells a read failure from a
 * parse failure. Nothing is cached between calls.
 */
#include "config.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/atomic_write.hpp"
#include "util/json_strict.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"
#include "util/web_url.hpp"

namespace drevon_connector_core::config {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Invalid UTF-8 in a field is written as the replacement character. The library's default handler
// would throw from dump instead.
constexpr auto kDump = json::error_handler_t::replace;

// One text field of a record: its key and where it goes.
template <class Record>
struct TextField {
    // Serves as the object key when reading and writing, and in error messages.
    const char* key;
    std::string Record::*member;
};

// The order matters twice: it is the key order of the written file and the position of each value
// in the array form. Moving an entry changes how existing array-form files are read.
constexpr std::array<TextField<Credentials>, 5> kCredentialFields{{
    {"deviceId", &Credentials::device_id},
    {"deviceToken", &Credentials::device_token},
    {"relayUrl", &Credentials::relay_url},
    {"deviceName", &Credentials::device_name},
    {"apiUrl", &Credentials::api_url},
}};
// Kept out of the table because its member is an optional string, which the table's member pointer
// type can't address.
constexpr const char* kFilesProxyKey = "filesProxyUrl";

constexpr std::array<TextField<CustomConnectorConfig>, 3> kConnectorFields{{
    {"slug", &CustomConnectorConfig::slug},
    {"name", &CustomConnectorConfig::name},
    {"url", &CustomConnectorConfig::url},
}};

std::string expected_text_error(const json& value) {
    return fmt::format("invalid type: {}, expected a string", util::describe_json_value(value));
}

// Null becomes an empty optional, any other non-string is an error, and the caller adds the key to
// the message.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json& value) {
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) return std::unexpected(expected_text_error(value));
    return std::optional<std::string>{value.get<std::string>()};
}

// Reads the text fields of a record given as an object or as an array of
// values in field order. `optional_tail` is how many values after the text
// fields an array may hold (they are read by the caller).
template <class Record, std::size_t N>
std::expected<Record, std::string> read_text_fields(const json& value,
                                                    const std::array<TextField<Record>, N>& fields,
                                                    std::string_view record_name, std::size_t optional_tail) {
    Record record{};
    if (value.is_object()) {
        // Types are checked over the whole table before any key is reported missing, so {"apiUrl":
        // 5} fails on the type of apiUrl and not on the absent deviceId. It also means the get
        // calls in the next loop can't meet a non-string.
        for (const auto& field : fields) {
            if (auto found = value.find(field.key); found != value.end() && !found->is_string()) {
                return std::unexpected(fmt::format("{} for key `{}`", expected_text_error(*found), field.key));
            }
        }
        for (const auto& field : fields) {
            auto found = value.find(field.key);
            if (found == value.end()) return std::unexpected(fmt::format("missing field `{}`", field.key));
            record.*field.member = found->template get<std::string>();
        }
        return record;
    }
    if (value.is_array()) {
        // For credentials N is 5 and the tail 1, so arrays of 5 or 6 values pass; 4 gives
        // "expected struct Credentials with 6 elements" and 7 gives "expected fewer elements".
        // Connectors have no tail and need exactly 3.
        const std::size_t all = N + optional_tail;
        if (value.size() < N) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record_name, all));
        }
        if (value.size() > all) {
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!value[i].is_string()) {
                return std::unexpected(fmt::format("{} for element {}", expected_text_error(value[i]), i));
            }
            record.*fields[i].member = value[i].template get<std::string>();
        }
        return record;
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct {}", util::describe_json_value(value), record_name));
}

// The shared reader fills the five required texts and vouches for the shape; the optional sixth
// value is then looked up according to that shape.
std::expected<Credentials, std::string> read_credentials(const json& value) {
    auto record = read_text_fields(value, kCredentialFields, "Credentials", 1);
    if (!record) return record;
    // Stays null when the value is absent, which leaves files_proxy_url empty.
    const json* proxy = nullptr;
    if (value.is_object()) {
        // The shared reader has let through just objects and arrays of 5 or 6 values, so the other
        // branch is an array and index 5 exists when its size is 6.
        if (auto found = value.find(kFilesProxyKey); found != value.end()) proxy = &*found;
    } else if (value.size() == 6) {
        proxy = &value[5];
    }
    if (proxy != nullptr) {
        auto url = read_optional_text(*proxy);
        if (!url) return std::unexpected(fmt::format("{} for key `{}`", url.error(), kFilesProxyKey));
        record->files_proxy_url = std::move(*url);
    }
    return record;
}

// Uses ordered_json because the plain json type sorts its keys, which would put name before slug.
ordered_json connector_object(const CustomConnectorConfig& connector) {
    ordered_json object = ordered_json::object();
    for (const auto& field : kConnectorFields) object[field.key] = connector.*field.member;
    return object;
}

std::string os_message(int code) { return std::system_category().message(code); }

// The whole file as UTF-8 text. Errors are the operating system's text or
// "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
    auto text = util::read_whole_file(path);
    if (!text) return std::unexpected(os_message(text.error()));
    // Checked before parsing, so badly encoded bytes surface as a read failure and not as a JSON
    // error.
    if (!util::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*text);
}

// Succeeds without read permission on the file itself, so a file that exists but can't be opened
// goes on to read_text_file and yields an error there.
bool metadata_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Loads one configuration file: none when it is missing.
template <class T, class Parse>
std::expected<std::optional<T>, util::ErrorChain> load_file(const fs::path& path, std::string_view read_context,
                                                            std::string_view parse_context, Parse parse) {
    // An absent file is a normal result, an empty optional inside a successful expected, so
    // callers must test both layers.
    if (!metadata_readable(path)) return std::optional<T>{};
    auto text = read_text_file(path);
    if (!text) {
        return std::unexpected(util::ErrorChain(text.error()).context(fmt::format("{} {}", read_context, path.string())));
    }
    auto parsed = parse(*text);
    if (!parsed) return std::unexpected(util::ErrorChain(parsed.error()).context(std::string(parse_context)));
    return std::optional<T>{std::move(*parsed)};
}

}  // namespace

std::expected<Credentials, std::string> parse_credentials(std::string_view text) {
    auto value = util::parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    return read_credentials(*value);
}

std::expected<std::vector<CustomConnectorConfig>, std::string> parse_custom_connectors(std::string_view text) {
    auto value = util::parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a sequence", util::describe_json_value(*value)));
    }
    std::vector<CustomConnectorConfig> connectors;
    connectors.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
        auto connector = read_text_fields((*value)[i], kConnectorFields, "CustomConnectorConfig", 0);
        // One bad entry rejects the whole list. The index counts from zero, so a second entry
        // without its url gives "missing field `url` in entry 1". Repeated slugs are not checked
        // here.
        if (!connector) return std::unexpected(fmt::format("{} in entry {}", connector.error(), i));
        connectors.push_back(std::move(*connector));
    }
    return connectors;
}

std::string serialize_credentials(const Credentials& credentials) {
    ordered_json object = ordered_json::object();
    for (const auto& field : kCredentialFields) object[field.key] = credentials.*field.member;
    // An absent value is written as null, not left out, and read_optional_text turns that null
    // back into an empty optional.
    object[kFilesProxyKey] = credentials.files_proxy_url ? ordered_json(*credentials.files_proxy_url) : ordered_json();
    return object.dump(2, ' ', false, kDump);
}

std::string serialize_custom_connectors(const std::vector<CustomConnectorConfig>& connectors) {
    ordered_json list = ordered_json::array();
    for (const auto& connector : connectors) list.push_back(connector_object(connector));
    return list.dump(2, ' ', false, kDump);
}

std::expected<std::optional<Credentials>, util::ErrorChain> load_credentials(const fs::path& config_dir) {
    return load_file<Credentials>(config_dir / CREDENTIALS_FILE, "failed to read credentials from",
                                  "failed to parse credentials", parse_credentials);
}

std::expected<std::optional<std::vector<CustomConnectorConfig>>, util::ErrorChain> load_custom_connectors(
    const fs::path& config_dir) {
    return load_file<std::vector<CustomConnectorConfig>>(config_dir / CONNECTORS_FILE,
                                                         "failed to read connectors from",
                                                         "failed to parse connectors.json", parse_custom_connectors);
}

std::expected<void, util::ErrorChain> write_atomic(const fs::path& path, std::string_view bytes) {
    return util::write_atomic(path, bytes);
}

std::expected<void, util::ErrorChain> save(const fs::path& config_dir, const Credentials& credentials) {
    return write_atomic(config_dir / CREDENTIALS_FILE, serialize_credentials(credentials));
}

std::expected<void, util::ErrorChain> clear(const fs::path& config_dir) {
    const fs::path path = config_dir / CREDENTIALS_FILE;
    if (!metadata_readable(path)) return {};
    if (::unlink(path.c_str()) != 0) {
        // The object expression is evaluated before the argument of context, so errno is read
        // before building the path text could change it.
        return std::unexpected(
            util::ErrorChain(os_message(errno)).context(fmt::format("failed to remove credentials at {}", path.string())));
    }
    return {};
}

std::expected<std::string, std::string> validate_local_mcp_url(std::string_view text) {
    const std::string_view trimmed = util::trim_unicode(text);
    auto parsed = util::parse_web_url(trimmed);
    if (!parsed) return std::unexpected(std::string("Enter a valid URL, e.g. http://127.0.0.1:8000/mcp"));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return std::unexpected(std::string("The URL must start with http:// or https://"));
    }
    const bool local = (parsed->host_kind == util::WebUrl::HostKind::domain && parsed->host == "localhost") ||
                       (parsed->host_kind == util::WebUrl::HostKind::ipv4 && parsed->ipv4 >> 24 == 127) ||
                       (parsed->host_kind == util::WebUrl::HostKind::ipv6 && parsed->host == "[::1]");
    if (!local) {
        return std::unexpected(std::string("Only local servers are allowed (localhost, 127.0.0.1 or ::1)."));
    }
    // Returns the parser's rendering, not the typed text, so what callers keep is the URL that was
    // actually checked.
    return parsed->serialize();
}

}  // namespace drevon_connector_core::config
