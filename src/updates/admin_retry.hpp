#pragma once
// The install repeated with administrator rights: pkexec runs the root helper
// that ships in the installed bundle, which verifies the package itself and
// replaces the bundle it lives in. Blocking: run it on the blocking pool.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drevon_connector_lib::updates {

// pkexec's own answer when the person dismissed the administrator prompt.
inline constexpr int PKEXEC_DISMISSED = 126;
// The most of the helper's standard error that reaches the log line.
inline constexpr std::size_t MAX_HELPER_ERROR_BYTES = 4096;

// {pkexec, helper, "--package", package_file, "--signature", signature}
std::vector<std::string> admin_install_command(const std::filesystem::path& pkexec, const std::filesystem::path& helper,
                                               const std::filesystem::path& package_file, std::string_view signature);

// Hands `package` to the helper as a private file (0600 in a private 0700
// folder of the user, removed afterwards), runs pkexec with the helper and the
// signature, and waits for it. The failure text says why: the prompt was
// dismissed, pkexec's or the helper's status with what the helper printed, a
// signal, or a spawn failure.
std::expected<void, std::string> install_with_admin_rights(const std::filesystem::path& pkexec,
                                                           const std::filesystem::path& helper,
                                                           std::string_view package, std::string_view signature);

}  // namespace drevon_connector_lib::updates
