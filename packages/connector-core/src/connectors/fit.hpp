#pragma once
// Keeps large tool results deliverable over the relay, which refuses a response
// above 972,800 bytes. Every text item larger than 100,000 bytes is replaced by
// a note for the model plus either the text as an attached base64 resource or,
// when that is still too large, a file on this computer that the service fetches
// afterwards. Everything else passes unchanged.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "connectors/connector.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::connectors::fit {

// A text item above this many bytes of UTF-8 is oversized.
inline constexpr std::size_t INLINE_LIMIT = 100'000;
// The longest base64 text that may travel as an attachment.
inline constexpr std::size_t BLOB_LIMIT = 850'000;

// Reserves a path where a file may be written for the service to fetch
// (the registry's staging), or says why it cannot.
using StageFn = std::function<std::expected<std::filesystem::path, std::string>(std::string_view file_name)>;

// The result with each oversized text item replaced; `is_error` is kept. Never
// fails: a file that could not be staged or written is reported in the note.
// Results without an oversized item come back at once; otherwise the encoding,
// the staging call and the file write run on the blocking pool.
runtime::Task<ToolResult> fit(std::string slug, std::string tool, ToolResult result, StageFn stage);

}  // namespace drevon_connector_core::connectors::fit
