#pragma once
// The connector counts as running while its identifier has an owner on the
// session bus (its GtkApplication registers it). Without a session bus it
// counts as not running.
#include <string>

namespace zelvo_installer {

bool session_bus_name_has_owner(const std::string& name);

}  // namespace zelvo_installer
