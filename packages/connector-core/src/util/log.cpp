/*
 * Keeps one process-wide table of named loggers with common sinks and a common level. A change
 * made by configure or by a capture is stored in the registry under its mutex and then copied into
 * every logger, so loggers handed out earlier follow it too. While at least one CaptureSink lives,
 * the level is held at debug; the configured level is kept aside and returns when the last capture
 * ends.
 */
#include "util/log.hpp"

#include <algorithm>
#include <map>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace drevon_connector_core::log {

namespace {

// Level names in capitals: ERROR, WARN, INFO, DEBUG, TRACE.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARN"; break;
            case spdlog::level::err: name = "ERROR"; break;
            // Critical has no name of its own in the output and is shown as ERROR.
            case spdlog::level::critical: name = "ERROR"; break;
            default: name = ""; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a formatter to give another sink its own, and the custom flags are cloned
    // along with it.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::info;
    // The transparent comparison lets a string_view be looked up without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    // Capture sinks stay attached across `configure`.
    std::vector<spdlog::sink_ptr> captures;
    // The level to return to after the last capture; meaningful only while captures is not empty.
    spdlog::level::level_enum level_before_capture = spdlog::level::info;

    Registry() {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_formatter(make_formatter());
        sinks.push_back(out);
    }

    std::vector<spdlog::sink_ptr> all_sinks() const {
        auto all = sinks;
        all.insert(all.end(), captures.begin(), captures.end());
        return all;
    }

    // The caller must hold the mutex. Each logger's sink list is replaced whole, so sinks that
    // were dropped disappear from it.
    void apply_locked() {
        auto all = all_sinks();
        for (auto& [name, logger] : loggers) {
            logger->sinks() = all;
            logger->set_level(level);
        }
    }
};

Registry& registry() {
    static auto* instance = new Registry();  // outlives every static that might log
    return *instance;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // Must come before set_pattern, which compiles the pattern with the flags known at that
    // moment.
    formatter->add_flag<UpperLevelFlag>('*');
    formatter->set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
    return formatter;
}

// Returns the same logger for the same target, creating it on first use with the current sinks and
// level.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto found = reg.loggers.find(target); found != reg.loggers.end()) return found->second;
    auto all = reg.all_sinks();
    auto created = std::make_shared<spdlog::logger>(std::string(target), all.begin(), all.end());
    created->set_level(reg.level);
    // Warnings and errors are flushed at once; lower levels may stay in the sink's buffer for a
    // while.
    created->flush_on(spdlog::level::warn);
    reg.loggers.emplace(std::string(target), created);
    return created;
}

void configure(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks = std::move(sinks);
    // During a capture a new level is only remembered: configuring warn keeps debug in force until
    // the last capture ends, then warn applies.
    reg.level = reg.captures.empty() ? level : spdlog::level::debug;
    reg.level_before_capture = level;
    reg.apply_locked();
}

struct CaptureSink::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<CapturedRecord> records;

protected:
    // base_sink calls this with mutex_ already held, so it must not lock again; copy and reset are
    // called from outside and take the lock themselves. The message holds views that may not
    // outlive the call, hence the string copies.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                           std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

public:
    std::vector<CapturedRecord> copy() {
        std::lock_guard lock(mutex_);
        return records;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records.clear();
    }
};

CaptureSink::CaptureSink() : sink_(std::make_shared<Sink>()) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Only the first capture saves the level. A second one would find debug here and lose the
    // configured level.
    if (reg.captures.empty()) reg.level_before_capture = reg.level;
    reg.captures.push_back(sink_);
    // Trace messages stay below this level and are not captured.
    reg.level = spdlog::level::debug;
    reg.apply_locked();
}

CaptureSink::~CaptureSink() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::erase(reg.captures, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    // Captures may end in any order, since the level returns only once none is left.
    if (reg.captures.empty()) reg.level = reg.level_before_capture;
    reg.apply_locked();
}

std::vector<CapturedRecord> CaptureSink::records() const { return sink_->copy(); }

// Gives the texts oldest first; an empty target selects the records of all loggers.
std::vector<std::string> CaptureSink::messages(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& record : sink_->copy())
        if (target.empty() || record.target == target) out.push_back(record.message);
    return out;
}

bool CaptureSink::contains(std::string_view fragment) const {
    // Searches a snapshot, so the sink's lock is not held during the search.
    auto all = sink_->copy();
    return std::any_of(all.begin(), all.end(),
                       [&](const CapturedRecord& record) { return record.message.find(fragment) != std::string::npos; });
}

// Drops the records so far; the sink stays attached and goes on recording.
void CaptureSink::clear() { sink_->reset(); }

}  // namespace drevon_connector_core::log
