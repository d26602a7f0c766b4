#include "connectors/kicad/requests.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "connectors/jobs.hpp"
#include "connectors/kicad/render.hpp"
#include "runtime/blocking.hpp"
#include "util/base64.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/read_file.hpp"

namespace drevon_connector_core::connectors::kicad {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* RESTART_NOTE =
    "KiCad's Python was restarted after this snippet because pcbnew stopped returning usable objects (usually "
    "board.Remove on an item the snippet still held; use board.Delete). Its file changes stand.";

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ConnectorError internal(std::string message) { return ConnectorError::make(codes::INTERNAL_ERROR, std::move(message)); }

bool is_request_id(const json& value, std::uint64_t id) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == id;
    // A non-negative integer held as signed still names the request.
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && value.get<std::uint64_t>() == id;
    return false;
}

// Writes the whole request; false when the runner no longer takes input.
runtime::Task<bool> send(Worker& runner, const std::string& line) {
    auto [error, written] =
        co_await asio::async_write(runner.writer, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) runtime::throw_aborted();
    co_return !error && written == line.size();
}

// The reply to `id`; none when the runner's output ended or failed first.
runtime::Task<std::optional<RunnerReply>> receive(Worker& runner, std::uint64_t id) {
    for (;;) {
        auto line = co_await runner.reader.next();
        if (!line || !*line) co_return std::nullopt;
        if ((*line)->cut) {
            if (!std::exchange(runner.reported_long_line, true)) {
                log::warn(LOG_TARGET, "KiCad runner wrote an output line over the limit; it was skipped");
            }
            continue;
        }
        if (auto reply = read_reply((*line)->text, id)) co_return reply;
    }
}

// The tool result of a successful reply, and whether the runner must go.
struct Presented {
    Result<ToolResult> result;
    bool restart = false;
};

runtime::Task<Presented> present(const std::string& op, json result) {
    const bool restart = result.is_object() && result.contains("restart") && result["restart"] == json(true);
    if (op == "execute") {
        const bool is_error = result.is_object() && result.contains("error");
        if (result.is_object() && result.contains("restart")) {
            result.erase("restart");
            if (restart) result["note"] = RESTART_NOTE;
        }
        co_return Presented{jobs::text(result, is_error), restart};
    }
    if (op == "screenshot") {
        auto shown = co_await screenshot(std::move(result));
        co_return Presented{std::move(shown), restart};
    }
    co_return Presented{jobs::text(result, false), restart};
}

}  // namespace

std::string request_line(std::string_view op, const json& args, std::uint64_t id) {
    // nlohmann's objects keep their keys sorted, so this is ascending order.
    return dump(json{{"args", args}, {"id", id}, {"op", op}}) + "\n";
}

std::optional<RunnerReply> read_reply(std::string_view line, std::uint64_t id) {
    auto value = util::parse_json_strict(line);
    if (!value || !value->is_object()) return std::nullopt;
    auto found_id = value->find("id");
    if (found_id == value->end() || !is_request_id(*found_id, id)) return std::nullopt;
    auto ok = value->find("ok");
    if (ok != value->end() && *ok == json(true)) {
        auto result = value->find("result");
        return RunnerReply{RunnerReply::Success{result == value->end() ? json() : std::move(*result)}};
    }
    auto error = value->find("error");
    if (error != value->end() && error->is_string()) return RunnerReply{RunnerReply::Failure{error->get<std::string>()}};
    return RunnerReply{RunnerReply::Failure{"KiCad reported an error."}};
}

ConnectorError unknown_outcome(std::string_view message) {
    log::warn(LOG_TARGET, "KiCad job ended without a confirmed result: {}", message);
    return ConnectorError{codes::OUTCOME_UNKNOWN,
                          fmt::format("{} The operation may have partly completed. Inspect the files before trying "
                                      "again.",
                                      message),
                          json{{"automaticRetry", false}, {"outcome", "unknown"}}};
}

runtime::Task<Attempt> attempt(std::shared_ptr<RunnerSupervisor> supervisor, std::string op, json args) {
    const int attempts = (op == "read" || op == "screenshot") ? 2 : 1;
    for (int n = 1;; ++n) {
        auto leased = co_await supervisor->lease();
        if (!leased) co_return Attempt{std::nullopt, std::unexpected(std::move(leased.error()))};
        std::optional<Worker> runner(std::move(*leased));
        const std::uint64_t id = runner->next_id++;

        std::optional<RunnerReply> reply;
        if (co_await send(*runner, request_line(op, args, id))) reply = co_await receive(*runner, id);

        if (!reply) {
            runner.reset();  // ends the process
            if (n < attempts) {
                log::info(LOG_TARGET, "KiCad's Python stopped during a {}; asking a fresh runner", op);
                co_await supervisor->give_back(std::nullopt);
                continue;
            }
            co_return Attempt{std::nullopt,
                              std::unexpected(unknown_outcome(
                                  "KiCad's Python stopped before replying (it may have crashed)."))};
        }

        if (auto* failure = std::get_if<RunnerReply::Failure>(&reply->outcome)) {
            co_return Attempt{std::move(runner), jobs::text(json{{"error", failure->error}}, true)};
        }
        auto presented = co_await present(op, std::move(std::get<RunnerReply::Success>(reply->outcome).result));
        if (presented.restart) runner.reset();
        co_return Attempt{std::move(runner), std::move(presented.result)};
    }
}

void remove_image(const fs::path& image) {
    std::error_code ignored;
    fs::remove(image, ignored);
    const auto folder = image.parent_path();
    if (folder.empty()) return;
    // Only a folder of the system's temporary area, never that area itself, and
    // only when nothing else is left in it (removing a folder that is not empty
    // fails).
    auto temporary = fs::canonical(fs::temp_directory_path(ignored), ignored);
    if (temporary.empty()) return;
    auto resolved = fs::weakly_canonical(folder, ignored);
    if (resolved.empty() || resolved == temporary) return;
    auto inside = std::mismatch(temporary.begin(), temporary.end(), resolved.begin(), resolved.end());
    if (inside.first != temporary.end()) return;
    fs::remove(resolved, ignored);
}

runtime::Task<Result<ToolResult>> screenshot(json result) {
    std::optional<fs::path> image;
    bool svg = false;
    if (result.is_object()) {
        if (auto png = result.find("png"); png != result.end() && png->is_string()) {
            image = fs::path(png->get<std::string>());
        } else if (auto drawing = result.find("svg"); drawing != result.end() && drawing->is_string()) {
            image = fs::path(drawing->get<std::string>());
            svg = true;
        }
    }
    if (!image) co_return std::unexpected(internal("KiCad returned no image."));

    auto reading = runtime::spawn_blocking([path = *image] {
        auto bytes = util::read_whole_file(path);
        remove_image(path);
        return bytes;
    });
    auto bytes = co_await std::move(reading);
    if (!bytes) {
        co_return std::unexpected(
            internal(fmt::format("Could not read KiCad's image: {}", std::strerror(bytes.error()))));
    }

    std::string png;
    if (svg) {
        std::expected<std::string, std::string> rendered;
        try {
            auto rendering = runtime::spawn_blocking([drawing = std::move(*bytes)] { return rasterize(drawing); });
            rendered = co_await std::move(rendering);
        } catch (const boost::system::system_error& aborted) {
            if (aborted.code() == asio::error::operation_aborted) throw;
            rendered = std::unexpected(std::string(aborted.what()));
        } catch (const std::exception& failure) {
            rendered = std::unexpected(std::string(failure.what()));
        }
        if (!rendered) co_return std::unexpected(internal(std::move(rendered.error())));
        png = std::move(*rendered);
    } else {
        png = std::move(*bytes);
    }

    result.erase("png");
    result.erase("svg");
    ToolResult shown;
    shown.content.push_back(json{{"data", util::base64(png)}, {"mimeType", "image/png"}, {"type", "image"}});
    shown.content.push_back(json{{"text", dump(result)}, {"type", "text"}});
    co_return shown;
}

}  // namespace drevon_connector_core::connectors::kicad
