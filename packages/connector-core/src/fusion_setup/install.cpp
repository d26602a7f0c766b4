// Installing the add-in: the own copy is assembled in a stage folder and
// swapped in with renames, so Fusion never sees a half-copied add-in, and an
// interrupted swap is repaired by the next run.
#include "fusion_setup/install.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "fusion_setup/layout.hpp"
#include "fusion_setup/restart_marker.hpp"
#include "fusion_setup/texts.hpp"
#include "runtime/blocking.hpp"
#include "util/file_lock.hpp"
#include "util/log.hpp"

namespace drevon_connector_core::fusion_setup {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

bool is_confirmed(const Install& copy, const std::vector<fs::path>& confirmed) {
    return std::find(confirmed.begin(), confirmed.end(), copy.path) != confirmed.end();
}

std::expected<void, std::string> write_ownership_marker(const fs::path& folder) {
    auto path = folder / layout::OWNERSHIP_MARKER;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << layout::OWNERSHIP_TEXT;
    out.close();
    if (!out) return std::unexpected(fmt::format("write {}", path.string()));
    return {};
}

// A folder in its own right (a link is not followed) whose ownership marker is
// a regular file.
bool is_own_backup(const fs::path& backup) {
    std::error_code error;
    return fs::symlink_status(backup, error).type() == fs::file_type::directory &&
           fs::symlink_status(backup / layout::OWNERSHIP_MARKER, error).type() == fs::file_type::regular;
}

// Steps 4 to 7 of replacing the own copy; the error says what failed.
std::expected<void, std::string> swap_in(const fs::path& payload_dir, const fs::path& own, const fs::path& stage,
                                         const fs::path& backup, const RenameFn& rename) {
    std::error_code error;
    for (const auto& leftover : {backup, stage}) {
        fs::remove_all(leftover, error);
        if (error) return std::unexpected(fmt::format("remove {}: {}", leftover.string(), error.message()));
    }
    if (auto copied = copy_tree(payload_dir, stage); !copied) return copied;
    if (auto marked = write_ownership_marker(stage); !marked) return marked;

    if (!present(own)) {
        rename_entry(rename, stage, own, error);
        if (error) return std::unexpected(fmt::format("rename {}: {}", stage.string(), error.message()));
        return {};
    }
    rename_entry(rename, own, backup, error);
    if (error) return std::unexpected(fmt::format("rename {}: {}", own.string(), error.message()));
    rename_entry(rename, stage, own, error);
    if (error) {
        std::error_code ignored;
        rename_entry(rename, backup, own, ignored);
        return std::unexpected(fmt::format("rename {}: {}", stage.string(), error.message()));
    }
    std::error_code ignored;
    fs::remove_all(backup, ignored);
    return {};
}

}  // namespace

std::expected<bool, std::string> install_own(const fs::path& payload_dir, const fs::path& autodesk, bool own_current,
                                             const RenameFn& rename) {
    if (own_current) return false;
    const auto own = autodesk / layout::OWN_COPY;
    std::error_code error;
    if (present(own) && !fs::is_regular_file(own / layout::OWNERSHIP_MARKER, error)) return fail(texts::NOT_OURS);

    fs::create_directories(autodesk / layout::OWN_PARENT, error);
    if (error) return fail(texts::CREATE_FOLDER);

    const auto stage = autodesk / layout::STAGE;
    auto swapped = swap_in(payload_dir, own, stage, autodesk / layout::BACKUP, rename);
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    if (!swapped) {
        log::warn(LOG_TARGET, "[fusion] install failed: {}", swapped.error());
        return fail(texts::INSTALL_FAILED);
    }
    return true;
}

std::expected<bool, std::string> install_files(const fs::path& payload_dir, const fs::path& autodesk,
                                               const std::vector<fs::path>& confirmed, const RenameFn& rename) {
    auto payload_version = version(payload_dir);
    if (!payload_version || !complete(payload_dir)) return fail(texts::NO_PAYLOAD);

    std::error_code error;
    fs::create_directories(autodesk, error);
    if (error) return fail(texts::CREATE_FOLDER);

    // Held until this function returns, whatever the outcome.
    auto lock = util::try_lock_file(autodesk / layout::LOCK_FILE);
    if (!lock) {
        return fail(lock.error().failure == util::FileLockFailure::open_failed ? texts::LOCK_OPEN : texts::LOCKED);
    }

    // A swap stopped between its two renames left only the backup: it is the
    // previous own copy, so it goes back before anything is judged.
    const auto own = autodesk / layout::OWN_COPY;
    const auto backup = autodesk / layout::BACKUP;
    if (present(backup) && !present(own)) {
        // Only what a swap of ours can have left goes back: a real folder, not a
        // link to one, holding the ownership marker. Anything else stays where
        // it is for the user to look at.
        if (!is_own_backup(backup)) {
            log::warn(LOG_TARGET, "[fusion] {} is not a copy this app moved aside; it was left in place",
                      backup.string());
            return fail(texts::RECOVER);
        }
        fs::create_directories(autodesk / layout::OWN_PARENT, error);
        if (!error) rename_entry(rename, backup, own, error);
        if (error) return fail(texts::RECOVER);
    }

    auto copies = installs(autodesk);
    std::optional<Install> own_copy;
    std::vector<Install> confirmed_outdated;
    std::vector<Install> remaining;
    for (auto& copy : copies) {
        if (!own_copy && copy.path == own) {
            own_copy = std::move(copy);
        } else if (is_confirmed(copy, confirmed) && replaceable(copy, *payload_version)) {
            confirmed_outdated.push_back(std::move(copy));
        } else {
            remaining.push_back(std::move(copy));
        }
    }

    auto in_use = std::find_if(remaining.begin(), remaining.end(),
                               [&](const Install& copy) { return !replaceable(copy, *payload_version); });
    if (in_use != remaining.end()) {
        // Another usable copy stays in use, so no own copy joins it; only the
        // outdated copies the user confirmed go.
        auto to_move = confirmed_outdated;
        if (own_copy && is_confirmed(*own_copy, confirmed) && replaceable(*own_copy, *payload_version)) {
            to_move.push_back(*own_copy);
        }
        auto moves = move_all_aside(to_move, autodesk, rename);
        if (!moves) return std::unexpected(std::move(moves.error()));
        return !moves->empty();
    }
    if (!remaining.empty()) return false;  // outdated copies the user has not confirmed

    auto moves = move_all_aside(confirmed_outdated, autodesk, rename);
    if (!moves) return std::unexpected(std::move(moves.error()));
    bool own_current = own_copy && !replaceable(*own_copy, *payload_version);
    auto changed = install_own(payload_dir, autodesk, own_current, rename);
    if (!changed) {
        put_back(*moves, rename);
        return std::unexpected(std::move(changed.error()));
    }
    return *changed || !moves->empty();
}

runtime::Task<std::expected<void, std::string>> run(fs::path resource_dir, std::vector<fs::path> confirmed,
                                                    FusionSetupConfig config) {
    auto guard = co_await INSTALL_LOCK.lock();
    auto autodesk = autodesk_dir();
    if (!autodesk) co_return fail(texts::UNSUPPORTED);

    auto checking = running_fusion(config);
    ProcessIds running = co_await std::move(checking);
    if (!running) co_return std::unexpected(std::move(running.error()));

    // An exception out of the file work is reported, not thrown at the caller.
    auto work = [payload_dir = payload(resource_dir), autodesk = *autodesk, confirmed = std::move(confirmed),
                 rename = config.rename]() -> std::optional<std::expected<bool, std::string>> {
        try {
            return install_files(payload_dir, autodesk, confirmed, rename);
        } catch (const std::exception& error) {
            log::warn(LOG_TARGET, "[fusion] install stopped: {}", error.what());
            return std::nullopt;
        }
    };
    auto installing = runtime::spawn_blocking(std::move(work));
    auto installed = co_await std::move(installing);
    if (!installed) co_return fail(texts::UNFINISHED);
    if (!*installed) co_return std::unexpected(std::move(installed->error()));

    if (**installed && !running->empty()) {
        if (auto written = write_restart_marker(*autodesk, *running); !written) {
            log::warn(LOG_TARGET, "[fusion] couldn't record the Fusion restart: {}", written.error());
        }
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace drevon_connector_core::fusion_setup
