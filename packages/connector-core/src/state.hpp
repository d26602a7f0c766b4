#pragma once
// The engine's one record of runtime state: credentials, relay connection
// status, custom connectors and one live status record per connector. The
// window sees it as a StateSnapshot; the service sees connector_list().
// One plain mutex guards everything; it is never held across a wait.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "connectors/connector.hpp"
#include "runtime/watch.hpp"

namespace drevon_connector_core::state {

using connectors::InstallState;

// Last known reachability of a connector's application.
enum class ConnectorStatus : std::uint8_t { connected = 0, disconnected = 1, error = 2 };
std::string_view status_text(ConnectorStatus status);  // "connected", "disconnected", "error"

// What the window shows for a connector; derived, never stored.
enum class ConnectorState : std::uint8_t {
    app_not_found = 0,
    needs_install = 1,
    app_closed = 2,
    ready = 3,
    busy = 4,
    needs_attention = 5,
};
std::string_view state_text(ConnectorState state);  // the enumerator's name

// The relay session's state.
struct ConnectionStatus {
    enum class Tag : std::uint8_t { Disconnected, Connecting, Connected, Error };
    Tag tag = Tag::Disconnected;
    std::string message;  // Error only

    static ConnectionStatus disconnected() { return {Tag::Disconnected, {}}; }
    static ConnectionStatus connecting() { return {Tag::Connecting, {}}; }
    static ConnectionStatus connected() { return {Tag::Connected, {}}; }
    static ConnectionStatus error(std::string message) { return {Tag::Error, std::move(message)}; }
    // {"tag": "Disconnected"} ... {"tag": "Error", "message": "..."}
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// The live record of one connector.
struct ConnectorRuntime {
    std::optional<std::string> install_failure;
    std::optional<std::string> detail;      // at most 500 characters plus "…"
    std::uint64_t updated_at_ms = 0;         // when status or detail was last written
    std::optional<bool> application_detected;
    InstallState installation = InstallState::not_needed;
    ConnectorStatus status = ConnectorStatus::disconnected;
    friend bool operator==(const ConnectorRuntime&, const ConnectorRuntime&) = default;
};

struct CatalogueEntry {
    std::string_view slug;
    std::string_view display_name;
    bool listed;  // served on this platform; unlisted rows only reserve their slug
};

inline constexpr std::array<CatalogueEntry, 24> BUILTIN_CONNECTORS{{
    {"unreal", "Unreal Engine", true},
    {"blender", "Blender", true},
    {"sketchup", "SketchUp", true},
    {"rhino", "Rhino", true},
    {"kicad", "KiCad", true},
    {"altium", "Altium Designer", false},
    {"solidworks", "SolidWorks", false},
    {"inventor", "Autodesk Inventor", false},
    {"creo", "PTC Creo", false},
    {"catia", "CATIA V5", false},
    {"solidedge", "Solid Edge", false},
    {"nx", "Siemens NX", false},
    {"revit", "Autodesk Revit", false},
    {"ansys-mechanical", "Ansys Mechanical", false},
    {"ansys-fluent", "Ansys Fluent", false},
    {"ansys-workbench", "Ansys Workbench", false},
    {"abaqus", "Abaqus/CAE", false},
    {"comsol", "COMSOL Multiphysics", false},
    {"star-ccm", "Simcenter STAR-CCM+", false},
    {"hypermesh", "Altair HyperMesh", false},
    {"spaceclaim", "Ansys SpaceClaim", false},
    {"discovery", "Ansys Discovery", false},
    {"lsdyna", "Ansys LS-DYNA", false},
    {"solidworks-simulation", "SOLIDWORKS Simulation", false},
}};

// At most this many custom connectors survive cleaning.
inline constexpr std::size_t MAX_CUSTOM_CONNECTORS = 39;
// A status detail keeps this many characters, then "…".
inline constexpr std::size_t MAX_DETAIL_CHARS = 500;

// True for the 24 catalogue slugs and "files", "fusion", "applications" (exact, case-sensitive).
bool is_builtin_connector_slug(std::string_view slug);

// Keeps entries with a free slug, a local URL (replaced by its normalised
// form), a slug not seen before in the list, and at most 39 of them.
std::vector<config::CustomConnectorConfig> sanitize_custom_connectors(std::vector<config::CustomConnectorConfig> list);

// One row of the snapshot.
struct ConnectorInfo {
    std::string slug;
    std::string name;
    ConnectorStatus status = ConnectorStatus::disconnected;
    InstallState install = InstallState::not_needed;
    ConnectorState state = ConnectorState::app_closed;
    std::optional<std::string> detail;
    bool custom = false;
    std::optional<bool> installed;
    std::optional<std::string> url;
    std::uint64_t updated_at_ms = 0;

    // Keys in declared order; "detail", "installed" and "url" only when present.
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const ConnectorInfo&, const ConnectorInfo&) = default;
};

// What the window sees.
struct StateSnapshot {
    bool paired = false;
    std::optional<std::string> device_name;
    std::optional<std::string> device_id;
    ConnectionStatus connection_status;
    std::vector<ConnectorInfo> connectors;
    std::string api_url;

    nlohmann::ordered_json to_json() const;
    // The compact JSON text the window receives.
    std::string to_json_text() const;
    friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// Milliseconds since the Unix epoch by the system clock (0 before 1970).
std::uint64_t system_now_ms();

// RFC 3339 UTC text of a time in milliseconds ("2024-05-01T10:00:00.5Z"):
// fraction only when non-zero, trailing zeros dropped; the year 10000 or
// later is written as the Unix epoch.
std::string rfc3339_utc(std::uint64_t ms);

struct AppStateConfig {
    // A connected status older than this is no longer trusted.
    std::chrono::milliseconds stale_status_limit{120'000};
    // The clock for "now"; tests inject their own.
    std::function<std::uint64_t()> now = system_now_ms;
};

class AppState {
public:
    explicit AppState(std::string api_url, AppStateConfig config = {});
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    std::string api_url() const;
    std::optional<config::Credentials> credentials() const;
    void set_credentials(std::optional<config::Credentials> credentials);
    std::vector<config::CustomConnectorConfig> custom_connectors() const;  // as stored, not cleaned
    void set_connection_status(ConnectionStatus status);

    // Operations on one slug ignore a slug without a runtime (false, nothing stored).
    // The detail is cut to 500 characters plus "…"; the time is restamped even when nothing changed.
    bool set_connector_status(std::string_view slug, ConnectorStatus status, std::optional<std::string> detail);
    // A connected status stamped at least the stale limit ago becomes error.
    bool expire_stale_connector_status(std::string_view slug);
    bool set_connector_installed(std::string_view slug, std::optional<bool> detected);
    bool set_connector_installation(std::string_view slug, InstallState installation);
    bool set_connector_install_failure(std::string_view slug, std::optional<std::string> failure);
    // Every runtime back to fresh values, stamped now.
    void reset_connector_statuses();
    // Tool calls in progress per slug (any slug); never below 0.
    void mark_busy(std::string_view slug, bool busy);
    // Number of slugs with calls in progress (a slug's counter goes when it returns to 0).
    std::size_t busy_slug_count() const;

    // Stores the list as given and rebuilds the runtimes: listed built-ins plus
    // the cleaned list; existing runtimes are kept.
    void set_custom_connectors(std::vector<config::CustomConnectorConfig> list);

    StateSnapshot snapshot() const;
    // The heartbeat's connector list: one object per runtime, sorted by slug,
    // keys in ascending order. `can_launch` tells whether the application of a
    // slug can be opened here (it must be pure and quick: it runs under the lock).
    std::vector<nlohmann::json> connector_list(const std::function<bool(std::string_view)>& can_launch) const;

    // The relay-stop flag: set by the host's relay start and stop, watched by the relay task.
    void set_relay_stop(bool stop);
    bool relay_stop() const;
    runtime::WatchReceiver<bool> subscribe_relay_stop() const;

private:
    struct Inner {
        std::vector<config::CustomConnectorConfig> custom_connectors;
        std::string api_url;
        std::optional<config::Credentials> credentials;
        ConnectionStatus connection_status;
        std::map<std::string, ConnectorRuntime, std::less<>> runtimes;
        std::map<std::string, std::uint32_t, std::less<>> busy;  // only slugs with a count above 0
    };

    ConnectorRuntime fresh_runtime() const;
    ConnectorRuntime* find_runtime(std::string_view slug);
    ConnectorInfo connector_info(const Inner& inner, std::string_view slug, std::string_view name, bool custom,
                                 std::optional<std::string> url) const;

    AppStateConfig config_;
    runtime::WatchSender<bool> relay_stop_tx_{false};
    mutable std::mutex mutex_;
    Inner inner_;
};

}  // namespace drevon_connector_core::state
