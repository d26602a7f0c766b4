#pragma once
// Names of the add-in's files and of the entries this module keeps in the
// Autodesk folder. Entries in folders the system does not own begin with ".zelvo-".
#include <array>
#include <string_view>

namespace drevon_connector_core::fusion_setup::layout {

inline constexpr std::string_view AUTODESK_UNDER_HOME = "Library/Application Support/Autodesk";
inline constexpr std::string_view PAYLOAD_UNDER_RESOURCES = "fusion/ZelvoFusion.bundle/Contents";

inline constexpr std::string_view MANIFEST = "ZelvoFusion.manifest";
inline constexpr std::string_view SCRIPT = "ZelvoFusion.py";
inline constexpr std::string_view ADDIN_ID = "zelvo-fusion-addin";
inline constexpr std::string_view UNKNOWN_VERSION = "unknown";

// Fusion's add-in folders, relative to the Autodesk folder, in search order.
inline constexpr std::array<std::string_view, 4> SEARCHED = {
    "ApplicationPlugins", "Autodesk Fusion 360/API/AddIns", "Autodesk Fusion/API/AddIns", "FusionAddins"};

// The one copy this system installs and replaces, and its parent.
inline constexpr std::string_view OWN_PARENT = "FusionAddins";
inline constexpr std::string_view OWN_COPY = "FusionAddins/ZelvoFusion";
// A file at the top of the own copy; without it an existing folder is not replaced.
inline constexpr std::string_view OWNERSHIP_MARKER = ".zelvo-desktop-managed";
inline constexpr std::string_view OWNERSHIP_TEXT = "Installed by Zelvo\n";

inline constexpr std::string_view LOCK_FILE = ".zelvo-fusion-install.lock";
inline constexpr std::string_view STAGE = ".zelvo-fusion-stage";
inline constexpr std::string_view BACKUP = ".zelvo-fusion-backup";
inline constexpr std::string_view REPLACED = ".zelvo-fusion-replaced";
inline constexpr std::string_view RESTART_MARKER = ".zelvo-fusion-restart";

}  // namespace drevon_connector_core::fusion_setup::layout
