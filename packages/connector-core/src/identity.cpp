/*
 * Derives what the device tells the service about itself: a hashed machine id, a display name
 * taken from the host name, and slugs made from names the user types. The machine id goes from
 * file text through trimming to a prefixed SHA-256; the device name and the slug are plain text
 * rules. The async variants run the blocking functions on the pool and add no logic.
 */
#include "identity.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "runtime/blocking.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core {
namespace {

// Mixed into the machine identity so the value sent to the service is not the
// system's own identifier. 23 printable ASCII characters; never change it, or
// every device gets a new identity.
constexpr std::string_view kMachineIdPrefix = "drevon-connector-mid-v1";
static_assert(kMachineIdPrefix.size() == 23);

// EVP_Digest sets length to 32 for SHA-256, so the loop gives 64 characters although the array has
// room for the largest digest.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// An interrupted read (EINTR) is tried again, any other read error discards what was read so far,
// and an empty file gives an empty string.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // A machine id file is tiny; a limit keeps a wrong path (a device, say) harmless.
    while (text.size() < 65536 && ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> machine_id_from_value(std::string_view raw) {
    // Kept in a local because the trimmed view points into it.
    const std::string text = util::decode_utf8_lossy(raw);
    std::string_view value = util::trim_unicode(text);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    std::string input(kMachineIdPrefix);
    input += value;
    return sha256_hex(input);
}

// A file that is missing, unreadable or blank after trimming only moves the search on to the next
// path.
std::optional<std::string> machine_id(const IdentityConfig& config) {
    for (const auto& path : config.machine_id_files) {
        auto text = read_small_file(path);
        if (!text) continue;
        if (auto id = machine_id_from_value(*text)) return id;
    }
    return std::nullopt;
}

runtime::Task<std::optional<std::string>> machine_id_async(IdentityConfig config) {
    // The work is a named local: g++ 12 may destroy a temporary inside a
    // co_await expression twice.
    auto work = [files = config.machine_id_files] { return machine_id(IdentityConfig{files}); };
    auto id = co_await runtime::spawn_blocking(std::move(work));
    co_return id;
}

std::string device_name_from_hostname(std::string_view hostname) {
    const std::string text = util::decode_utf8_lossy(hostname);
    std::string_view name = util::trim_unicode(text);
    // Without a dot, find gives npos and the whole name stays. "build-box.lan" becomes
    // "build-box", while ".lan" leaves nothing and ends in the fallback.
    name = name.substr(0, name.find('.'));
    name = util::trim_unicode(name);
    if (name.empty()) return "My computer";
    return std::string(name);
}

std::string default_device_name() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) return "My computer";
    // POSIX leaves open whether a truncated name is terminated.
    buffer.back() = '\0';
    return device_name_from_hostname(buffer.data());
}

runtime::Task<std::string> default_device_name_async() {
    co_return co_await runtime::spawn_blocking([] { return default_device_name(); });
}

std::expected<std::string, std::string> derive_slug(std::string_view name) {
    const std::string text = util::decode_utf8_lossy(name);
    std::string slug;
    std::size_t pos = 0;
    // The limit counts characters read, not characters kept, so long input is cut before it is
    // filtered.
    for (int walked = 0; walked < 128; ++walked) {
        const auto ch = util::next_char(text, pos);
        if (!ch) break;
        char32_t c = *ch;
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        // Only ASCII letters and digits survive; a run of anything else becomes one dash, and none
        // is put at the start. "Café 3" gives "caf-3".
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            slug += static_cast<char>(c);
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
    }
    // Cut before the dashes are stripped, since the cut itself can leave a dash at the end.
    if (slug.size() > 64) slug.resize(64);
    while (slug.ends_with('-')) slug.pop_back();
    if (slug.empty()) return std::unexpected(std::string("Name must include at least one letter or number."));
    return slug;
}

}  // namespace drevon_connector_core
