#include "log.hpp"

#include <syslog.h>

#include <cstdio>

namespace zelvo_installer {

void open_log(const std::string& identifier) {
    // syslog keeps the pointer it is given, so the text must outlive every call.
    static const std::string kept = identifier;
    ::openlog(kept.c_str(), LOG_PID, LOG_USER);
}

void log_error(const std::string& category, const std::string& text) {
    ::syslog(LOG_ERR, "[%s] %s", category.c_str(), text.c_str());
    std::fprintf(stderr, "[%s] %s\n", category.c_str(), text.c_str());
}

}  // namespace zelvo_installer
