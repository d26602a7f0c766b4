/*
 * Builds the tray's item list from the pairing flag, connection status and update status, and maps
 * a chosen item's id back to an action. The two directions share only the id strings, so an id
 * renamed in build_menu must also change in action_for, or choosing it yields none.
 */
#include "tray.hpp"

namespace drevon_connector_lib::tray {

namespace {

using Tag = drevon_connector_core::state::ConnectionStatus::Tag;

std::string status_label(Tag tag) {
    switch (tag) {
        case Tag::Disconnected: return "Disconnected";
        case Tag::Connecting: return "Connecting\u2026";
        case Tag::Connected: return "Connected";
        case Tag::Error: return "Error";
    }
    return "Disconnected";
}

// Matches exact text; any other status, such as "idle", counts as not busy.
bool update_busy(const std::string& status) {
    return status == "checking" || status == "downloading" || status == "installing";
}

}  // namespace

std::vector<MenuItem> build_menu(bool paired, const drevon_connector_core::state::ConnectionStatus& status,
                                 const std::string& update_status) {
    // Drives both label and enabled flag: "downloading" gives a greyed "Update in progress…".
    const bool busy = update_busy(update_status);
    return {
        {"status", "Zelvo Connector \u2014 " + status_label(status.tag), false, false},
        {"open", "Open Zelvo Connector", true, false},
        paired ? MenuItem{"unpair", "Unpair this device\u2026", true, false}
               : MenuItem{"pair", "Pair this device\u2026", true, false},
        {"check-update", busy ? "Update in progress\u2026" : "Check for updates\u2026", !busy, false},
        {"", "", false, true},
        {"quit", "Quit", true, false},
    };
}

MenuAction action_for(const std::string& item_id) {
    // Pair and unpair only ask for the window; pairing itself is untouched here.
    if (item_id == "open" || item_id == "pair" || item_id == "unpair") return MenuAction::show_window;
    if (item_id == "check-update") return MenuAction::check_for_updates;
    if (item_id == "quit") return MenuAction::quit;
    // The "status" id and the separator's empty id end here.
    return MenuAction::none;
}

}  // namespace drevon_connector_lib::tray
