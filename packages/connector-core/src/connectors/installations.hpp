#pragma once
// Which CAD/CAE applications are installed, and where their main executables are.
//
// A full discovery walks a few root folders (bounded in depth and steps) and
// probes the `PATH` directories. Its result is cached in memory per process and
// in a file shared with the Fusion add-in installer tool; every call checks the
// cached entries against the disk and refreshes in the background when an entry
// went stale or the cache has aged.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace drevon_connector_core::connectors::installations {

// Application id -> path of its executable, stored as formed (not canonicalised,
// links not resolved). Each id occurs at most once.
using InstalledApplications = std::map<std::string, std::filesystem::path>;

struct KnownApplication {
    std::string_view id;
    std::span<const std::string_view> executables;  // lower case, in match order
};

// The 24 applications discovery knows, in their fixed order.
extern const std::array<KnownApplication, 24> KNOWN_APPLICATIONS;

// Ids with a dedicated resolver; never taken from the walk or the `PATH` probe.
bool resolved(std::string_view id);

// Records `path` under every non-resolved id whose executable names hold the
// path's lower-cased file name, unless the map already has that id.
void record_executable(const std::filesystem::path& path, InstalledApplications& found);

// The bounded walk: roots visited round robin (sorted, duplicates dropped),
// breadth-first within a root, at most `step_budget` steps. Blocking; never fails.
void scan(const std::vector<std::filesystem::path>& roots, std::uint8_t depth, std::size_t step_budget,
          InstalledApplications& found);

// Tries each row's executable names in every directory, in order; the first
// recorded path of an id wins. Blocking; never fails.
void probe_path(const std::vector<std::filesystem::path>& directories, InstalledApplications& found);

// Further (id, path) pairs the platform knows of; none on this platform.
std::vector<std::pair<std::string, std::filesystem::path>> platform_applications();

// The walk's roots for the given application root: it, then `HOME`/Applications
// and `HOME`/Library/Application Support/Autodesk/webdeploy/production when `HOME` is set.
std::vector<std::filesystem::path> scan_roots(const std::filesystem::path& applications_root);
// `PATH` split at every ':' (empty pieces kept); empty when `PATH` is unset.
std::vector<std::filesystem::path> path_directories();

// The cached discovery.
struct Cache {
    InstalledApplications paths;
    std::uint64_t checked_at = 0;  // whole seconds since the Unix epoch, when that discovery finished
    friend bool operator==(const Cache&, const Cache&) = default;
};

// `HOME`/Library/Caches/Zelvo/installation-cache-v2.json; none when `HOME` is unset.
std::optional<std::filesystem::path> cache_path();
// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now();

// The cache file's text: {"paths":{...},"checked_at":N}, compact. None when a
// path is not valid UTF-8 (the file is then not written at all).
std::optional<std::string> encode_cache(const Cache& cache);
// Reads a cache file's text; none when it breaks any rule of the format.
std::optional<Cache> decode_cache(std::string_view text);

// Removes every entry that is resolved, unknown, not a regular file (links
// followed) or whose file name is not one of its row's names. Blocking.
void validate(InstalledApplications& paths);

struct DiscoveryConfig {
    // The first walk root.
    std::filesystem::path applications_root = "/Applications";
    std::uint8_t depth = 6;
    std::size_t step_budget = 30'000;
    // A cache this old (or older) is refreshed in the background.
    std::uint64_t refresh_after_seconds = 300;
    // Seconds since the Unix epoch; `now` unless a test sets it.
    std::function<std::uint64_t()> clock = {};
    // The full, uncached discovery; the walk and `PATH` probe unless a test sets it.
    std::function<runtime::Task<InstalledApplications>()> uncached = {};
};

// The discovery with its cache. `discover()` below uses the one process-wide
// instance; tests make their own. Copies share the same cache and refresh flag.
class Discovery {
public:
    explicit Discovery(DiscoveryConfig config = {});

    // The installed applications; never fails. Without a cache (memory, then
    // file) it discovers in the foreground; otherwise it answers from the cache
    // at once and starts at most one background refresh when an entry went stale
    // or the cache has aged.
    runtime::Task<InstalledApplications> discover() const;
    // The cached discovery of the generic applications (no NX, no platform list).
    runtime::Task<InstalledApplications> discover_other_apps() const;
    // A full discovery, written to the cache file; never fails.
    runtime::Task<Cache> refresh_cache() const;
    // The walk plus the `PATH` probe on the blocking pool; an empty map when that job fails.
    runtime::Task<InstalledApplications> discover_uncached() const;

    // Whether a background refresh is running.
    bool refreshing() const;
    // The in-memory record, if any (a copy).
    runtime::Task<std::optional<Cache>> cached() const;

    struct State;

private:
    // The coroutines hold a copy of the object, so a task outlives the object it came from.
    static runtime::Task<InstalledApplications> run_discover(Discovery self);
    static runtime::Task<InstalledApplications> run_discover_other_apps(Discovery self);
    static runtime::Task<Cache> run_refresh_cache(Discovery self);
    static runtime::Task<InstalledApplications> run_discover_uncached(Discovery self);
    static runtime::Task<void> background_refresh(Discovery self);
    std::uint64_t current_time() const;

    std::shared_ptr<const DiscoveryConfig> config_;
    std::shared_ptr<State> state_;
};

// The process-wide discovery: every caller shares one cache and one refresh flag.
const Discovery& shared_discovery();
// `shared_discovery().discover()`.
runtime::Task<InstalledApplications> discover();

// How components that need the installed applications get them, so tests can
// hand in a map of their own.
using DiscoverFn = std::function<runtime::Task<InstalledApplications>()>;
// Calls `discover()`.
DiscoverFn default_discover();

}  // namespace drevon_connector_core::connectors::installations
