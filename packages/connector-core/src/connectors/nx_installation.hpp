#pragma once
// Where NX is installed. NX keeps its installation in places only its own
// platform knows; here there is nothing to find.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/task.hpp"

namespace drevon_connector_core::connectors::installations::nx_installation {

// The path of NX's executable, nothing when it is not installed, or an error
// message. On this platform it completes at once with nothing, without touching
// the disk.
runtime::Task<std::expected<std::optional<std::filesystem::path>, std::string>> discover();

}  // namespace drevon_connector_core::connectors::installations::nx_installation
