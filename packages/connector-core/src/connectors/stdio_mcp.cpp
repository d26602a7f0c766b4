/*
 * Turns the "error" member of a reply into a ConnectorError by starting from a default and
 * overwriting only the parts whose JSON type fits, so a malformed error is still reported as one.
 */
#include "connectors/stdio_mcp.hpp"

#include <cstdint>
#include <limits>

namespace drevon_connector_core::connectors::stdio_mcp {

std::optional<ConnectorError> check_rpc_error(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto found = reply.find("error");
    if (found == reply.end()) return std::nullopt;
    const auto& error = *found;

    ConnectorError out = ConnectorError::make(codes::GENERIC_FAILURE, "unknown MCP error");
    if (!error.is_object()) return out;
    if (auto code = error.find("code"); code != error.end()) {
        // The unsigned test has to come first, because is_number_integer is true for unsigned
        // values too. A code of 2^63 keeps the default here, while 4294967297 narrows to 1.
        if (code->is_number_unsigned()) {
            auto value = code->get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                out.code = static_cast<std::int32_t>(static_cast<std::int64_t>(value));
        } else if (code->is_number_integer()) {
            out.code = static_cast<std::int32_t>(code->get<std::int64_t>());
        }
    }
    if (auto message = error.find("message"); message != error.end() && message->is_string())
        out.message = message->get<std::string>();
    if (auto data = error.find("data"); data != error.end()) out.data = *data;
    return out;
}

}  // namespace drevon_connector_core::connectors::stdio_mcp
