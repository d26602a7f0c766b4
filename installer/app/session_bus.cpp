/*
 * Asks the session bus daemon whether a well-known name has an owner, waiting at most two seconds
 * for the reply.
 */
#include "session_bus.hpp"

#include <gio/gio.h>

namespace zelvo_installer {

bool session_bus_name_has_owner(const std::string& name) {
    // A unique name such as ":1.42" also passes the general syntax check, so it is excluded
    // separately.
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // Stays FALSE when the call fails or times out and there is no reply.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

}  // namespace zelvo_installer
