#pragma once
// The Fusion add-in: where its payload and installed copies lie, what the
// window shows about them (`get_fusion_setup`), and the installation that keeps
// the one copy this system owns up to date (`run`). The connector and the
// command-line add-in installer share these folders, the lock file and the
// restart marker, so both processes go through this module.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/installations.hpp"
#include "platform/processes.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::fusion_setup {

inline constexpr std::string_view LOG_TARGET = "drevon_connector_core::fusion_setup";

// One add-in copy found in Fusion's add-in folders.
struct Install {
    std::filesystem::path path;  // the entry in the searched folder
    std::filesystem::path root;  // the folder holding the manifest: path/"Contents" or path itself
    std::string version;         // the root's version
    friend bool operator==(const Install&, const Install&) = default;
};

// An outdated copy as the window sees it.
struct FusionCopy {
    std::filesystem::path path;
    std::string version;
    friend bool operator==(const FusionCopy&, const FusionCopy&) = default;
};

// The add-in status shown to the window and read by the installer tool.
struct FusionSetup {
    std::optional<std::string> bundled_version;  // the payload's version
    bool plugin_installed = false;               // some found copy is complete
    bool fusion_installed = false;               // discovery knows "fusion"
    std::vector<FusionCopy> outdated;            // replaceable copies, in search order
    bool restart_fusion = false;                 // Fusion must restart to load a changed add-in

    // Members in the fixed order above; paths that are not valid UTF-8 are
    // written with U+FFFD, so this never fails.
    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const;
};

// Ids of the running Fusion processes, or the sentence for the user.
using ProcessIds = std::expected<std::vector<std::uint32_t>, std::string>;

// A rename that reports its failure in the error code.
using RenameFn =
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code&)>;

// Where the status and the installation learn what runs and what is installed.
struct FusionSetupConfig {
    // The installed applications; the shared discovery when empty.
    connectors::installations::DiscoverFn discover = {};
    // The running Fusion processes; `fusion_processes(process_scan)` when empty.
    std::function<runtime::Task<ProcessIds>()> running = {};
    // The process list (its `limit`: 3 s).
    platform::ProcessScanConfig process_scan = {};
    // Renames during the installation; `std::filesystem::rename` when empty. A
    // seam so a test can make one step of the swap fail.
    RenameFn rename = {};
};

// Serialises installations inside the process; status queries only try it.
extern runtime::AsyncMutex INSTALL_LOCK;

// HOME/Library/Application Support/Autodesk; none when HOME is unset.
std::optional<std::filesystem::path> autodesk_dir();
// resource folder/fusion/ZelvoFusion.bundle/Contents (the disk is not touched).
std::filesystem::path payload(const std::filesystem::path& resource_dir);
// The Autodesk folder's .zelvo-fusion-replaced, where moved-aside copies go; none without HOME.
std::optional<std::filesystem::path> replaced_copies_dir();

// The version named by the folder's ZelvoFusion.manifest ("unknown" when its
// "version" is not a string); none when the manifest is unreadable, not JSON
// or not this add-in's.
std::optional<std::string> version(const std::filesystem::path& folder);
// The folder has a version and a regular ZelvoFusion.py (links followed).
bool complete(const std::filesystem::path& folder);
// The copies in the searched add-in folders, folder after folder, each sorted by path.
std::vector<Install> installs(const std::filesystem::path& autodesk);
// Incomplete, or both versions parse as numbers and the copy's is lower.
bool replaceable(const Install& copy, std::string_view payload_version);

// The ids in the restart marker; none when it is missing or unreadable.
std::vector<std::uint32_t> restart_processes(const std::filesystem::path& autodesk);
// Ids of the processes named exactly "Autodesk Fusion" or "Fusion360".
runtime::Task<ProcessIds> fusion_processes(platform::ProcessScanConfig scan = {});

// The running Fusion processes as `config` finds them.
runtime::Task<ProcessIds> running_fusion(FusionSetupConfig config);

// The status; never fails.
runtime::Task<FusionSetup> get_fusion_setup(std::filesystem::path resource_dir, FusionSetupConfig config = {});

// Installs or updates the own copy from the payload and moves the confirmed
// outdated copies aside. Success, or one sentence for the user.
runtime::Task<std::expected<void, std::string>> run(std::filesystem::path resource_dir,
                                                    std::vector<std::filesystem::path> confirmed,
                                                    FusionSetupConfig config = {});

}  // namespace drevon_connector_core::fusion_setup
