/*
 * Holds the connector state behind one mutex and turns it into the rows and JSON that readers see.
 * Setters record raw facts per slug (status, detection, installation, install failure, busy
 * count), and nothing derived is stored. The snapshot and the connector list work out the
 * effective status on each read, so a new fact shows up without any recalculation step. Custom
 * connectors are stored as given and cleaned whenever runtimes or rows are built from them. The
 * relay stop flag travels through its own watch channel, outside that mutex.
 */
#include "state.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace drevon_connector_core::state {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Unlisted catalogue entries give none, just like unknown slugs.
std::optional<std::string_view> listed_display_name(std::string_view slug) {
    for (const auto& entry : BUILTIN_CONNECTORS) {
        if (entry.listed && entry.slug == slug) return entry.display_name;
    }
    return std::nullopt;
}

// The limit counts characters as util::char_count sees them, not bytes, so the text is cut by the
// matching helper rather than by substr.
std::string cut_detail(std::string detail) {
    if (util::char_count(detail) <= MAX_DETAIL_CHARS) return detail;
    return util::cut_with_ellipsis(detail, MAX_DETAIL_CHARS);
}

// The status and detail to show, as opposed to the ones last recorded in the runtime.
struct Effective {
    ConnectorStatus status;
    std::optional<std::string> detail;
};

// A missing plug-in outranks a stale error: unless the connector is
// connected, it shows as disconnected with the reason to install.
Effective effective_status(const ConnectorRuntime& runtime, std::string_view name) {
    // A connected connector keeps its own status even when its plug-in is recorded as missing. In
    // the other cases the recorded detail is replaced too, and a known install failure takes
    // precedence over the generic hint.
    if (runtime.installation == InstallState::missing && runtime.status != ConnectorStatus::connected) {
        std::string detail = runtime.install_failure
                                 ? *runtime.install_failure
                                 : fmt::format("Not installed. Open Zelvo Connector and click Install next to {}.", name);
        return {ConnectorStatus::disconnected, std::move(detail)};
    }
    return {runtime.status, runtime.detail};
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Shifts the origin to 0000-03-01. With years starting in March the leap day falls at the end
    // of a year, so month lengths follow one formula. Day 0 becomes 719468, which gives era 4, doe
    // 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
    days += 719468;
    // Division truncates toward zero, so negative days are biased first to round down; doe then
    // stays within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February.
    // Those last two belong to the next civil year, hence the extra 1 added to the year below.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string_view status_text(ConnectorStatus status) {
    switch (status) {
        case ConnectorStatus::connected: return "connected";
        case ConnectorStatus::disconnected: return "disconnected";
        case ConnectorStatus::error: return "error";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so the compiler
    // can still warn about an unhandled one.
    return "disconnected";
}

std::string_view state_text(ConnectorState state) {
    switch (state) {
        case ConnectorState::app_not_found: return "app_not_found";
        case ConnectorState::needs_install: return "needs_install";
        case ConnectorState::app_closed: return "app_closed";
        case ConnectorState::ready: return "ready";
        case ConnectorState::busy: return "busy";
        case ConnectorState::needs_attention: return "needs_attention";
    }
    return "app_closed";
}

ordered_json ConnectionStatus::to_json() const {
    // Indexed by the numeric value of the tag, so the order here must follow the declaration of
    // Tag, and a new tag needs an entry.
    static constexpr std::string_view kTags[] = {"Disconnected", "Connecting", "Connected", "Error"};
    ordered_json out = ordered_json::object();
    out["tag"] = kTags[static_cast<std::size_t>(tag)];
    if (tag == Tag::Error) out["message"] = message;
    return out;
}

bool is_builtin_connector_slug(std::string_view slug) {
    // These slugs are reserved whether or not the catalogue holds them. The search below ignores
    // the listed flag, so a custom connector cannot take the slug of an unlisted entry either.
    if (slug == "files" || slug == "fusion" || slug == "applications") return true;
    return std::any_of(BUILTIN_CONNECTORS.begin(), BUILTIN_CONNECTORS.end(),
                       [slug](const CatalogueEntry& entry) { return entry.slug == slug; });
}

// Keeps the first usable entry for each slug, in input order. The result depends only on the
// input, so cleaning the same stored list again gives the same connectors.
std::vector<config::CustomConnectorConfig> sanitize_custom_connectors(std::vector<config::CustomConnectorConfig> list) {
    std::vector<config::CustomConnectorConfig> kept;
    std::set<std::string, std::less<>> seen;
    for (auto& entry : list) {
        // The cap counts kept entries, so rejected ones do not use up places.
        if (kept.size() >= MAX_CUSTOM_CONNECTORS) break;
        if (is_builtin_connector_slug(entry.slug)) continue;
        auto url = config::validate_local_mcp_url(entry.url);
        if (!url) continue;
        // Comes after the URL check so that a rejected entry does not claim its slug: with a bad
        // "a" followed by a good "a", the second is kept.
        if (!seen.insert(entry.slug).second) continue;
        // From here on the entry carries the URL as returned by the validator, not as it was
        // configured.
        entry.url = std::move(*url);
        kept.push_back(std::move(entry));
    }
    return kept;
}

// Optional fields are left out when unset rather than written as null, and ordered_json keeps the
// keys in the order they are assigned.
ordered_json ConnectorInfo::to_json() const {
    ordered_json out = ordered_json::object();
    out["slug"] = slug;
    out["name"] = name;
    out["status"] = status_text(status);
    out["install"] = connectors::install_state_name(install);
    out["state"] = state_text(state);
    if (detail) out["detail"] = *detail;
    out["custom"] = custom;
    if (installed) out["installed"] = *installed;
    if (url) out["url"] = *url;
    out["updated_at_ms"] = updated_at_ms;
    return out;
}

ordered_json StateSnapshot::to_json() const {
    ordered_json out = ordered_json::object();
    out["paired"] = paired;
    if (device_name) out["device_name"] = *device_name;
    if (device_id) out["device_id"] = *device_id;
    out["connection_status"] = connection_status.to_json();
    ordered_json rows = ordered_json::array();
    for (const auto& row : connectors) rows.push_back(row.to_json());
    out["connectors"] = std::move(rows);
    out["api_url"] = api_url;
    return out;
}

std::string StateSnapshot::to_json_text() const {
    // Writes compact output. The replace handler turns invalid UTF-8 into U+FFFD, where the
    // default one would throw, for example on a detail text with broken bytes.
    return to_json().dump(-1, ' ', false, json::error_handler_t::replace);
}

std::uint64_t system_now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string rfc3339_utc(std::uint64_t ms) {
    // 10000-01-01T00:00:00Z: four-digit years end here.
    constexpr std::uint64_t kYear10000 = 253'402'300'800'000;
    // Later times are shown as the epoch, which keeps the year at four digits.
    if (ms >= kYear10000) ms = 0;
    const std::uint64_t seconds = ms / 1000;
    const unsigned millis = static_cast<unsigned>(ms % 1000);
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(static_cast<std::int64_t>(seconds / 86400), year, month, day);
    const std::uint64_t of_day = seconds % 86400;
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, of_day / 3600,
                                   of_day / 60 % 60, of_day % 60);
    // Whole seconds carry no fraction, and trailing zeros are trimmed: 1500 ms ends in "01.5Z" and
    // 1250 ms in "01.25Z". Because millis is not 0 here, the trimming always stops at a nonzero
    // digit.
    if (millis != 0) {
        std::string fraction = fmt::format("{:03}", millis);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + "Z";
}

AppState::AppState(std::string api_url, AppStateConfig config) : config_(std::move(config)) {
    // Must precede the loop, since fresh_runtime calls this clock.
    if (!config_.now) config_.now = system_now_ms;
    inner_.api_url = std::move(api_url);
    for (const auto& entry : BUILTIN_CONNECTORS) {
        if (entry.listed) inner_.runtimes.emplace(std::string(entry.slug), fresh_runtime());
    }
}

// Default facts stamped with the current time, so the age of a new runtime counts from its
// creation.
ConnectorRuntime AppState::fresh_runtime() const {
    ConnectorRuntime runtime;
    runtime.updated_at_ms = config_.now();
    return runtime;
}

// Call with mutex_ held, and use the pointer only under that same lock, because
// set_custom_connectors replaces the whole map. Null for an unknown slug; no runtime is created
// here.
ConnectorRuntime* AppState::find_runtime(std::string_view slug) {
    auto found = inner_.runtimes.find(slug);
    return found == inner_.runtimes.end() ? nullptr : &found->second;
}

std::string AppState::api_url() const {
    std::lock_guard lock(mutex_);
    return inner_.api_url;
}

std::optional<config::Credentials> AppState::credentials() const {
    std::lock_guard lock(mutex_);
    return inner_.credentials;
}

// Passing none makes the next snapshot report the device as unpaired.
void AppState::set_credentials(std::optional<config::Credentials> credentials) {
    std::lock_guard lock(mutex_);
    inner_.credentials = std::move(credentials);
}

std::vector<config::CustomConnectorConfig> AppState::custom_connectors() const {
    std::lock_guard lock(mutex_);
    return inner_.custom_connectors;
}

void AppState::set_connection_status(ConnectionStatus status) {
    std::lock_guard lock(mutex_);
    inner_.connection_status = std::move(status);
}

// True only when the status or the cut detail differs from what was recorded. An unknown slug is
// ignored and gives false. The comparison uses the cut text, so repeating the same overlong detail
// does not count as a change.
bool AppState::set_connector_status(std::string_view slug, ConnectorStatus status, std::optional<std::string> detail) {
    if (detail) detail = cut_detail(std::move(*detail));  // outside the lock: it may be long
    std::lock_guard lock(mutex_);
    ConnectorRuntime* runtime = find_runtime(slug);
    if (runtime == nullptr) return false;
    const bool changed = runtime->status != status || runtime->detail != detail;
    runtime->status = status;
    runtime->detail = std::move(detail);
    // Refreshed even when nothing changed: a repeated "connected" report is what keeps the status
    // from expiring.
    runtime->updated_at_ms = config_.now();
    return changed;
}

// Turns a connected status into an error once it has gone too long without a report. A second call
// returns false, as the status is no longer connected.
bool AppState::expire_stale_connector_status(std::string_view slug) {
    std::lock_guard lock(mutex_);
    ConnectorRuntime* runtime = find_runtime(slug);
    if (runtime == nullptr || runtime->status != ConnectorStatus::connected) return false;
    const std::uint64_t now = config_.now();
    // If the clock went backwards the age is 0, not a wrapped value that would expire the status
    // at once.
    const std::uint64_t age = now > runtime->updated_at_ms ? now - runtime->updated_at_ms : 0;
    // An age equal to the limit already counts as stale.
    if (age < static_cast<std::uint64_t>(config_.stale_status_limit.count())) return false;
    runtime->status = ConnectorStatus::error;
    runtime->detail = "Status unavailable: the application has not responded recently.";
    runtime->updated_at_ms = now;
    return true;
}

// None means detection has no answer, which is distinct from false. The time stamp stays as it is,
// so a detection result does not prolong a connected status.
bool AppState::set_connector_installed(std::string_view slug, std::optional<bool> detected) {
    std::lock_guard lock(mutex_);
    ConnectorRuntime* runtime = find_runtime(slug);
    if (runtime == nullptr || runtime->application_detected == detected) return false;
    runtime->application_detected = detected;
    return true;
}

bool AppState::set_connector_installation(std::string_view slug, InstallState installation) {
    std::lock_guard lock(mutex_);
    ConnectorRuntime* runtime = find_runtime(slug);
    if (runtime == nullptr || runtime->installation == installation) return false;
    runtime->installation = installation;
    return true;
}

bool AppState::set_connector_install_failure(std::string_view slug, std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    ConnectorRuntime* runtime = find_runtime(slug);
    if (runtime == nullptr || runtime->install_failure == failure) return false;
    runtime->install_failure = std::move(failure);
    return true;
}

void AppState::reset_connector_statuses() {
    std::lock_guard lock(mutex_);
    // Slugs stay, but detection, installation and install failure are cleared along with the
    // status. Busy counts are kept, since calls may still be running.
    for (auto& [slug, runtime] : inner_.runtimes) runtime = fresh_runtime();
}

// Counts overlapping calls, so each true needs a matching false: after true, true, false the count
// is 1 and the slug is still busy.
void AppState::mark_busy(std::string_view slug, bool busy) {
    std::lock_guard lock(mutex_);
    auto found = inner_.busy.find(slug);
    if (busy) {
        // The 0 inserted here is raised on the next line under the same lock, so a stored count is
        // at least 1 and the decrement below cannot wrap.
        if (found == inner_.busy.end()) found = inner_.busy.emplace(std::string(slug), 0).first;
        if (found->second < UINT32_MAX) ++found->second;
        return;
    }
    // The counter goes when it is back at 0, so slugs sent by the service
    // cannot make the map grow without bound.
    if (found == inner_.busy.end()) return;
    if (--found->second == 0) inner_.busy.erase(found);
}

std::size_t AppState::busy_slug_count() const {
    std::lock_guard lock(mutex_);
    return inner_.busy.size();
}

void AppState::set_custom_connectors(std::vector<config::CustomConnectorConfig> list) {
    // Cleans a copy before taking the lock; the list itself is stored untouched below, so
    // custom_connectors() returns what was passed in.
    auto cleaned = sanitize_custom_connectors(list);
    std::lock_guard lock(mutex_);
    inner_.custom_connectors = std::move(list);
    // Building a new map drops the runtimes of removed connectors, while those that remain keep
    // their status and time stamp.
    std::map<std::string, ConnectorRuntime, std::less<>> runtimes;
    auto keep = [&](std::string_view slug) {
        auto existing = inner_.runtimes.find(slug);
        runtimes.emplace(std::string(slug), existing != inner_.runtimes.end() ? existing->second : fresh_runtime());
    };
    for (const auto& entry : BUILTIN_CONNECTORS) {
        if (entry.listed) keep(entry.slug);
    }
    for (const auto& entry : cleaned) keep(entry.slug);
    inner_.runtimes = std::move(runtimes);
}

// Call with mutex_ held, as inner is read by reference. Builds one row from the recorded facts.
ConnectorInfo AppState::connector_info(const Inner& inner, std::string_view slug, std::string_view name, bool custom,
                                       std::optional<std::string> url) const {
    auto found = inner.runtimes.find(slug);
    // A slug without a runtime still gets a row, with default facts.
    const ConnectorRuntime runtime = found != inner.runtimes.end() ? found->second : fresh_runtime();
    Effective effective = effective_status(runtime, name);

    // The first match wins. A missing plug-in with a recorded error has an effective status of
    // disconnected, so it ends as needs_install, or as app_not_found if the application is known
    // to be absent. With detection unset the comparison with false fails, so an unknown result is
    // not taken for absence.
    ConnectorState state = ConnectorState::app_closed;
    if (auto busy = inner.busy.find(slug); busy != inner.busy.end() && busy->second > 0) {
        state = ConnectorState::busy;
    } else if (effective.status == ConnectorStatus::connected) {
        state = ConnectorState::ready;
    } else if (effective.status == ConnectorStatus::error) {
        state = ConnectorState::needs_attention;
    } else if (runtime.application_detected == false) {
        state = ConnectorState::app_not_found;
    } else if (runtime.installation == InstallState::missing) {
        state = ConnectorState::needs_install;
    }

    ConnectorInfo row;
    row.slug = std::string(slug);
    row.name = std::string(name);
    row.status = effective.status;
    row.install = runtime.installation;
    row.state = state;
    row.detail = std::move(effective.detail);
    row.custom = custom;
    row.installed = runtime.application_detected;
    row.url = std::move(url);
    row.updated_at_ms = runtime.updated_at_ms;
    return row;
}

// Everything is copied under one lock, so the pairing, rows and connection status belong to the
// same moment. Built-in rows come first in catalogue order, then custom ones by slug.
StateSnapshot AppState::snapshot() const {
    std::lock_guard lock(mutex_);
    StateSnapshot snapshot;
    snapshot.paired = inner_.credentials.has_value();
    if (inner_.credentials) {
        snapshot.device_name = inner_.credentials->device_name;
        snapshot.device_id = inner_.credentials->device_id;
    }
    for (const auto& entry : BUILTIN_CONNECTORS) {
        if (entry.listed) {
            snapshot.connectors.push_back(connector_info(inner_, entry.slug, entry.display_name, false, std::nullopt));
        }
    }
    // The stored list is the raw one, so it is cleaned again here to match the runtimes built from
    // it.
    auto cleaned = sanitize_custom_connectors(inner_.custom_connectors);
    std::stable_sort(cleaned.begin(), cleaned.end(),
                     [](const auto& a, const auto& b) { return a.slug < b.slug; });
    for (auto& entry : cleaned) {
        snapshot.connectors.push_back(connector_info(inner_, entry.slug, entry.name, true, std::move(entry.url)));
    }
    snapshot.connection_status = inner_.connection_status;
    snapshot.api_url = inner_.api_url;
    return snapshot;
}

// One JSON object per runtime. can_launch is called with mutex_ held, so it must not call back
// into methods that take this lock.
std::vector<json> AppState::connector_list(const std::function<bool(std::string_view)>& can_launch) const {
    std::lock_guard lock(mutex_);
    std::vector<json> list;
    list.reserve(inner_.runtimes.size());
    for (const auto& [slug, runtime] : inner_.runtimes) {
        std::optional<std::string> name;
        if (auto listed = listed_display_name(slug)) {
            name = std::string(*listed);
        } else {
            auto custom = std::find_if(inner_.custom_connectors.begin(), inner_.custom_connectors.end(),
                                       [&](const auto& entry) { return entry.slug == slug; });
            if (custom != inner_.custom_connectors.end()) name = custom->name;
        }
        // Without a known name the slug stands in for it in the install hint. This has to run
        // before the name is moved into the entry below.
        Effective effective = effective_status(runtime, name ? std::string_view(*name) : std::string_view(slug));

        json entry = json::object();
        entry["slug"] = slug;
        entry["canLaunch"] = can_launch(slug);
        entry["status"] = status_text(effective.status);
        entry["updatedAt"] = rfc3339_utc(runtime.updated_at_ms);
        if (runtime.application_detected) entry["installed"] = *runtime.application_detected;
        if (effective.detail) entry["detail"] = std::move(*effective.detail);
        if (name) entry["name"] = std::move(*name);
        list.push_back(std::move(entry));
    }
    // The runtimes map is already in byte order of slugs; the sort states the contract.
    std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
        // Compares the stored strings by reference, without copying them; get_ref would throw if a
        // slug were not a string.
        return a["slug"].get_ref<const std::string&>() < b["slug"].get_ref<const std::string&>();
    });
    return list;
}

// Sending wakes waiting subscribers even when the flag keeps its value, so they should read it
// rather than assume it flipped.
void AppState::set_relay_stop(bool stop) { relay_stop_tx_.send(stop); }

bool AppState::relay_stop() const { return relay_stop_tx_.current(); }

// A new receiver has the current value marked as seen. One that subscribes after a stop was set
// must read the flag first, because changed() would wait for the next send.
runtime::WatchReceiver<bool> AppState::subscribe_relay_stop() const { return relay_stop_tx_.subscribe(); }

}  // namespace drevon_connector_core::state
