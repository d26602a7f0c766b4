#include "connectors/kicad/requests.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "connectors/jobs.hpp"
#include "connectors/kicad/render.hpp"
#include "runtime/blocking.hpp"
#include "util/base64.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/read_file.hpp"
#include "util/unique_fd.hpp"

namespace drevon_connector_core::connectors::kicad {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* RESTART_NOTE =
    "KiCad's Python was restarted after this snippet because pcbnew stopped returning usable objects (usually "
    "board.Remove on an item the snippet still held; use board.Delete). Its file changes stand.";

constexpr std::string_view IMAGE_OUTSIDE =
    "KiCad's image was not inside the temporary folder, so it was not read.";

bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

std::string read_failure(int error) { return fmt::format("Could not read KiCad's image: {}", std::strerror(error)); }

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

// What reading for a reply gives: the reply, nothing because the runner's
// output ended or failed first, or a line too long to read.
struct Received {
    std::optional<RunnerReply> reply;
    bool too_long = false;
};

runtime::Task<Received> receive(Worker& runner, std::uint64_t id) {
    for (;;) {
        auto line = co_await runner.reader.next();
        if (!line || !*line) co_return Received{};
        // A line over the limit cannot be read, so whether it was the reply is
        // unknown: waiting on would most likely wait for a reply already sent.
        if ((*line)->cut) co_return Received{std::nullopt, true};
        if (auto reply = read_reply((*line)->text, id)) co_return Received{std::move(reply)};
    }
}

// "64 MiB", or the number of bytes when the limit is no whole number of MiB.
std::string size_text(std::size_t bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    if (bytes >= MIB && bytes % MIB == 0) return fmt::format("{} MiB", bytes / MIB);
    return fmt::format("{} bytes", bytes);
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

        Received received;
        if (co_await send(*runner, request_line(op, args, id))) received = co_await receive(*runner, id);
        if (received.too_long) {
            const auto limit = runner->reader.max_line();
            log::warn(LOG_TARGET, "KiCad runner wrote an output line over {} bytes during a {}; the runner is ended",
                      limit, op);
            runner.reset();  // the rest of the line may still be coming
            co_return Attempt{std::nullopt, std::unexpected(internal(fmt::format(
                                                "KiCad's reply was larger than the {} limit, so it could not be read.",
                                                size_text(limit))))};
        }
        auto& reply = received.reply;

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

std::optional<fs::path> image_in_temporary_folder(const fs::path& image) {
    std::error_code error;
    const auto temporary = fs::canonical(fs::temp_directory_path(error), error);
    if (error || temporary.empty()) return std::nullopt;
    fs::path resolved;
    struct stat info {};
    if (::lstat(image.c_str(), &info) == 0) {
        resolved = fs::canonical(image, error);
    } else {
        // Not there (any more): its folder decides, so the read can say why it failed.
        const auto name = image.filename();
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        const auto folder = image.parent_path();
        resolved = fs::canonical(folder.empty() ? fs::path(".") : folder, error) / name;
    }
    if (error || resolved == temporary) return std::nullopt;
    auto inside = std::mismatch(temporary.begin(), temporary.end(), resolved.begin(), resolved.end());
    if (inside.first != temporary.end()) return std::nullopt;
    return resolved;
}

std::expected<std::string, std::string> take_image(const fs::path& image, const std::function<void()>& before_removal) {
    const auto inside = image_in_temporary_folder(image);
    if (!inside) return std::unexpected(std::string(IMAGE_OUTSIDE));
    const auto folder_path = inside->parent_path();
    const auto name = inside->filename();

    // The file is opened through its folder's descriptor, and removed only while
    // its name still leads to the file that was read.
    util::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(read_failure(errno));
    // No link followed, and O_NONBLOCK so that a FIFO is refused instead of waited on.
    util::UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(read_failure(errno));
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return std::unexpected(read_failure(errno));
    // Only a regular file is read and cleared away, even when it cannot be read
    // whole (too large); anything else (an agent's socket, a FIFO, a folder)
    // stays where it is.
    auto bytes = util::read_open_file(file.get(), MAX_IMAGE_BYTES);
    if (!S_ISREG(opened.st_mode)) return std::unexpected(read_failure(bytes ? EINVAL : bytes.error()));
    auto taken = bytes ? std::expected<std::string, std::string>(std::move(*bytes))
                       : std::unexpected(read_failure(bytes.error()));

    if (before_removal) before_removal();
    struct stat now {};
    // A file put in its place since is not ours to remove.
    if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) return taken;
    ::unlinkat(folder.get(), name.c_str(), 0);
    // Its folder goes too when nothing else is left in it (rmdir only removes an
    // empty folder), and never the temporary folder itself.
    std::error_code error;
    const auto temporary = fs::canonical(fs::temp_directory_path(error), error);
    struct stat folder_now {}, folder_opened {};
    if (!error && folder_path != temporary && ::fstat(folder.get(), &folder_opened) == 0 &&
        ::lstat(folder_path.c_str(), &folder_now) == 0 && same_file(folder_now, folder_opened)) {
        ::rmdir(folder_path.c_str());
    }
    return taken;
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

    // The runner names a file to read and then delete: only a regular file it
    // wrote into the temporary folder is touched, never a file a link or ".."
    // leads to elsewhere.
    auto reading = runtime::spawn_blocking([path = *image] { return take_image(path); });
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(internal(std::move(bytes.error())));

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
