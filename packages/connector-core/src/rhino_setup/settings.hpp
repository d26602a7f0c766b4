#pragma once
// Rhino 8 loads a plug-in at start only when its settings file holds the
// plug-in's registry entry with load mode "1". These functions write and read
// that entry by plain byte search (the file is never parsed as XML, so all of
// Rhino's own formatting survives), and own the lock files through which every
// process that sets up Rhino excludes the others. All block on the disk.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rhino_setup/config.hpp"
#include "util/file_lock.hpp"

namespace drevon_connector_core::rhino_setup {

inline constexpr std::string_view INSTALL_LOCK_FILE = ".zelvo-install.lock";
inline constexpr std::string_view STARTUP_LOCK_FILE = ".zelvo-startup.lock";
inline constexpr std::string_view SETUP_BUSY = "Another Zelvo app is setting up Rhino. Try again shortly.";

// HOME/Library/Application Support/McNeel/Rhinoceros/8.0/settings/settings-Scheme__Default.xml;
// none without a home folder.
std::optional<std::filesystem::path> settings_file(const RhinoSetupConfig& config);

// Takes the lock file `name` in the settings folder (creating the folder and
// the file when missing) without waiting; the lock lasts as long as the handle.
std::expected<util::FileLock, std::string> setup_lock(std::string_view name, const RhinoSetupConfig& config);

// "&", "<", ">" and '"' as entities; apostrophes stay.
std::string xml_escape(std::string_view text);

// The plug-in's 19-line registry entry, each line `indent` + its own indent +
// its text + `line_ending`; the file name line holds the escaped `plugin_file`.
std::string startup_record_block(std::string_view indent, std::string_view line_ending,
                                 const std::filesystem::path& plugin_file);

// The settings text with the plug-in's entry inserted, its load mode set to
// "1" or the entry rebuilt for `plugin_file`; none when the entry is already
// in force, so nothing needs writing. Errors are the user-facing texts.
std::expected<std::optional<std::string>, std::string> with_startup_record(std::string_view settings,
                                                                           const std::filesystem::path& plugin_file);

// Registers `plugin_file` under the startup lock: true when the settings file
// was rewritten, false when the entry was already in force. The file is
// replaced whole by rename, keeping its mode; a failure leaves it untouched.
// When the settings file is a symbolic link, the file it leads to is replaced
// and the link stays.
std::expected<bool, std::string> write_startup_record(const std::filesystem::path& plugin_file,
                                                      const RhinoSetupConfig& config);

// Whether the settings give the plug-in's entry load mode "1". Takes no lock:
// the rename-based write makes any read see a whole file.
bool read_startup_registered(const RhinoSetupConfig& config);

}  // namespace drevon_connector_core::rhino_setup
