#pragma once
// The desktop entry that makes "zelvo-drevon:" links open the program: the build
// writes it into the bundle's resources, the program registers it for the user
// (their applications folder and the default handler of the link scheme).
#include <expected>
#include <filesystem>
#include <string>

#include "runtime/task.hpp"

namespace drevon_connector_lib::desktop_entry {

// "<identifier>.desktop"
std::string file_name();

// Copies `entry` into the user's applications folder when it differs there and
// makes it the default handler of the link scheme. The copy starts the program
// through a link in the program's data folder, "drevon-connector", pointed at
// the running program: the program's own path has a blank, which xdg-open
// without a desktop environment cannot read (when the data folder's path needs
// quoting too, the entry keeps the program's quoted path).
drevon_connector_core::runtime::Task<std::expected<void, std::string>> register_for_user(std::filesystem::path entry);

}  // namespace drevon_connector_lib::desktop_entry
