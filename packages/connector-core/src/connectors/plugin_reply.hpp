#pragma once
// Turning what a plug-in answered into a tool result. Screenshots travel as
// PNG images; one whose base64 text is too long to relay is shrunk to a size of
// its 3/4-per-step ladder that fits (see capture/shrink.hpp), or refused when
// none does.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "connectors/plugin_link.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::connectors::plugin_link {

// Longest image text passed on unchanged.
inline constexpr std::size_t IMAGE_TEXT_LIMIT = 921'600;
inline constexpr std::string_view TOO_DETAILED = "The capture was too detailed to send. Retry with a smaller max_size.";

// One text item with the compact JSON of `value`; no error mark.
ToolResult text(const nlohmann::json& value);
// One text item with `message`; error mark true.
ToolResult error(std::string message);
// A plug-in's successful result as a tool result: a string "image_data" becomes
// an image item (shrunk when too long, on the blocking pool); anything else is
// shown as text, marked as an error when its "success" is false.
runtime::Task<ToolResult> present(nlohmann::json result);

// The result of one `PluginLink::send`: `present` of a reply; an error result
// with the connector's own sentence for a failed connection or a broken round
// trip, or with the link's sentence otherwise.
runtime::Task<ToolResult> present_outcome(LinkResult<nlohmann::json> outcome, std::string not_connected,
                                          std::string interrupted);

// The shrinking itself (blocking): the base64 PNG shrunk until its base64 text
// has at most `limit` characters. The text is freed once decoded. None when the
// image cannot be decoded, declares more than capture::MAX_CAPTURE_PIXELS
// pixels, or would need a side below 64 pixels. `on_step` sees each size made.
std::optional<std::string> shrink_capture(std::string base64_png, std::size_t limit = IMAGE_TEXT_LIMIT,
                                          const std::function<void(unsigned width, unsigned height)>& on_step = {});

}  // namespace drevon_connector_core::connectors::plugin_link
