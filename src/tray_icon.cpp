#include "tray_icon.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace drevon_connector_lib {

namespace {
void on_activate(GtkMenuItem* item, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zelvo-item-id"));
    if (id) (*static_cast<TrayIcon::ItemHandler*>(data))(id);
}
}  // namespace

TrayIcon::TrayIcon(const std::string& id, const std::filesystem::path& icon, ItemHandler on_item)
    : on_item_(std::move(on_item)) {
    std::error_code error;
    const bool has_image = std::filesystem::is_regular_file(icon, error);
    // The image goes by its absolute path, not as a name in an added icon-theme
    // folder: with a theme folder set, the library's stand-in icon (used where the
    // desktop has no status-notifier host) reads past the end of GTK's search-path
    // list on every theme check.
    const auto image = has_image ? std::filesystem::absolute(icon, error) : std::filesystem::path();
    indicator_ = app_indicator_new(id.c_str(), image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Zelvo Connector");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIcon::~TrayIcon() {
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        // The indicator owns the menu it holds and destroys it with itself.
        g_object_unref(indicator_);
    }
}

void TrayIcon::set_menu(const std::vector<tray::MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
        if (!item.separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            g_object_set_data_full(G_OBJECT(widget), "zelvo-item-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(on_activate), &on_item_);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    // The indicator sinks the new menu's floating reference and destroys the menu it
    // replaces.
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

}  // namespace drevon_connector_lib
