#pragma once
// The tray icon on the desktop's status-notifier host (libayatana-appindicator).
// Such hosts open the menu on any click, so the menu's "Open" item is how the
// window is reached from the tray. Main thread only.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tray.hpp"

typedef struct _AppIndicator AppIndicator;

namespace drevon_connector_lib {

class TrayIcon {
public:
    using ItemHandler = std::function<void(const std::string& item_id)>;

    // `icon` is a PNG file; an unreadable one leaves the icon without an image.
    TrayIcon(const std::string& id, const std::filesystem::path& icon, ItemHandler on_item);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Puts a newly built menu in place of the old one.
    void set_menu(const std::vector<tray::MenuItem>& items);

private:
    AppIndicator* indicator_ = nullptr;
    ItemHandler on_item_;
};

}  // namespace drevon_connector_lib
