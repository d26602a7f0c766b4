#pragma once
// The root helper's work: replacing the application bundle it lives in with a
// signed newer release that an unprivileged process handed over.
//
// Nothing of the caller is trusted: the package is read once into a sealed copy
// with the caller's read rights; its signature is checked against the key built
// into this program, and its signed version must be newer than the installed
// bundle's; the bundle is the one holding this program's own executable; its
// parent folder (and every folder above), the bundle, Contents, Contents/MacOS,
// this program and the version file must belong to root and be writable by no
// one else; all work is relative to a descriptor of that folder, and the
// new bundle takes the old one's place in one exchange.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bundle_install.hpp"
#include "command_line.hpp"

namespace drevon_connector_lib::updates::root_helper {

// The program every bundle must hold.
inline constexpr const char* BUNDLE_PROGRAM = "drevon-connector";
// What the helper's private folders beside the bundle are called.
inline constexpr const char* STAGING_PREFIX = ".zelvo-admin-update-";

// Where a helper at `executable` (<parent>/<bundle>/Contents/MacOS/<helper>) lives.
struct OwnBundle {
    std::filesystem::path parent;
    std::string name;
};
std::expected<OwnBundle, std::string> bundle_of(const std::filesystem::path& executable);

// The semantic version in a version file's text (one line, an optional line feed).
std::expected<std::string, std::string> version_in(std::string_view text);

// A private folder beside the installed bundle holding the new bundle under the
// installed bundle's name; removed with whatever it then holds when dropped.
class StagedBundle {
public:
    StagedBundle(int parent, std::string folder_name, int folder_fd);
    StagedBundle(StagedBundle&& other) noexcept;
    StagedBundle(const StagedBundle&) = delete;
    StagedBundle& operator=(const StagedBundle&) = delete;
    StagedBundle& operator=(StagedBundle&&) = delete;
    ~StagedBundle();
    int fd() const { return folder_fd_; }
    const std::string& name() const { return folder_name_; }
    // Removes the folder with what it holds now; answers false when something
    // stayed (a folder whose owner kept it from going), left for the next run.
    bool remove();

private:
    int parent_;
    std::string folder_name_;
    int folder_fd_;
};

// Unpacks `package` with the updater's rules into a fresh private folder in
// `parent` (by `unpack`: in a child process under the kernel's limits, unless
// a fuzz target says otherwise), checks that it holds exactly one bundle (a
// real folder with Contents/MacOS/drevon-connector as a regular file), and
// names it `name`.
std::expected<StagedBundle, std::string> stage_bundle(
    int parent, const zelvo::bundle_install::SealedCopy& package, const std::string& name,
    const zelvo::bundle_install::UnpackStep& unpack = zelvo::bundle_install::unpack_in_child);

// The signed version of `package`, when `signature` (base64 minisign) verifies
// with `public_key` and its trusted comment names a semantic version.
std::expected<std::string, std::string> signed_version(std::string_view package, std::string_view public_key,
                                                       std::string_view signature);

// What a replacement that went through leaves to say.
struct Replaced {
    // The private folder holding what could not be removed of the old bundle;
    // empty when everything went. The next run removes it.
    std::string leftover;
};

// Installs the package of `request` in place of the bundle holding `executable`
// (the resolved /proc/self/exe). `public_key` is the base64 minisign public-key
// file; `reader` the user whose rights read the package (none: our own).
std::expected<Replaced, std::string> replace_own_bundle(const Request& request, std::string_view public_key,
                                                        const std::filesystem::path& executable,
                                                        std::optional<uid_t> reader);

// The whole program: puts its process state in a known form (or refuses),
// leaves the caller's terminal, parses `argv`, finds its own executable and the
// caller (PKEXEC_UID), installs, and answers the exit status: 0 done, 1 failed,
// 2 a bad command line (never pkexec's own 126 and 127). Failures go to stderr.
int run(int argc, char** argv, std::string_view public_key);

}  // namespace drevon_connector_lib::updates::root_helper
