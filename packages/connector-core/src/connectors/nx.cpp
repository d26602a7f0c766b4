/*
 * Judges from a small JSON heartbeat on disk whether NX can take work. check_live_host combines
 * two separate checks, the age of the file's modification time and its "status" text, into success
 * or a NOT_RUNNING error with a sentence for the user. Nothing is cached between calls, so each
 * answer reflects the file as it is then.
 */
#include "connectors/nx.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/read_file.hpp"

namespace drevon_connector_core::connectors::nx {

namespace fs = std::filesystem;

namespace {

// The heartbeat's "status", when the file holds a JSON object with a string there.
std::optional<std::string> read_status(const fs::path& file) {
    auto text = util::read_whole_file(file);
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    // Exceptions are turned off for the parse, so malformed text, such as a half-written file,
    // comes back as a discarded value and ends as no status.
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto status = value.find("status");
    if (status == value.end() || !status->is_string()) return std::nullopt;
    return status->get<std::string>();
}

bool is_fresh(const fs::path& file, const NxConfig& config) {
    std::error_code error;
    auto modified = fs::last_write_time(file, error);  // follows links
    if (error) return false;
    auto now = config.clock ? config.clock() : std::chrono::system_clock::now();
    auto age = now - std::chrono::file_clock::to_sys(modified);
    // With the default limit an age of 14 s is fresh and exactly 15 s is stale.
    return age >= std::chrono::system_clock::duration::zero() && age < config.fresh_for;
}

}  // namespace

fs::path runtime_root() {
    if (const char* root = std::getenv("ZELVO_NX_ROOT")) return fs::path(root);
    const char* local = std::getenv("LOCALAPPDATA");
    return fs::path(local != nullptr ? local : "") / "Zelvo" / "NX" / "0.1.0";
}

Result<void> check_live_host(const fs::path& runtime_folder, const NxConfig& config) {
    fs::path file = runtime_folder / "health.json";
    bool fresh = is_fresh(file, config);
    // A stale "error" or "starting" skips these sentences too and gets the general one below, as
    // does an unlisted status.
    if (auto status = read_status(file); status && fresh) {
        if (*status == "ready" || *status == "busy") return {};
        if (*status == "starting") return std::unexpected(ConnectorError::make(codes::NOT_RUNNING, "NX is loading Zelvo."));
        if (*status == "error")
            return std::unexpected(ConnectorError::make(
                codes::NOT_RUNNING, "Zelvo couldn't start in NX. Restart NX to try again."));
    }
    return std::unexpected(
        ConnectorError::make(codes::NOT_RUNNING, "Open NX to connect. If NX is already open, restart it."));
}

}  // namespace drevon_connector_core::connectors::nx
