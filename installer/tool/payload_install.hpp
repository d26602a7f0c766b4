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

// Installs the package `package` (its bytes, normally a sealed copy) into the
// absolute folder `target`'s "Applications".
std::expected<void, std::string> install_payload(
    std::string_view package, const std::filesystem::path& target,
    const zelvo::bundle_install::Renames& renames = zelvo::bundle_install::system_renames());

}  // namespace zelvo_installer::tool
