#pragma once
// The strict JSON reader. Unlike nlohmann::json::parse it rejects a key that
// occurs twice in one object (at any depth), nesting deeper than `max_depth`
// arrays/objects, anything but white space after the value, a raw NUL byte,
// text that is not valid UTF-8, and a document whose values would take more
// memory than a fixed multiple of its length (an estimated 24 bytes per byte
// of text, at least 64 KiB). Error texts give the position and the reason, never more than
// a short cut of the input. Integers that do not fit 64 bits are read as floating-point
// numbers (so a caller asking "does this fit an i64/u64?" gets "no"); numbers
// too large for a double are errors.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drevon_connector_core::util {

// The parsed value, or a one-line description of the first problem
// ("duplicate key `deviceId`", "syntax error at line 1, column 7: ...").
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text,
                                                             std::size_t max_depth = 128);

// How type errors name a JSON value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace drevon_connector_core::util
