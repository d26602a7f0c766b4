/*
 * Judges from a snapshot of running applications whether an install has to wait, and gathers the
 * process part of such a snapshot from /proc. user_processes walks the numbered folders, keeps
 * those whose status text gives the wanted user through effective_uid_of, and takes a name from
 * the exe link or, failing that, from program_name_from_cmdline. Its entries carry no identifier,
 * so running_refusal can match them by name only; the connector is found only through entries that
 * have one. Nothing is cached between calls.
 */
#include "running_apps.hpp"

#include <fstream>
#include <sstream>

#include "texts.hpp"

namespace zelvo_installer {
namespace fs = std::filesystem;
namespace {

bool is_fusion(const RunningApp& app) {
    if (app.identifier == FUSION_IDENTIFIER) return true;
    return app.name == "Autodesk Fusion" || app.name == "Fusion360";
}

// Reads until the stream ends instead of asking for a size first, because files under /proc report
// a size of 0.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<std::string> running_refusal(const std::vector<RunningApp>& snapshot, const InstallerIdentity& identity) {
    for (const auto& app : snapshot) {
        if (is_fusion(app)) return texts::quit_fusion();
    }
    for (const auto& app : snapshot) {
        if (app.identifier == identity.connector_id) return texts::quit_connector(identity.connector_name);
    }
    return std::nullopt;
}

std::optional<unsigned long> effective_uid_of(std::string_view status) {
    std::istringstream lines{std::string(status)};
    for (std::string line; std::getline(lines, line);) {
        // The line lists the real id first and the effective one second: "Uid: 1000 1001" gives
        // 1001.
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) return effective;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> program_name_from_cmdline(std::string_view cmdline) {
    // Arguments are separated by null bytes; without one, the whole text is taken. "/usr/bin/app"
    // gives "app", while a path ending in a slash gives none.
    const auto argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (argv0.empty()) return std::nullopt;
    const auto slash = argv0.rfind('/');
    auto name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::vector<RunningApp> user_processes(const fs::path& proc_root, unsigned long uid) {
    std::vector<RunningApp> apps;
    std::error_code error;
    // With `error` passed in, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(proc_root, error)) {
        const auto folder = entry.path();
        if (!all_digits(folder.filename().string())) continue;
        const auto status = read_small_file(folder / "status");
        // A status without a readable id compares unequal to `uid`, so that process is skipped
        // too.
        if (!status || effective_uid_of(*status) != uid) continue;

        std::optional<std::string> name;
        std::error_code link_error;
        auto target = fs::read_symlink(folder / "exe", link_error).string();
        if (!link_error && !target.empty()) {
            // A program whose file was replaced or removed since it started.
            constexpr std::string_view deleted = " (deleted)";
            if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
            name = fs::path(target).filename().string();
        } else if (const auto cmdline = read_small_file(folder / "cmdline")) {
            name = program_name_from_cmdline(*cmdline);
        }
        // Kernel threads have no exe target and an empty cmdline, so they end up without a name
        // here.
        if (name && !name->empty()) apps.push_back({std::nullopt, std::move(name)});
    }
    return apps;
}

}  // namespace zelvo_installer
