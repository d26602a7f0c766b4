#include "updater.hpp"

#include <stdlib.h>

#include <charconv>
#include <system_error>

#include "manifest.hpp"
#include "minisign.hpp"
#include "net/url.hpp"
#include "package.hpp"
#include "runtime/blocking.hpp"

namespace drevon_connector_lib::updates {
namespace fs = std::filesystem;
namespace net = drevon_connector_core::net;
namespace runtime = drevon_connector_core::runtime;

namespace {

// A plain decimal Content-Length, as the progress rule needs it.
std::optional<std::uint64_t> declared_length(const net::HttpResponse& response) {
    const auto header = response.headers().get("Content-Length");
    if (!header || header->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
    if (error != std::errc{} || end != header->data() + header->size()) return std::nullopt;
    return value;
}

// A private folder (0700) next to the installed bundle, so the new bundle can
// be renamed into place on the same file system.
std::expected<fs::path, std::string> make_staging_folder(const fs::path& bundle) {
    std::string pattern = (bundle.parent_path() / ".zelvo-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected("couldn't create a folder next to the installed bundle: " +
                               std::generic_category().message(errno));
    return fs::path(pattern);
}

struct StagingFolder {
    fs::path path;
    ~StagingFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// Verifies the bytes held in memory, then unpacks those same bytes and swaps
// the bundle in: no file is read back that another process could have changed.
std::expected<fs::path, std::string> verify_and_install(const UpdaterConfig& config, const Update& update,
                                                        const std::string& package) {
    auto key = parse_minisign_public_key(config.public_key);
    if (!key) return std::unexpected(key.error());
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto verified = verify_minisign(*key, *signature, package, update.version); !verified)
        return std::unexpected(verified.error());

    auto folder = make_staging_folder(config.bundle);
    if (!folder) return std::unexpected(folder.error());
    StagingFolder staging{*folder};
    if (auto unpacked = extract_package(package, staging.path); !unpacked) return std::unexpected(unpacked.error());
    auto fresh = find_bundle(staging.path, config.executable);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto swapped = swap_bundle(config.bundle, *fresh); !swapped) return std::unexpected(swapped.error());
    return config.bundle / "Contents" / "MacOS" / config.executable;
}

}  // namespace

bool is_https_url(std::string_view url) {
    auto target = net::parse_http_url(url);
    return target && target->tls;
}

std::expected<Updater, std::string> Updater::create(UpdaterConfig config) {
    if (!is_https_url(config.endpoint)) return std::unexpected("the update endpoint is not an https URL");
    if (auto key = parse_minisign_public_key(config.public_key); !key) return std::unexpected(key.error());
    return Updater(std::move(config));
}

Task<std::expected<std::optional<Update>, std::string>> Updater::check() const {
    net::HttpRequest request;
    request.url = config_.endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = config_.manifest_timeout;
    auto sent = co_await config_.client.send(std::move(request));
    if (!sent) co_return std::unexpected(sent.error().text());
    auto response = std::move(*sent);
    if (response.status() == 204) co_return std::nullopt;
    if (response.status() < 200 || response.status() > 299)
        co_return std::unexpected("the update host answered " + net::status_line_text(response.status()));
    auto body = co_await response.read_all(config_.max_manifest_bytes);
    if (!body) co_return std::unexpected(body.error().text());

    auto release = parse_manifest(*body, config_.platform);
    if (!release) co_return std::unexpected(release.error());
    auto running = parse_semver(config_.current_version);
    if (!running) co_return std::unexpected("the running version is not a semantic version");
    if (compare_precedence(release->parsed_version, *running) != std::strong_ordering::greater) co_return std::nullopt;
    if (!is_https_url(release->url)) co_return std::unexpected("the package URL is not an https URL");

    co_return Update{release->version, config_.current_version, release->url, release->signature,
                     release->notes,   release->pub_date};
}

Task<std::expected<fs::path, std::string>> Updater::download_and_install(const Update& update, ChunkObserver on_chunk,
                                                                         std::function<void()> on_downloaded) const {
    if (!is_https_url(update.url)) co_return std::unexpected("the package URL is not an https URL");
    net::HttpRequest request;
    request.url = update.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.idle_timeout = config_.download_idle_timeout;
    auto sent = co_await config_.client.send(std::move(request));
    if (!sent) co_return std::unexpected(sent.error().text());
    auto response = std::move(*sent);
    if (response.status() < 200 || response.status() > 299)
        co_return std::unexpected("Download request failed with status: " + net::status_line_text(response.status()));

    const auto total = declared_length(response);
    if (total && *total > config_.max_package_bytes) co_return std::unexpected("the package is larger than allowed");
    std::string package;
    if (total) package.reserve(*total);
    bool too_large = false;
    std::function<bool(std::string_view)> collect = [&](std::string_view piece) {
        if (package.size() + piece.size() > config_.max_package_bytes) {
            too_large = true;
            return false;
        }
        package.append(piece);
        if (on_chunk) on_chunk(piece.size(), total);
        return true;
    };
    auto read = co_await response.read_each(collect);
    if (too_large) co_return std::unexpected("the package is larger than allowed");
    if (!read) co_return std::unexpected(read.error().text());
    if (!*read) co_return std::unexpected("the package download ended early");
    if (on_downloaded) on_downloaded();

    // The work owns copies of what it reads: a caller that stops waiting leaves it to finish alone.
    auto install = [config = config_, update, package = std::move(package)] {
        return verify_and_install(config, update, package);
    };
    auto installing = runtime::spawn_blocking(std::move(install));
    auto installed = co_await std::move(installing);
    co_return installed;
}

}  // namespace drevon_connector_lib::updates
