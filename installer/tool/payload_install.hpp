#pragma once
// The root tool's work: installing the connector package (a gzip tar of
// "Applications/<name>.app/...") into <target>/Applications.
//
// It runs as root on a file that a user's process handed it, so it trusts no
// name, size, link or folder of the caller: the package is read once into a
// sealed private copy; the target must be root's all the way down from "/";
// everything is done relative to folder descriptors; entries are unpacked by the
// shared safe-install rules (strict names under "Applications/", capped modes and
// sizes, links kept inside their own item); and each item is put in place by one
// exchange, so a failure or a stop leaves the previous installation whole.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bundle_install.hpp"

namespace zelvo_installer::tool {

// The hidden private folders that runs make in <target>/Applications.
inline constexpr std::string_view PRIVATE_PREFIX = ".zelvo-install-";

// What an install that went through leaves to say.
struct Installed {
    // The private folder holding what could not be removed of the replaced
    // copy (a folder whose owner kept its removal from finishing); empty when
    // everything went. The next install removes it.
    std::string leftover;
};

// Installs the sealed copy `package` into the absolute folder `target`'s
// "Applications", unpacking it in a child process under the kernel's limits.
std::expected<Installed, std::string> install_payload(
    const zelvo::bundle_install::SealedCopy& package, const std::filesystem::path& target,
    const zelvo::bundle_install::Renames& renames = zelvo::bundle_install::system_renames(),
    const zelvo::bundle_install::UnpackStep& unpack = zelvo::bundle_install::unpack_in_child);

}  // namespace zelvo_installer::tool
