#include "replace_bundle.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle_install.hpp"
#include "minisign.hpp"
#include "semver.hpp"

namespace drevon_connector_lib::updates::root_helper {
namespace fs = std::filesystem;
namespace bi = zelvo::bundle_install;

namespace {

constexpr std::size_t MAX_VERSION_FILE_BYTES = 256;

std::string os_text(int error) { return std::generic_category().message(error); }

// Opens the folder `name` inside `parent` without following a link.
std::expected<bi::UniqueFd, std::string> open_folder(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected("couldn't open " + name + ": " + os_text(errno));
    return bi::UniqueFd(fd);
}

// <bundle>/Contents/MacOS, relative to the bundle's folder.
std::expected<bi::UniqueFd, std::string> open_program_folder(int bundle) {
    auto contents = open_folder(bundle, "Contents");
    if (!contents) return contents;
    return open_folder(contents->get(), "MacOS");
}

// The installed bundle's version, from Contents/version.txt (a regular file).
std::expected<SemVer, std::string> installed_version(int contents) {
    const int fd = ::openat(contents, bi::BUNDLE_VERSION_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("couldn't read the installed bundle's version: ") + os_text(errno));
    bi::UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > MAX_VERSION_FILE_BYTES)
        return std::unexpected(std::string("the installed bundle's version file is not a small regular file"));
    std::string text(MAX_VERSION_FILE_BYTES + 1, '\0');
    const auto length = ::read(file.get(), text.data(), text.size());
    if (length < 0) return std::unexpected("couldn't read the installed bundle's version: " + os_text(errno));
    text.resize(static_cast<std::size_t>(length));
    auto version = version_in(text);
    if (!version) return std::unexpected(version.error());
    return *parse_semver(*version);
}

// Whether `name` in `folder` is a real folder holding Contents/MacOS/drevon-connector
// as a regular file, no link on the way.
bool holds_a_bundle(int folder, const std::string& name) {
    auto bundle = open_folder(folder, name);
    if (!bundle) return false;
    auto programs = open_program_folder(bundle->get());
    if (!programs) return false;
    struct stat info {};
    return ::fstatat(programs->get(), BUNDLE_PROGRAM, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::expected<OwnBundle, std::string> bundle_of(const fs::path& executable) {
    const auto programs = executable.parent_path();
    const auto contents = programs.parent_path();
    const auto bundle = contents.parent_path();
    if (!executable.is_absolute() || programs.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.filename().empty() || bundle.filename() == ".." || bundle.parent_path() == bundle)
        return std::unexpected("the helper is not inside an application bundle: " + executable.string());
    return OwnBundle{bundle.parent_path(), bundle.filename().string()};
}

std::expected<std::string, std::string> version_in(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!parse_semver(text)) return std::unexpected(std::string("the installed bundle's version is unreadable"));
    return std::string(text);
}

StagedBundle::StagedBundle(int parent, std::string folder_name, int folder_fd)
    : parent_(parent), folder_name_(std::move(folder_name)), folder_fd_(folder_fd) {}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : parent_(other.parent_), folder_name_(std::move(other.folder_name_)), folder_fd_(std::exchange(other.folder_fd_, -1)) {}

StagedBundle::~StagedBundle() { remove(); }

bool StagedBundle::remove() {
    if (folder_fd_ < 0) return true;
    ::close(std::exchange(folder_fd_, -1));
    return bi::remove_tree(parent_, folder_name_);
}

std::expected<StagedBundle, std::string> stage_bundle(int parent, const bi::SealedCopy& package, const std::string& name,
                                                      const bi::UnpackStep& unpack) {
    bi::remove_stale(parent, STAGING_PREFIX);
    auto made = bi::make_private_folder(parent, STAGING_PREFIX);
    if (!made) return std::unexpected("couldn't make a private folder beside the bundle: " + made.error());
    StagedBundle staged(parent, made->name, made->fd.release());

    bi::UnpackRules rules;
    rules.strict_names = false;
    auto items = unpack(package, staged.fd(), rules);
    if (!items) return std::unexpected("couldn't unpack the package: " + items.error());
    if (items->size() != 1 || !holds_a_bundle(staged.fd(), items->front()))
        return std::unexpected(std::string("the package does not hold exactly one application bundle"));
    // The new bundle takes the installed bundle's name, whatever the package called it.
    if (items->front() != name &&
        ::renameat2(staged.fd(), items->front().c_str(), staged.fd(), name.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected("couldn't name the new bundle: " + os_text(errno));
    return staged;
}

std::expected<std::string, std::string> signed_version(std::string_view package, std::string_view public_key,
                                                       std::string_view signature_text) {
    auto key = parse_minisign_public_key(public_key);
    if (!key) return std::unexpected("the built-in public key is unreadable: " + key.error());
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    const auto version = trusted_comment_version(signature->trusted_comment);
    if (version.empty()) return std::unexpected(std::string("the signature names no version"));
    if (auto verified = verify_minisign(*key, *signature, package, version); !verified)
        return std::unexpected(verified.error());
    if (!parse_semver(version))
        return std::unexpected("the signed version is not a semantic version: " + std::string(version));
    return std::string(version);
}

std::expected<Replaced, std::string> replace_own_bundle(const Request& request, std::string_view public_key,
                                                        const fs::path& executable, std::optional<uid_t> reader) {
    // The bytes are taken once; everything below looks at this copy only.
    auto package = bi::sealed_copy(request.package, bi::MAX_PACKAGE_BYTES, reader);
    if (!package) return std::unexpected("couldn't read the package: " + package.error());

    auto own = bundle_of(executable);
    if (!own) return std::unexpected(own.error());
    auto parent = bi::open_root_owned_folder(own->parent);
    if (!parent) return std::unexpected("refusing to install into " + own->parent.string() + ": " + parent.error());
    // Root runs this program and trusts the bundle's version: a bundle that
    // someone else could change (a copy of the helper in a user's own tree, say)
    // is not the installed one, and its tree is not root's to exchange and remove.
    auto bundle = bi::open_root_owned_bundle(parent->get(), own->name, executable.filename().string());
    if (!bundle) return std::unexpected("refusing to replace " + (own->parent / own->name).string() + ": " + bundle.error());
    // The bundle found by name must be the one this very program runs from.
    struct stat running {};
    struct stat found {};
    if (::stat("/proc/self/exe", &running) != 0 ||
        ::fstatat(bundle->programs.get(), executable.filename().c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        running.st_dev != found.st_dev || running.st_ino != found.st_ino)
        return std::unexpected("the helper is not inside the bundle " + (own->parent / own->name).string());

    auto offered = signed_version(package->bytes(), public_key, request.signature);
    if (!offered) return std::unexpected("the package is not a signed release: " + offered.error());
    auto current = installed_version(bundle->contents.get());
    if (!current) return std::unexpected(current.error());
    if (compare_precedence(*parse_semver(*offered), *current) != std::strong_ordering::greater)
        return std::unexpected(std::string("the package is not newer than the installed bundle"));

    auto staged = stage_bundle(parent->get(), *package, own->name);
    if (!staged) return std::unexpected(staged.error());
    // One exchange: the installed name holds a whole bundle at every moment; the
    // old one ends in the private folder and goes with it.
    if (auto placed = bi::place_items(staged->fd(), parent->get(), {own->name}); !placed)
        return std::unexpected("couldn't put the new bundle in place: " + placed.error());
    Replaced replaced;
    if (!staged->remove()) replaced.leftover = (own->parent / staged->name()).string();
    return replaced;
}

int run(int argc, char** argv, std::string_view public_key) {
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "zelvo-update-helper: %s\n", text.c_str());
        return 1;
    };
    // The caller's timers, limits and signal actions reach us through pkexec,
    // and any of them could end the replacement part-way.
    if (auto reset = bi::reset_process_state(); !reset) return fail(reset.error());
    // pkexec leaves us on the caller's terminal, whose keys would otherwise stop
    // or end the replacement at any step.
    bi::leave_callers_terminal();
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto request = parse_command_line(arguments);
    if (!request) {
        std::fprintf(stderr, "zelvo-update-helper: %s\n", request.error().c_str());
        return 2;
    }
    // The caller pkexec ran us for reads the package; run directly (by root), root does.
    const auto reader = bi::package_reader(std::getenv("PKEXEC_UID"));
    if (!reader) return fail(reader.error());
    std::error_code error;
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail("couldn't find the helper's own program: " + error.message());
    const auto replaced = replace_own_bundle(*request, public_key, executable, *reader);
    if (!replaced) return fail(replaced.error());
    // The new bundle is in place whatever stayed of the old one.
    if (!replaced->leftover.empty()) {
        const auto note = "replaced; what was left of the old bundle stays in " + replaced->leftover +
                          " until the next update";
        std::fprintf(stderr, "zelvo-update-helper: %s\n", note.c_str());
    }
    return 0;
}

}  // namespace drevon_connector_lib::updates::root_helper
