#pragma once
// Opening an application bundle, as the desktop's "open this application" does:
// the bundle's executable is started detached from the connector (own session,
// standard streams on the null device, working folder "/"), so it outlives the
// connector and never becomes a zombie of it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "runtime/task.hpp"
#include "util/error_chain.hpp"

namespace drevon_connector_core::platform {

// The executable a bundle runs: <bundle>/Contents/MacOS/<name>, the name read
// from the key CFBundleExecutable of <bundle>/Contents/Info.plist (XML form)
// when present, else the bundle's folder name without ".app". A name that is
// not a plain file name (empty, ".", "..", or holding a '/') is refused.
std::expected<std::filesystem::path, util::ErrorChain> bundle_executable(const std::filesystem::path& bundle);

// Starts the bundle's executable detached and answers once it has been
// executed (or failed to be: an exec failure comes back as the operating
// system's error). The work runs on the blocking pool; after `limit` the answer
// is the TIMED_OUT error of process.hpp.
runtime::Task<std::expected<void, util::ErrorChain>> open_application(
    std::filesystem::path bundle, runtime::Duration limit = std::chrono::seconds(5));

}  // namespace drevon_connector_core::platform
