#pragma once
// The install repeated with administrator rights: pkexec runs the root helper
// that ships in the installed bundle, which verifies the package itself and
// replaces the bundle it lives in. Blocking: run it on the blocking pool.
#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace drevon_connector_lib::updates {

// Hands `package` to the helper as a private file (0600 in a private 0700
// folder of the user, removed afterwards), runs pkexec with the helper and the
// signature, and waits for it. The failure text says why: the prompt was
// dismissed, pkexec's or the helper's status with what the helper printed, a
// signal, or a spawn failure. When `stop` is set meanwhile (the program is
// quitting), pkexec is ended and the private file removed at once.
std::expected<void, std::string> install_with_admin_rights(const std::filesystem::path& pkexec,
                                                           const std::filesystem::path& helper,
                                                           std::string_view package, std::string_view signature,
                                                           const std::atomic<bool>& stop);

}  // namespace drevon_connector_lib::updates
