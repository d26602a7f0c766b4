/*
 * Completes with an empty optional inside a successful result, so callers see "not installed"
 * rather than an error.
 */
#include "connectors/nx_installation.hpp"

namespace drevon_connector_core::connectors::installations::nx_installation {

runtime::Task<std::expected<std::optional<std::filesystem::path>, std::string>> discover() {
    co_return std::optional<std::filesystem::path>{};
}

}  // namespace drevon_connector_core::connectors::installations::nx_installation
