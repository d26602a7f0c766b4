#include "updater.hpp"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <charconv>
#include <system_error>

#include "admin_retry.hpp"
#include "bundle_install.hpp"
#include "manifest.hpp"
#include "minisign.hpp"
#include "net/url.hpp"
#include "package.hpp"
#include "runtime/blocking.hpp"
#include "util/log.hpp"

namespace drevon_connector_lib::updates {
namespace fs = std::filesystem;
namespace net = drevon_connector_core::net;
namespace runtime = drevon_connector_core::runtime;
namespace log = drevon_connector_core::log;
namespace bi = zelvo::bundle_install;

namespace {

constexpr std::string_view LOG_TARGET = "drevon_connector_lib::updates";

// A plain decimal Content-Length, as the progress rule needs it.
std::optional<std::uint64_t> declared_length(const net::HttpResponse& response) {
    const auto header = response.headers().get("Content-Length");
    if (!header || header->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
    if (error != std::errc{} || end != header->data() + header->size()) return std::nullopt;
    return value;
}

// Why installing in place failed: for lack of permission (the folder beside
// the bundle or the bundle itself belongs to someone else, typically root), which
// administrator rights can overcome, or for any other reason.
struct InstallFailure {
    enum class Kind { other, permission };
    Kind kind = Kind::other;
    std::string text;
};

bool is_permission_error(int error) { return error == EACCES || error == EPERM; }

std::unexpected<InstallFailure> failed(std::string text, int error = 0) {
    return std::unexpected(InstallFailure{
        is_permission_error(error) ? InstallFailure::Kind::permission : InstallFailure::Kind::other, std::move(text)});
}

// A private folder (0700) next to the installed bundle, so the new bundle can
// be renamed into place on the same file system.
std::expected<fs::path, InstallFailure> make_staging_folder(const fs::path& bundle) {
    std::string pattern = (bundle.parent_path() / ".zelvo-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        const int error = errno;
        return failed("couldn't create a folder next to the installed bundle: " + std::generic_category().message(error),
                      error);
    }
    return fs::path(pattern);
}

struct StagingFolder {
    fs::path path;
    ~StagingFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// The configured renames, remembering the last refusal so a swap refused for
// lack of permission can be told from other failures.
BundleRenames recording(const BundleRenames& renames, int& last_error) {
    auto record = [&last_error](auto rename) {
        return [&last_error, rename](const fs::path& from, const fs::path& to) {
            const int result = rename(from, to);
            if (result != 0) last_error = result;
            return result;
        };
    };
    return {record(renames.exchange), record(renames.rename), renames.flush_file_system, renames.flush_folder};
}

// Unpacks the verified bytes next to the bundle and swaps the new bundle in,
// with this process's own rights.
std::expected<void, InstallFailure> install_in_place(const UpdaterConfig& config, const std::string& package) {
    auto folder = make_staging_folder(config.bundle);
    if (!folder) return std::unexpected(folder.error());
    StagingFolder staging{*folder};
    // Unpacking writes only into the folder just made, which is this process's
    // own: what can refuse it for lack of rights is making that folder (above)
    // and the swap (below), never the unpacking itself.
    if (auto unpacked = extract_package(package, staging.path); !unpacked) return failed(unpacked.error());
    auto fresh = find_bundle(staging.path, config.executable);
    if (!fresh) return failed(fresh.error());
    int refusal = 0;
    if (auto swapped = swap_bundle(config.bundle, *fresh, recording(config.renames, refusal)); !swapped)
        return failed(swapped.error(), refusal);
    return {};
}

// Whether `bundle` and the folders above it belong to root and can be changed by
// nobody else, down to its helper program and version file.
std::expected<void, std::string> check_root_owned_bundle(const fs::path& bundle, const std::string& helper) {
    auto parent = bi::open_root_owned_folder(bundle.parent_path());
    if (!parent) return std::unexpected(parent.error());
    auto opened = bi::open_root_owned_bundle(parent->get(), bundle.filename().string(), helper);
    if (!opened) return std::unexpected(opened.error());
    return {};
}

// Verifies the bytes held in memory, then unpacks those same bytes and swaps
// the bundle in: no file is read back that another process could have changed.
// Where this process may not replace the bundle, the root helper in the
// installed bundle does it with administrator rights, checking the package again.
std::expected<fs::path, std::string> verify_and_install(const UpdaterConfig& config, const Update& update,
                                                        const std::string& package, const std::atomic<bool>& stop) {
    auto key = parse_minisign_public_key(config.public_key);
    if (!key) return std::unexpected(key.error());
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto verified = verify_minisign(*key, *signature, package, update.version); !verified)
        return std::unexpected(verified.error());

    const auto program = config.bundle / "Contents" / "MacOS" / config.executable;
    auto installed = install_in_place(config, package);
    if (installed) return program;
    if (installed.error().kind != InstallFailure::Kind::permission) return std::unexpected(installed.error().text);

    const auto helper = config.bundle / "Contents" / "MacOS" / config.root_helper;
    // Root runs the helper from the installed bundle: only a bundle that root
    // alone can change may be asked to (when a failed swap left no bundle in its
    // place, the failure also says where the old one is).
    if (auto trusted = check_root_owned_bundle(config.bundle, config.root_helper); !trusted)
        return std::unexpected(installed.error().text + "; administrator rights are not asked for: " + trusted.error());
    log::info(LOG_TARGET, "[update] {}; asking for administrator rights", installed.error().text);
    if (auto retried = install_with_admin_rights(config.pkexec, helper, package, update.signature, stop); !retried)
        return std::unexpected(retried.error());
    return program;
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

    // The work owns copies of what it reads: a caller that stops waiting (the
    // program quitting) leaves it to finish alone, and stops it where it waits
    // on the person at the administrator prompt.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto install = [config = config_, update, package = std::move(package), stop] {
        return verify_and_install(config, update, package, *stop);
    };
    auto installing = runtime::spawn_blocking(std::move(install));
    try {
        co_return co_await std::move(installing);
    } catch (...) {
        stop->store(true);
        throw;
    }
}

}  // namespace drevon_connector_lib::updates
