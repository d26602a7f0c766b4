#pragma once
// One KiCad operation on a runner: the request line, the reply picked out by its
// id, the retries and restarts, and the reply turned into a tool result
// (screenshots read from the image file the runner wrote).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "connectors/kicad/runner.hpp"
#include "connectors/supervisor.hpp"

namespace drevon_connector_core::connectors::kicad {

using RunnerSupervisor = worker::Supervisor<Worker>;

// A reply to request `id`: the result when "ok" is exactly true, else the
// failure text.
struct RunnerReply {
    struct Success {
        nlohmann::json result;
    };
    struct Failure {
        std::string error;
    };
    std::variant<Success, Failure> outcome;
};

// The request line, line feed included: {"args","id","op"} as compact JSON.
std::string request_line(std::string_view op, const nlohmann::json& args, std::uint64_t id);
// The reply to request `id` when `line` is one; none for anything else (not
// JSON, another or no id), which the caller skips.
std::optional<RunnerReply> read_reply(std::string_view line, std::uint64_t id);

// What an attempt gives: the runner when it may be used again, and the result.
struct Attempt {
    std::optional<Worker> runner;
    Result<ToolResult> result;
};

// Runs `op` ("read", "screenshot", "execute") with `args` on a runner from the
// supervisor. "read" and "screenshot" get a second runner when the first stops
// before replying; "execute" never runs twice. No time limit of its own; the
// caller gives the returned runner (or none) back to the supervisor.
runtime::Task<Attempt> attempt(std::shared_ptr<RunnerSupervisor> supervisor, std::string op, nlohmann::json args);

// The screenshot step: the image the runner wrote, as a PNG image item plus the
// result's text without the file paths. An image outside the temporary folder
// is neither read nor deleted.
runtime::Task<Result<ToolResult>> screenshot(nlohmann::json result);

// The canonical path of the runner's image when it lies strictly inside the
// system's temporary folder (links and ".." followed); none otherwise. A file
// that is not there is judged by its folder.
std::optional<std::filesystem::path> image_in_temporary_folder(const std::filesystem::path& image);

// The largest image read from the runner: the SVG of a dense board or a large
// schematic runs to tens of MB. What drawing it costs is bounded by the
// rasterizer (a million elements at most, a 2000-pixel surface), not by this
// size: a few MB of small elements already reach that bound.
inline constexpr std::size_t MAX_IMAGE_BYTES = std::size_t{64} << 20;

// Reads the runner's image file and then removes it. Only a regular file that
// lies inside the system's temporary folder is read (its last step no link, a
// FIFO refused, not waited on), up to MAX_IMAGE_BYTES; only the file that was
// read (device and inode) is removed, then its folder when that is left empty
// and is not the temporary folder itself. A regular file too large to read is
// removed all the same; anything else that could not be read stays. The bytes,
// or the message of the screenshot step's error. Blocking. `before_removal` runs
// between the read and the removal: tests replace the file there.
std::expected<std::string, std::string> take_image(const std::filesystem::path& image,
                                                   const std::function<void()>& before_removal = {});

// -32005: the operation may have run in part; never retried automatically.
ConnectorError unknown_outcome(std::string_view message);

}  // namespace drevon_connector_core::connectors::kicad
