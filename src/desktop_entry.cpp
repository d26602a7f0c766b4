#include "desktop_entry.hpp"

#include "app_context.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "util/atomic_write.hpp"
#include "util/read_file.hpp"

namespace drevon_connector_lib::desktop_entry {

namespace fs = std::filesystem;
using drevon_connector_core::runtime::Task;

std::string file_name() {
    return std::string(IDENTIFIER) + ".desktop";
}

Task<std::expected<void, std::string>> register_for_user(fs::path entry) {
    namespace platform = drevon_connector_core::platform;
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
