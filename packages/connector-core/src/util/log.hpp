#pragma once
// The process-wide log. Every record carries a target, the module path it comes
// from ("drevon_connector_core::relay"); lines look like
//   [2026-12-17][06:01:18][INFO][drevon_connector_core::relay] [relay] connected
// with date and time in UTC. By default records go to standard output at info
// level and above; the shell adds the rotating file, tests add a capture sink.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace drevon_connector_core::log {

// The logger for one target; all targets share the same sinks and level.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Replaces the sinks of every target (existing and future) and sets the level.
void configure(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level = spdlog::level::info);
// The line format above, as a formatter for a sink of one's own.
std::unique_ptr<spdlog::formatter> make_formatter();

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    logger(target)->error(format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    logger(target)->warn(format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    logger(target)->info(format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    logger(target)->debug(format, std::forward<Args>(args)...);
}

// One record as a capture sink saw it.
struct CapturedRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// Collects records for tests. While it lives it is added to the sinks (and the
// level is lowered to debug); it removes itself when destroyed.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<CapturedRecord> records() const;
    // Messages of the given target (all targets when empty), in order.
    std::vector<std::string> messages(std::string_view target = {}) const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace drevon_connector_core::log
