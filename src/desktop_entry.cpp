#include "desktop_entry.hpp"

#include <algorithm>

#include "app_context.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/read_file.hpp"

namespace drevon_connector_lib::desktop_entry {

namespace fs = std::filesystem;
namespace platform = drevon_connector_core::platform;
namespace log = drevon_connector_core::log;
using drevon_connector_core::runtime::Task;

namespace {

// xdg-open without a desktop environment reads the Exec value's first
// blank-separated word as the program, without the entry's quoting and with the
// shell's backslash and wildcard rules applied to it. A path of only these
// characters needs no quoting, so both readings of the Exec line start it.
bool reads_the_same_unquoted(const std::string& path) {
    return !path.empty() && std::ranges::all_of(path, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-' || c == '+';
    });
}

// Points `link` at the running program (the bundle's program has a blank in its
// path; the link's own path has none). Left as it is when it already does.
std::expected<void, std::string> point_launcher_at_program(const fs::path& link) {
    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the running program: " + error.message());
    if (const auto current = fs::read_symlink(link, error); !error && current == program) return {};
    if (auto created = platform::create_private_folder(link.parent_path()); !created)
        return std::unexpected(created.error().alternate());
    // Made beside it and renamed over it, so a link being opened is never missing.
    auto fresh = link;
    fresh += ".new";
    fs::remove(fresh, error);
    fs::create_symlink(program, fresh, error);
    if (!error) fs::rename(fresh, link, error);
    if (error) {
        std::error_code ignored;
        fs::remove(fresh, ignored);
        return std::unexpected("cannot make the launcher " + link.string() + ": " + error.message());
    }
    return {};
}

// The entry with its Exec line naming `program`, which needs no quoting.
std::string with_program(std::string entry, const std::string& program) {
    const auto start = entry.find("\nExec=");
    if (start == std::string::npos) return entry;
    const auto end = entry.find('\n', start + 1);
    return entry.replace(start + 1, end == std::string::npos ? std::string::npos : end - start - 1,
                         "Exec=" + program + " %u");
}

}  // namespace

std::string file_name() {
    return std::string(IDENTIFIER) + ".desktop";
}

Task<std::expected<void, std::string>> register_for_user(fs::path entry) {
    auto writing = drevon_connector_core::runtime::spawn_blocking([entry]() -> std::expected<fs::path, std::string> {
        auto text = drevon_connector_core::util::read_whole_file(entry);
        if (!text) return std::unexpected("cannot read " + entry.string());
        const auto environment = platform::FolderEnvironment::from_process();
        fs::path data_home;
        if (environment.xdg_data_home && fs::path(*environment.xdg_data_home).is_absolute()) {
            data_home = *environment.xdg_data_home;
        } else if (auto home = platform::home_folder(environment); home && home->is_absolute()) {
            data_home = *home / ".local/share";
        } else {
            return std::unexpected(std::string("no home folder"));
        }
        // The bundle's entry names the program by its quoted path, which only the
        // desktop-entry readers (GIO) understand: the registered entry names a
        // launcher link in the data folder instead when that path needs no quoting.
        const auto launcher = data_home / IDENTIFIER / "drevon-connector";
        if (reads_the_same_unquoted(launcher.string())) {
            // Without the launcher the entry keeps the quoted path, which GIO still starts.
            if (auto pointed = point_launcher_at_program(launcher); pointed)
                *text = with_program(std::move(*text), launcher.string());
            else
                log::warn(LOG_TARGET, "[deep-link] {}; the link handler names the program by its quoted path",
                          pointed.error());
        }
        const auto target = data_home / "applications" / file_name();
        if (auto current = drevon_connector_core::util::read_whole_file(target); current && *current == *text) return fs::path();
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        auto written = drevon_connector_core::util::write_atomic(target, *text);
        if (!written) return std::unexpected(written.error().alternate());
        return target;
    });
    auto changed = co_await std::move(writing);
    if (!changed) co_return std::unexpected(changed.error());
    if (changed->empty()) co_return std::expected<void, std::string>{};
    const fs::path written = *changed;
    platform::ProcessOptions options{.program = "xdg-mime",
                                     .arguments = {"default", file_name(),
                                                   "x-scheme-handler/" + std::string(DEEP_LINK_SCHEME)},
                                     .working_folder = std::nullopt,
                                     .environment = {}};
    auto running = platform::run_process(std::move(options), std::chrono::seconds(10));
    auto ran = co_await std::move(running);
    if (!ran || !ran->status.success()) {
        // Without the handler the entry is of no use; the next start tries again.
        std::error_code error;
        fs::remove(written, error);
        co_return std::unexpected(ran ? "xdg-mime: " + ran->status.describe() : ran.error().alternate());
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace drevon_connector_lib::desktop_entry
