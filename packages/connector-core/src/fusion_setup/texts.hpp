#pragma once
// The sentences the user sees when the Fusion add-in cannot be set up.
#include <string_view>

namespace drevon_connector_core::fusion_setup::texts {

inline constexpr std::string_view UNSUPPORTED = "Fusion plug-ins are supported on macOS and Windows.";
inline constexpr std::string_view CHECK_NOT_STARTED = "Couldn't check whether Fusion is running. Please try again.";
inline constexpr std::string_view CHECK_FAILED = "Couldn't check whether Fusion is running.";
inline constexpr std::string_view UNFINISHED = "Couldn't finish installing the Fusion plug-in.";
inline constexpr std::string_view NO_PAYLOAD = "This build of Zelvo doesn't include the Fusion plug-in.";
inline constexpr std::string_view CREATE_FOLDER = "Couldn't create Fusion's plug-in folder.";
inline constexpr std::string_view LOCK_OPEN = "Couldn't lock Fusion's plug-in folder.";
inline constexpr std::string_view LOCKED = "Another Zelvo app is installing the Fusion plug-in. Try again shortly.";
inline constexpr std::string_view RECOVER = "Couldn't recover the previous Fusion plug-in.";
// {} is the copy's path.
inline constexpr std::string_view MOVE_FAILED = "Couldn't move the old plug-in at {}. Close Fusion and try again.";
inline constexpr std::string_view NOT_OURS =
    "An existing Fusion plug-in folder needs to be checked before installation.";
inline constexpr std::string_view INSTALL_FAILED = "Couldn't install the Fusion plug-in. Close Fusion and try again.";
// The error a payload holding anything but files and folders gives (log only).
inline constexpr std::string_view PAYLOAD_LINK = "Unexpected link in Fusion payload";

}  // namespace drevon_connector_core::fusion_setup::texts
