/*
 * Reads MCP tool descriptors and tool results out of JSON, writes them back, and supplies the
 * default behaviour a connector inherits when it overrides nothing. Each reader takes either an
 * object with named keys or an array with fixed positions, and hands back the record or a plain
 * error text without a code, which leaves the caller to choose one. Optional fields pass through
 * two small helpers that keep "wrong type" apart from "not given". The writers produce the object
 * form, so a record read from an array comes out with named keys.
 */
#include "connectors/connector.hpp"

#include <fmt/format.h>

namespace drevon_connector_core::connectors {

using nlohmann::json;

Task<Result<void>> Connector::check_host() { co_return Result<void>{}; }

Task<InstallState> Connector::installation(const InstallContext&) { co_return InstallState::not_needed; }

// Success carrying an empty optional: the outer layer says whether the install worked, the inner
// one whether it returned any text.
Task<Result<std::optional<std::string>>> Connector::install(const InstallContext&) {
    co_return std::optional<std::string>{};
}

std::string_view install_state_name(InstallState state) {
    switch (state) {
        case InstallState::not_needed: return "not_needed";
        case InstallState::installed: return "installed";
        case InstallState::missing: return "missing";
    }
    // Reached when the value matches no enumerator, such as one cast from the number 7. Keeping it
    // outside the switch, with no default case, lets the compiler warn when a new state is left
    // unnamed.
    return "not_needed";
}

namespace {

std::string type_name(const json& value) { return value.type_name(); }

// The outer expected carries a type error, the inner optional an absent value. JSON null counts as
// absent, so `"description": null` and a missing key give the same record; a number gives an error
// naming the field.
std::expected<std::optional<std::string>, std::string> optional_text(const json& value, std::string_view field) {
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for field `{}`", type_name(value), field));
    return std::optional<std::string>{value.get<std::string>()};
}

std::expected<std::optional<bool>, std::string> optional_bool(const json& value) {
    if (value.is_null()) return std::optional<bool>{};
    if (!value.is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean for field `isError`", type_name(value)));
    return std::optional<bool>{value.get<bool>()};
}

}  // namespace

// In the object form `name` is checked first, then `inputSchema`, then `description`, so an object
// with several problems reports the first in that order. Unknown keys are ignored. The schema must
// be present, but its type is not checked: even null is kept.
std::expected<ToolDescriptor, std::string> read_tool_descriptor(const json& value) {
    if (value.is_object()) {
        auto name = value.find("name");
        if (name == value.end()) return std::unexpected("missing field `name`");
        if (!name->is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string for field `name`", type_name(*name)));
        auto schema = value.find("inputSchema");
        if (schema == value.end()) return std::unexpected("missing field `inputSchema`");
        std::optional<std::string> description;
        if (auto found = value.find("description"); found != value.end()) {
            auto text = optional_text(*found, "description");
            if (!text) return std::unexpected(text.error());
            description = std::move(*text);
        }
        return ToolDescriptor{name->get<std::string>(), std::move(description), *schema};
    }
    if (value.is_array()) {
        // Positions cannot be skipped, so a tool without a description still needs a null in the
        // middle, as in `["move", null, {}]`.
        if (value.size() != 3)
            return std::unexpected(fmt::format("invalid length {}, expected struct ToolDescriptor with 3 elements", value.size()));
        if (!value[0].is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string for field `name`", type_name(value[0])));
        auto description = optional_text(value[1], "description");
        if (!description) return std::unexpected(description.error());
        return ToolDescriptor{value[0].get<std::string>(), std::move(*description), value[2]};
    }
    return std::unexpected(fmt::format("invalid type: {}, expected struct ToolDescriptor", type_name(value)));
}

std::expected<ToolResult, std::string> read_tool_result(const json& value) {
    auto read_content = [](const json& content) -> std::expected<std::vector<json>, std::string> {
        if (!content.is_array())
            return std::unexpected(fmt::format("invalid type: {}, expected a sequence for field `content`", type_name(content)));
        // Items are copied as they are; just the outer array is checked, so an item of any JSON
        // type gets through.
        return std::vector<json>(content.begin(), content.end());
    };
    if (value.is_object()) {
        auto content = value.find("content");
        if (content == value.end()) return std::unexpected("missing field `content`");
        auto items = read_content(*content);
        if (!items) return std::unexpected(items.error());
        std::optional<bool> is_error;
        if (auto found = value.find("isError"); found != value.end()) {
            auto flag = optional_bool(*found);
            if (!flag) return std::unexpected(flag.error());
            is_error = *flag;
        }
        return ToolResult{std::move(*items), is_error};
    }
    if (value.is_array()) {
        // The flag may be left off the end: `[[]]` reads as no content with no flag, `[[], true]`
        // sets it, and an empty or three-element array is refused.
        if (value.empty() || value.size() > 2)
            return std::unexpected(fmt::format("invalid length {}, expected struct ToolResult with 2 elements", value.size()));
        auto items = read_content(value[0]);
        if (!items) return std::unexpected(items.error());
        std::optional<bool> is_error;
        if (value.size() == 2) {
            auto flag = optional_bool(value[1]);
            if (!flag) return std::unexpected(flag.error());
            is_error = *flag;
        }
        return ToolResult{std::move(*items), is_error};
    }
    return std::unexpected(fmt::format("invalid type: {}, expected struct ToolResult", type_name(value)));
}

json to_json(const ToolDescriptor& descriptor) {
    json out = json::object();
    out["name"] = descriptor.name;
    if (descriptor.description) out["description"] = *descriptor.description;
    out["inputSchema"] = descriptor.input_schema;
    return out;
}

json to_json(const ToolResult& result) {
    json out = json::object();
    out["content"] = json(result.content);
    // Tests whether the optional holds a value, not the flag itself, so an explicit false is still
    // written.
    if (result.is_error) out["isError"] = *result.is_error;
    return out;
}

ToolResult text_result(std::string text, std::optional<bool> is_error) {
    return ToolResult{{json{{"type", "text"}, {"text", std::move(text)}}}, is_error};
}

}  // namespace drevon_connector_core::connectors
