#pragma once
// The installer's log: syslog(3) under the installer's identifier and standard error.
#include <string>

namespace zelvo_installer {

// Opens syslog under `identifier` (kept for the life of the process).
void open_log(const std::string& identifier);
// One error line, "[category] text", to syslog and standard error.
void log_error(const std::string& category, const std::string& text);

}  // namespace zelvo_installer
