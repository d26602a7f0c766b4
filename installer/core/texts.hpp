/*
 * Returns each message as a new string, with connector, brand and installer names passed in by the
 * caller, so no argument has to outlive its call. The functions are inline, which lets several
 * source files include them without clashing definitions.
 */
#pragma once
// The installer's user-facing sentences. They use the typographic apostrophe.
#include <string>
#include <string_view>

namespace zelvo_installer::texts {

inline std::string quit_fusion() { return "Save your work and quit Fusion, then try again."; }
inline std::string quit_connector(std::string_view connector_name) {
    return "Quit " + std::string(connector_name) + " from its menu bar icon, then try again.";
}
inline std::string incomplete_installer() { return "This installer is incomplete. Download a fresh copy."; }
inline std::string install_cancelled() {
    return "Installation cancelled. Nothing else is needed unless you want to try again.";
}
inline std::string install_failed(std::string_view connector_name) {
    // The apostrophe is written as an escape, which keeps it independent of how an editor saves
    // the file.
    return "Installation couldn\u2019t finish. Close Fusion and " + std::string(connector_name) +
           ", then try again. Some components may already be installed.";
}
inline std::string open_failed() {
    return "Installed successfully, but the Connector couldn\u2019t open. Try again or open it from Applications.";
}
// `complete` separates a finished install whose connector did not open from an install that
// failed; `brand` appears only in the second title.
inline std::string alert_title(bool complete, std::string_view brand) {
    return complete ? std::string("Couldn\u2019t open Connector") : "Couldn\u2019t install " + std::string(brand);
}
inline std::string alert_fallback_message() { return "Please try again."; }
inline std::string quit_item(std::string_view installer_name) { return "Quit " + std::string(installer_name); }

}  // namespace zelvo_installer::texts
