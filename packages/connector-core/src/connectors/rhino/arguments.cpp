/*
 * Turns the arguments a caller gives for a Rhino tool into the JSON the plug-in is sent.
 * `rebuild_arguments` walks the tool's schema rather than the caller's keys, takes a given value
 * or a default for each property, checks booleans, and then asks a sorted table whether an empty
 * value should be dropped. `reshape_create_objects` works on that rebuilt result, so it must run
 * second. A second sorted table tells the connector which tools may be sent again. Nothing here
 * keeps state between calls; both tables are compile-time constants.
 */
#include "connectors/rhino/arguments.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace drevon_connector_core::connectors::rhino {

using nlohmann::json;

namespace {

using Omission = std::pair<std::string_view, std::string_view>;

// Sorted by tool, then property, for the binary search.
constexpr std::array OMIT_WHEN_EMPTY = std::to_array<Omission>({
    {"analyze_objects", "selected"},
    {"boolean_difference", "name"},
    {"boolean_intersection", "name"},
    {"boolean_union", "name"},
    {"create_object", "color"},
    {"create_object", "name"},
    {"delete_object", "all"},
    {"extrude_curve", "name"},
    {"get_object_attributes", "id"},
    {"get_object_attributes", "name"},
    {"get_object_info", "id"},
    {"get_object_info", "name"},
    {"gh_add_component", "component_guid"},
    {"gh_add_component", "component_name"},
    {"gh_add_component", "nickname"},
    {"gh_connect_components", "source_instance_id"},
    {"gh_connect_components", "source_nickname"},
    {"gh_connect_components", "source_output_name"},
    {"gh_connect_components", "target_input_name"},
    {"gh_connect_components", "target_instance_id"},
    {"gh_connect_components", "target_nickname"},
    {"gh_delete_component", "instance_id"},
    {"gh_delete_component", "nickname"},
    {"gh_disconnect_components", "source_instance_id"},
    {"gh_disconnect_components", "source_nickname"},
    {"gh_disconnect_components", "source_output_name"},
    {"gh_disconnect_components", "target_input_name"},
    {"gh_disconnect_components", "target_instance_id"},
    {"gh_disconnect_components", "target_nickname"},
    {"gh_expire_solution", "component_ids"},
    {"gh_expire_solution", "instance_id"},
    {"gh_expire_solution", "nickname"},
    {"gh_get_available_components", "category"},
    {"gh_get_component_info", "instance_id"},
    {"gh_get_component_info", "nickname"},
    {"gh_get_component_type_info", "guid"},
    {"gh_get_component_type_info", "name"},
    {"gh_get_parameter_value", "instance_id"},
    {"gh_get_parameter_value", "nickname"},
    {"gh_get_parameter_value", "output_name"},
    {"gh_layout_components", "component_ids"},
    {"gh_list_components", "category"},
    {"gh_list_components", "name"},
    {"gh_search_components", "category"},
    {"gh_search_components", "query"},
    {"gh_set_parameter_value", "input_name"},
    {"gh_set_parameter_value", "instance_id"},
    {"gh_set_parameter_value", "nickname"},
    {"gh_update_component", "instance_id"},
    {"gh_update_component", "nickname"},
    {"intersect_curves", "name"},
    {"loft", "name"},
    {"modify_objects", "all"},
    {"offset_curve", "name"},
    {"offset_curve", "plane"},
    {"pipe", "name"},
    {"project_curve", "name"},
    {"section_profile", "selected"},
    {"split_curve", "name"},
    {"split_curve", "parameters"},
    {"split_curve", "point_ids"},
    {"sweep1", "name"},
    {"update_object_attributes", "clear_user_strings"},
});

// Keep this sorted and its size exact. With fewer than 24 names the array ends in empty views,
// which sort before the others and fail the assertion below. List a tool here only if running it
// twice changes nothing, because `call_tool` grants these names a second send.
constexpr std::array<std::string_view, 24> READ_ONLY = {
    "analyze_objects",
    "capture_viewport",
    "describe_capabilities",
    "get_commands",
    "get_document_summary",
    "get_object_attributes",
    "get_object_info",
    "get_objects",
    "get_selected_objects_info",
    "gh_batch_get_component_type_info",
    "gh_batch_search_components",
    "gh_capture_preview",
    "gh_get_available_components",
    "gh_get_canvas_state",
    "gh_get_component_info",
    "gh_get_component_type_info",
    "gh_get_document_info",
    "gh_get_graph",
    "gh_get_parameter_value",
    "gh_list_component_categories",
    "gh_list_components",
    "gh_search_components",
    "measure_objects",
    "section_profile",
};

// A binary search over unsorted rows would miss entries without any error, so a row added in the
// wrong place stops the build instead.
static_assert(std::is_sorted(OMIT_WHEN_EMPTY.begin(), OMIT_WHEN_EMPTY.end()));
static_assert(std::is_sorted(READ_ONLY.begin(), READ_ONLY.end()));

// Matches only a single string under "type". A list such as ["boolean", "null"] is not a string
// and gives false.
bool has_type(const json& schema, std::string_view type) {
    if (!schema.is_object()) return false;
    auto found = schema.find("type");
    return found != schema.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

// "type" boolean, or an "anyOf" of booleans and nulls with at least one boolean.
bool boolean_property(const json& property) {
    if (has_type(property, "boolean")) return true;
    if (!property.is_object()) return false;
    auto any_of = property.find("anyOf");
    if (any_of == property.end() || !any_of->is_array() || any_of->empty()) return false;
    bool some_boolean = false;
    // One member of another type rules the property out: boolean plus null gives true, boolean
    // plus string gives false, and null alone gives false because no boolean was seen.
    for (const auto& member : *any_of) {
        if (has_type(member, "boolean"))
            some_boolean = true;
        else if (!has_type(member, "null"))
            return false;
    }
    return some_boolean;
}

// False, "", [] and {} count as empty. The number 0 does not, since the JSON library does not
// treat a number as equal to a boolean, so a zero still reaches the plug-in.
bool empty_value(const json& value) {
    return value == false || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

}  // namespace

// Pairs compare by tool first and then by property, which is the table's own order. ("loft",
// "name") is found; the same property under a tool that has no such row is not.
bool omitted_when_empty(std::string_view tool, std::string_view property) {
    return std::binary_search(OMIT_WHEN_EMPTY.begin(), OMIT_WHEN_EMPTY.end(), Omission{tool, property});
}

// Counts the places where the tool name changes from one row to the next, which works only because
// sorting keeps a tool's rows together. The six `gh_connect_components` rows add one.
std::size_t omission_tool_count() {
    std::size_t tools = 0;
    for (std::size_t i = 0; i < OMIT_WHEN_EMPTY.size(); ++i)
        if (i == 0 || OMIT_WHEN_EMPTY[i].first != OMIT_WHEN_EMPTY[i - 1].first) ++tools;
    return tools;
}

// The name must match exactly, case included. An unknown name gives false and so gets no second
// send.
bool read_only(std::string_view tool) { return std::binary_search(READ_ONLY.begin(), READ_ONLY.end(), tool); }

std::expected<json, std::string> rebuild_arguments(std::string_view tool, const json& input_schema,
                                                   const json& arguments) {
    // A schema without an object of properties accepts no arguments: the result is {} and whatever
    // the caller gave is dropped without an error.
    json rebuilt = json::object();
    if (!input_schema.is_object()) return rebuilt;
    auto properties = input_schema.find("properties");
    if (properties == input_schema.end() || !properties->is_object()) return rebuilt;
    // Arguments that are not an object count as none given; the defaults below still apply.
    const bool given = arguments.is_object();
    // nlohmann's objects are ordered maps: the properties come in key order.
    for (const auto& [key, property] : properties->items()) {
        // Points into `arguments` or the schema, both of which outlive the loop, so a value is
        // copied only once it is known to be kept.
        const json* value = nullptr;
        if (given) {
            auto found = arguments.find(key);
            // An explicit null is treated like a missing key, so it falls through to the default.
            if (found != arguments.end() && !found->is_null()) value = &*found;
        }
        if (!value && property.is_object()) {
            auto fallback = property.find("default");
            if (fallback != property.end() && !fallback->is_null()) value = &*fallback;
        }
        if (!value) continue;
        // This comes before the omission test, so "" given for a boolean is an error and is not
        // quietly dropped as empty. A default that is not a boolean fails here too.
        if (boolean_property(property) && !value->is_boolean())
            return std::unexpected(fmt::format("`{}` must be true or false.", key));
        // Applies to defaults as well as given values. For `delete_object`, "all": false is left
        // out while "all": true is sent.
        if (omitted_when_empty(tool, key) && empty_value(*value)) continue;
        rebuilt[key] = *value;
    }
    return rebuilt;
}

Result<json> reshape_create_objects(const json& rebuilt) {
    auto objects = rebuilt.find("objects");
    if (objects == rebuilt.end())
        return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "missing required argument `objects`"));
    json reshaped = json::object();
    // An `objects` value of another type gives an empty object, not an error; only a missing one
    // is refused.
    if (!objects->is_array()) return reshaped;
    // Example: [{"name": "A"}, {}] becomes {"A": {"name": "A"}, "object_1": {}}. The number is the
    // element's position in the array, not a count of unnamed ones. If two elements share a key,
    // the later one takes its place.
    for (std::size_t i = 0; i < objects->size(); ++i) {
        const json& element = (*objects)[i];
        std::string key = fmt::format("object_{}", i);
        if (element.is_object())
            if (auto name = element.find("name"); name != element.end() && name->is_string()) key = name->get<std::string>();
        reshaped[key] = element;
    }
    return reshaped;
}

}  // namespace drevon_connector_core::connectors::rhino
