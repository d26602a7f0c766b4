#pragma once
#include <expected>
#include <string>

namespace drevon_connector_lib::bridge {

// A command's answer: the JSON text of its result, or the user-facing text it
// rejects with.
using Reply = std::expected<std::string, std::string>;

}  // namespace drevon_connector_lib::bridge
