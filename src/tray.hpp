#pragma once
// The tray menu as data: the items, their labels and whether they can be chosen.
// The menu is never edited: each state change builds a new one.
#include <string>
#include <vector>

#include "state.hpp"

namespace drevon_connector_lib::tray {

struct MenuItem {
    std::string id;  // empty for the separator
    std::string label;
    bool enabled = false;
    bool separator = false;
};

// status, open, pair or unpair, check-update, separator, quit.
std::vector<MenuItem> build_menu(bool paired, const drevon_connector_core::state::ConnectionStatus& status,
                                 const std::string& update_status);

// What choosing an item asks of the shell.
enum class MenuAction { none, show_window, check_for_updates, quit };
MenuAction action_for(const std::string& item_id);

}  // namespace drevon_connector_lib::tray
