/*
 * Finds the executables of known engineering applications and keeps the answer fresh without
 * making callers wait for a walk. A call goes through the in-memory record, then the cache file,
 * then a full discovery (folder walk, then `PATH` probe); what a cache supplies is checked against
 * the disk before it is returned. Copies of a `Discovery` share one `State`: its mutex guards the
 * record, while an atomic flag admits one background refresh at a time. NX is looked up alongside
 * and merged in last, together with the platform's own list. Disk work of the cached path mostly
 * runs as jobs on the blocking pool, and those jobs turn exceptions into empty results.
 */
#include "connectors/installations.hpp"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <system_error>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <nlohmann/json.hpp>

#include "connectors/nx_installation.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/atomic_write.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::connectors::installations {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "drevon_connector_core::connectors::installations";

// Names are compared whole with a lower-cased file name, so an entry with a capital letter would
// never match. "Blender" becomes "blender" and matches; "blender-4" does not. The rows of
// `KNOWN_APPLICATIONS` hold spans into these arrays, so they must have static storage.
constexpr std::string_view FUSION[] = {"fusion360.exe", "autodesk fusion"};
constexpr std::string_view BLENDER[] = {"blender.exe", "blender"};
constexpr std::string_view SKETCHUP[] = {"sketchup.exe", "sketchup"};
constexpr std::string_view NX[] = {"ugraf.exe"};
constexpr std::string_view SOLIDWORKS[] = {"sldworks.exe"};
constexpr std::string_view INVENTOR[] = {"inventor.exe"};
constexpr std::string_view CREO[] = {"parametric.exe"};
constexpr std::string_view CATIA[] = {"cnext.exe"};
constexpr std::string_view SOLIDEDGE[] = {"edge.exe"};
constexpr std::string_view REVIT[] = {"revit.exe"};
constexpr std::string_view RHINO[] = {"rhino.exe", "rhinoceros"};
constexpr std::string_view KICAD[] = {"kicad.exe", "kicad"};
constexpr std::string_view ALTIUM[] = {"x2.exe"};
constexpr std::string_view UNREAL[] = {"unrealeditor.exe", "unrealeditor"};
constexpr std::string_view ANSYS_MECHANICAL[] = {"ansyswbu.exe"};
constexpr std::string_view ANSYS_FLUENT[] = {"fluent.exe"};
constexpr std::string_view ANSYS_WORKBENCH[] = {"runwb2.exe"};
constexpr std::string_view ABAQUS[] = {"abaqus.bat"};
constexpr std::string_view COMSOL[] = {"comsolbatch.exe"};
constexpr std::string_view STAR_CCM[] = {"starccm+.exe"};
constexpr std::string_view HYPERMESH[] = {"hmbatch.exe"};
constexpr std::string_view SPACECLAIM[] = {"spaceclaim.exe"};
constexpr std::string_view DISCOVERY[] = {"discovery.exe"};
constexpr std::string_view LSDYNA[] = {"lsdyna_dp.exe"};

// Seven of the 24 ids. The walk and the `PATH` probe skip them, and `validate` drops them from a
// cache, so a path for one of them has to be merged in after the cached part, as `run_discover`
// does for "nx".
constexpr std::string_view RESOLVED_IDS[] = {"nx",           "lsdyna",          "discovery",       "spaceclaim",
                                             "ansys-fluent", "ansys-workbench", "ansys-mechanical"};

// ---- names -------------------------------------------------------------------

enum class ComponentKind { root, current, parent, normal };
// Ordered by `kind` first and `text` second, because the defaulted comparison follows the member
// order. `text` is a view into the path it was cut from.
struct Component {
    ComponentKind kind;
    std::string_view text;
    auto operator<=>(const Component&) const = default;
};

// The path's components with repeated and trailing separators and inner "."
// dropped, so "/a//b/" and "/a/b" compare equal.
std::vector<Component> components(const std::string& native) {
    // The parts point into `native`, so that string must outlive them.
    std::vector<Component> parts;
    std::string_view rest = native;
    bool absolute = !rest.empty() && rest.front() == '/';
    if (absolute) parts.push_back({ComponentKind::root, "/"});
    bool first = true;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Only a "." that opens a relative path is kept: "./a" gives two parts and "a" one, so
        // these two differ, while "a/./b" and "a/b" compare equal.
        bool leading = first && !absolute;
        first = false;
        if (piece.empty()) continue;
        if (piece == ".") {
            if (leading) parts.push_back({ComponentKind::current, piece});
            continue;
        }
        parts.push_back({piece == ".." ? ComponentKind::parent : ComponentKind::normal, piece});
    }
    return parts;
}

// The last component when it is a name; empty for "/", ".." and the empty path.
std::string file_name_bytes(const fs::path& path) {
    const std::string& native = path.native();
    auto parts = components(native);
    if (parts.empty() || parts.back().kind != ComponentKind::normal) return {};
    return std::string(parts.back().text);
}

// Created once and kept for the life of the process, so lower-casing does not depend on the locale
// the program runs in. It is null when the system cannot supply "C.UTF-8"; `lowercase` then
// changes ASCII letters only.
locale_t utf8_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Full Unicode lower-casing as far as the executable names can tell: the one
// character whose lower case is two characters (U+0130) is expanded, every other
// character takes its simple mapping.
std::string lowercase(std::string_view bytes) {
    // File names are plain bytes on this platform, so they are decoded before any character is
    // mapped.
    std::string text = util::decode_utf8_lossy(bytes);
    std::string lowered;
    lowered.reserve(text.size());
    locale_t locale = utf8_locale();
    std::size_t pos = 0;
    while (auto ch = util::next_char(text, pos)) {
        // With the extra combining dot, "FUSİON360.EXE" does not turn into "fusion360.exe" and so
        // does not match that row.
        if (*ch == U'\u0130') {
            lowered += 'i';
            util::append_utf8(lowered, U'\u0307');
        } else if (locale != nullptr) {
            util::append_utf8(lowered, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*ch), locale)));
        } else {
            util::append_utf8(lowered, *ch < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(*ch))) : *ch);
        }
    }
    return lowered;
}

std::string lowercase_file_name(const fs::path& path) { return lowercase(file_name_bytes(path)); }

// The pointer refers to the constant table and stays valid; null means the id is unknown.
const KnownApplication* find_row(std::string_view id) {
    for (const auto& row : KNOWN_APPLICATIONS)
        if (row.id == id) return &row;
    return nullptr;
}

// Any error, such as a missing file or a dangling link, counts as "not a regular file". A link to
// a regular file counts as one.
bool is_regular_file_following_links(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// ---- the walk ----------------------------------------------------------------

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// `depth` is the number of levels that may still be listed, this directory included: at 1 its
// files are recorded but its subdirectories are not queued.
struct OpenDirectory {
    DirHandle handle;
    fs::path path;
    std::uint8_t depth;
    bool failed = false;  // a read error ends the listing after that step
};

// The walk state of one root. `pending` is first in, first out, which makes the walk
// breadth-first, and `current` is the one listing in progress, so a root holds at most one
// directory handle open.
struct RootScan {
    std::deque<std::pair<fs::path, std::uint8_t>> pending;
    std::optional<OpenDirectory> current;
};

// Reads one entry of the open directory; false at the end of its listing.
bool read_entry(OpenDirectory& dir, std::deque<std::pair<fs::path, std::uint8_t>>& pending,
                InstalledApplications& found) {
    if (dir.failed) return false;
    for (;;) {
        // `readdir` returns null both at the end and on an error, and only sets errno for the
        // error, so errno has to be cleared before each call.
        errno = 0;
        const dirent* entry = readdir(dir.handle.get());
        if (entry == nullptr) {
            if (errno == 0) return false;
            // The failed read still counts as a step; the next call sees the flag and reports the
            // end of the listing.
            dir.failed = true;
            return true;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems do not report the type in the entry. The link itself is examined here,
        // as `d_type` would describe it, and DT_LNK stands for anything that is neither a
        // directory nor a regular file. Links met in a listing are therefore passed over, which
        // keeps the walk out of link cycles.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (fstatat(dirfd(dir.handle.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            // With a starting depth of 6, the root is listed at 6 and its subdirectories at 5,
            // down to 1. A file is thus found at most six components below the root.
            if (dir.depth >= 2) pending.emplace_back(dir.path / fs::path(std::string(name)), dir.depth - 1);
        } else if (type == DT_REG) {
            record_executable(dir.path / fs::path(std::string(name)), found);
        }
        return true;
    }
}

// ---- the cache file ----------------------------------------------------------

std::optional<Cache> load_cache_file() {
    // No `HOME`, an unreadable file and a malformed text all give none; the caller answers each of
    // them with a full discovery.
    auto path = cache_path();
    if (!path) return std::nullopt;
    auto text = util::read_whole_file(*path);
    if (!text) return std::nullopt;
    return decode_cache(*text);
}

// Replaced whole through a new file renamed over it: another program shares the
// file, so a link put in its place is replaced, never followed, and no reader
// sees half a file. A failed write only loses the cache.
void write_cache_file(const std::string& bytes) {
    auto path = cache_path();
    if (!path) return;
    (void)util::write_atomic(*path, bytes);
}

}  // namespace

// The array size is written both here and in the header, and must be changed in both when a row is
// added. A size larger than the number of rows would leave rows with an empty id and no names.
const std::array<KnownApplication, 24> KNOWN_APPLICATIONS = {{
    {"fusion", FUSION},
    {"blender", BLENDER},
    {"sketchup", SKETCHUP},
    {"nx", NX},
    {"solidworks", SOLIDWORKS},
    {"inventor", INVENTOR},
    {"creo", CREO},
    {"catia", CATIA},
    {"solidedge", SOLIDEDGE},
    {"revit", REVIT},
    {"rhino", RHINO},
    {"kicad", KICAD},
    {"altium", ALTIUM},
    {"unreal", UNREAL},
    {"ansys-mechanical", ANSYS_MECHANICAL},
    {"ansys-fluent", ANSYS_FLUENT},
    {"ansys-workbench", ANSYS_WORKBENCH},
    {"abaqus", ABAQUS},
    {"comsol", COMSOL},
    {"star-ccm", STAR_CCM},
    {"hypermesh", HYPERMESH},
    {"spaceclaim", SPACECLAIM},
    {"discovery", DISCOVERY},
    {"lsdyna", LSDYNA},
}};

bool resolved(std::string_view id) {
    return std::find(std::begin(RESOLVED_IDS), std::end(RESOLVED_IDS), id) != std::end(RESOLVED_IDS);
}

// The first path recorded for an id stays, so the order of the walk decides: within one root, a
// shallower match beats a deeper one. Whether the path exists is not checked here; the callers
// have established that.
void record_executable(const fs::path& path, InstalledApplications& found) {
    std::string name = lowercase_file_name(path);
    for (const auto& row : KNOWN_APPLICATIONS) {
        if (resolved(row.id)) continue;
        if (std::find(row.executables.begin(), row.executables.end(), name) != row.executables.end())
            found.try_emplace(std::string(row.id), path);
    }
}

void scan(const std::vector<fs::path>& roots, std::uint8_t depth, std::size_t step_budget,
          InstalledApplications& found) {
    // Sorting goes by components, not raw bytes: "/a/b" comes before "/a-b" because "a" is less
    // than "a-b", although '-' is less than '/'. Sorting is also what brings equal roots together,
    // as `std::unique` only drops neighbours. Of several spellings of one root, the first given is
    // kept.
    std::vector<fs::path> sorted = roots;
    std::stable_sort(sorted.begin(), sorted.end(), [](const fs::path& a, const fs::path& b) {
        return components(a.native()) < components(b.native());
    });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const fs::path& a, const fs::path& b) {
                                 return components(a.native()) == components(b.native());
                             }),
                 sorted.end());

    // Round robin: each root gets one step per turn, so a large root cannot
    // starve the small ones of the budget.
    std::deque<RootScan> queue;
    for (auto& root : sorted) {
        RootScan scan;
        scan.pending.emplace_back(std::move(root), depth);
        queue.push_back(std::move(scan));
    }
    // Opening a directory costs one step and each entry read costs one; the end of a listing and
    // "." and ".." are free. A root holding just two files uses three steps: open, file, file.
    // When the budget runs out, what was found so far stands.
    std::size_t steps_left = step_budget;
    while (steps_left > 0 && !queue.empty()) {
        RootScan root = std::move(queue.front());
        queue.pop_front();
        // An open listing is read to its end before the next pending directory is opened. At the
        // end, control falls through, so the same turn goes on to the next directory.
        if (root.current) {
            if (read_entry(*root.current, root.pending, found)) {
                queue.push_back(std::move(root));
                --steps_left;
                continue;
            }
            root.current.reset();
        }
        if (root.pending.empty()) continue;  // finished: dropped without charging a step
        auto [path, remaining] = std::move(root.pending.front());
        root.pending.pop_front();
        // Zero comes only from a `depth` argument of 0, since subdirectories are queued with at
        // least 1. Such a root is not looked at, but still uses a step.
        if (remaining != 0) {
            // Covers a root that is itself a file. A path that cannot be opened, such as a missing
            // root, is simply passed over, and the root's other pending directories still get
            // their turn.
            if (is_regular_file_following_links(path)) {
                record_executable(path, found);
            } else if (DIR* handle = opendir(path.c_str())) {
                root.current.emplace(OpenDirectory{DirHandle(handle), std::move(path), remaining});
            }
        }
        queue.push_back(std::move(root));
        --steps_left;
    }
}

// Existing entries are kept, so earlier directories win over later ones, and anything the walk
// found wins over both. Within one directory, the first of a row's names that exists is taken.
void probe_path(const std::vector<fs::path>& directories, InstalledApplications& found) {
    for (const auto& directory : directories) {
        for (const auto& row : KNOWN_APPLICATIONS) {
            if (resolved(row.id)) continue;
            for (std::string_view name : row.executables) {
                fs::path candidate = directory / fs::path(std::string(name));
                if (!is_regular_file_following_links(candidate)) continue;
                found.try_emplace(std::string(row.id), std::move(candidate));
                break;
            }
        }
    }
}

std::vector<std::pair<std::string, fs::path>> platform_applications() { return {}; }

// Each root starts with the full depth of its own, so listing the deep "production" folder as a
// root reaches further into it than the folders above would allow. The order here does not matter,
// because `scan` sorts.
std::vector<fs::path> scan_roots(const fs::path& applications_root) {
    std::vector<fs::path> roots{applications_root};
    if (const char* home = std::getenv("HOME")) {
        fs::path base(home);
        roots.push_back(base / "Applications");
        roots.push_back(base / "Library/Application Support/Autodesk/webdeploy/production");
    }
    return roots;
}

std::vector<fs::path> path_directories() {
    std::vector<fs::path> directories;
    const char* value = std::getenv("PATH");
    if (value == nullptr) return directories;
    std::string_view rest = value;
    for (;;) {
        std::size_t colon = rest.find(':');
        // "/usr/bin::/opt" gives three pieces, the middle one empty. Joined with a name, an empty
        // piece yields a relative path, looked up in the current directory.
        directories.emplace_back(std::string(rest.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return directories;
}

std::optional<fs::path> cache_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return fs::path(home) / "Library/Caches" / "Zelvo/installation-cache-v2.json";
}

std::uint64_t now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would become a huge number when cast to unsigned.
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::optional<std::string> encode_cache(const Cache& cache) {
    nlohmann::ordered_json paths = nlohmann::ordered_json::object();
    for (const auto& [id, path] : cache.paths) {
        // Checked up front because `dump` would replace invalid bytes and so store a path that
        // names a different file. One bad path gives up the whole text.
        if (!util::is_valid_utf8(id) || !util::is_valid_utf8(path.native())) return std::nullopt;
        paths[id] = path.native();
    }
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["paths"] = std::move(paths);
    record["checked_at"] = cache.checked_at;
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: a single path that is not a string rejects the whole record, as does a
// `checked_at` of -1 or 1.5. Additional keys are ignored. Ids and files are not checked here; that
// is left to `validate`.
std::optional<Cache> decode_cache(std::string_view text) {
    auto parsed = util::parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto paths = parsed->find("paths");
    auto checked_at = parsed->find("checked_at");
    if (paths == parsed->end() || checked_at == parsed->end()) return std::nullopt;
    if (!paths->is_object() || !checked_at->is_number_unsigned()) return std::nullopt;
    Cache cache;
    cache.checked_at = checked_at->get<std::uint64_t>();
    for (const auto& [id, path] : paths->items()) {
        if (!path.is_string()) return std::nullopt;
        cache.paths.emplace(id, fs::path(path.get<std::string>()));
    }
    return cache;
}

// Cached entries may come from a file that another program also writes, and applications get moved
// or removed, so each entry has to prove itself again. An entry "blender" pointing to an existing
// "notes.txt" goes, since the name is not in that row.
void validate(InstalledApplications& paths) {
    std::erase_if(paths, [](const auto& entry) {
        const auto& [id, path] = entry;
        if (resolved(id) || !is_regular_file_following_links(path)) return true;
        const KnownApplication* row = find_row(id);
        if (row == nullptr) return true;
        std::string name = lowercase_file_name(path);
        return std::find(row->executables.begin(), row->executables.end(), name) == row->executables.end();
    });
}

// ---- Discovery -------------------------------------------------------------------

struct Discovery::State {
    // Held by `run_discover_other_apps` for its whole run, including a first discovery, but by a
    // background refresh only while it merges its result.
    runtime::AsyncMutex mutex;
    std::optional<Cache> cache;  // guarded by `mutex`; once set, never empty again
    // Kept outside the mutex so that `refreshing` can answer without waiting for a discovery.
    std::atomic<bool> discovering{false};
};

Discovery::Discovery(DiscoveryConfig config)
    : config_(std::make_shared<const DiscoveryConfig>(std::move(config))), state_(std::make_shared<State>()) {}

std::uint64_t Discovery::current_time() const { return config_->clock ? config_->clock() : now(); }

bool Discovery::refreshing() const { return state_->discovering.load(std::memory_order_acquire); }

runtime::Task<std::optional<Cache>> Discovery::cached() const {
    // The state is passed as a parameter because parameters are copied into the coroutine's frame.
    // A capture would live in the lambda object, which is gone before the task resumes.
    return [](std::shared_ptr<State> state) -> runtime::Task<std::optional<Cache>> {
        auto guard = co_await state->mutex.lock();
        co_return state->cache;
    }(state_);
}

runtime::Task<InstalledApplications> Discovery::discover() const { return run_discover(*this); }
runtime::Task<InstalledApplications> Discovery::discover_other_apps() const { return run_discover_other_apps(*this); }
runtime::Task<Cache> Discovery::refresh_cache() const { return run_refresh_cache(*this); }
runtime::Task<InstalledApplications> Discovery::discover_uncached() const { return run_discover_uncached(*this); }

runtime::Task<InstalledApplications> Discovery::run_discover_uncached(Discovery self) {
    const DiscoveryConfig& config = *self.config_;
    if (config.uncached) co_return co_await config.uncached();
    // The environment is read before the job starts, and the job owns copies of all it needs, so
    // nothing in it refers back to this coroutine.
    auto roots = scan_roots(config.applications_root);
    auto directories = path_directories();
    // Jobs are named locals: g++ 12 mishandles init-captures inside a co_await expression.
    auto job = [roots = std::move(roots), directories = std::move(directories), depth = config.depth,
                budget = config.step_budget]() -> InstalledApplications {
        try {
            InstalledApplications found;
            // The walk goes first, so the `PATH` probe only fills in ids it missed. If either
            // throws, the partial map is discarded as well.
            scan(roots, depth, budget, found);
            probe_path(directories, found);
            return found;
        } catch (...) {
            return {};
        }
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

// Writes the file but leaves the in-memory record alone; storing the result there, under the lock,
// is up to the caller.
runtime::Task<Cache> Discovery::run_refresh_cache(Discovery self) {
    Cache fresh;
    fresh.paths = co_await run_discover_uncached(self);
    // Taken after the discovery, so its duration does not count towards the age of the record.
    fresh.checked_at = self.current_time();
    if (auto bytes = encode_cache(fresh)) {
        auto job = [bytes = std::move(*bytes)] {
            try {
                write_cache_file(bytes);
            } catch (...) {
                // A cache that cannot be written is rebuilt by the next process.
            }
        };
        co_await runtime::spawn_blocking(std::move(job));
    }
    co_return fresh;
}

// Answers from the record when there is one and decides whether it needs renewing. Callers pass
// through one at a time, as the lock is held across each wait.
runtime::Task<InstalledApplications> Discovery::run_discover_other_apps(Discovery self) {
    auto& state = self.state_;
    auto guard = co_await state->mutex.lock();
    // The file is read only while memory holds no record. Once either branch has set one, later
    // changes to the file go unnoticed by this process.
    if (!state->cache) {
        auto job = []() -> std::optional<Cache> {
            try {
                return load_cache_file();
            } catch (...) {
                return std::nullopt;
            }
        };
        state->cache = co_await runtime::spawn_blocking(std::move(job));
    }
    if (!state->cache) {
        // No usable cache anywhere: discover while the callers wait, holding the
        // lock so concurrent first calls share this one discovery.
        Cache fresh = co_await run_refresh_cache(self);
        state->cache = fresh;
        co_return std::move(fresh.paths);
    }
    auto validation = [paths = state->cache->paths]() mutable -> InstalledApplications {
        try {
            validate(paths);
            return paths;
        } catch (...) {
            return {};
        }
    };
    InstalledApplications validated = co_await runtime::spawn_blocking(std::move(validation));
    bool request_refresh = false;
    // Validation only removes entries, so comparing sizes is enough: five cached and four left
    // means that one went stale.
    if (validated.size() < state->cache->paths.size()) {
        request_refresh = true;
    } else {
        std::uint64_t now_seconds = self.current_time();
        std::uint64_t checked_at = state->cache->checked_at;
        // Counts a clock that was set back as age 0, where the unsigned subtraction would wrap to
        // a huge age. With the default limit of 300 and a check at 1000, a call at 1299 leaves the
        // record alone and one at 1300 asks for a refresh.
        std::uint64_t age = now_seconds > checked_at ? now_seconds - checked_at : 0;
        request_refresh = age >= self.config_->refresh_after_seconds;
    }
    // Stale entries leave the record at once, so the next call does not count them as missing
    // again. `checked_at` stays as it was, since no new discovery has taken place.
    state->cache->paths = validated;
    // The flag is touched only when a refresh is wanted, and the exchange lets just the caller
    // that finds it false start one. The new task can begin while this lock is held, since it
    // needs the lock only for its merge.
    if (request_refresh && !state->discovering.exchange(true)) {
        runtime::spawn_detached(co_await runtime::current_executor(), background_refresh(self));
    }
    co_return validated;
}

runtime::Task<void> Discovery::background_refresh(Discovery self) {
    // Clears the flag should the task end early (runtime shutdown), so discovery
    // is never left believing a refresh is still running.
    struct FlagGuard {
        std::atomic<bool>& flag;
        bool armed = true;
        ~FlagGuard() {
            if (armed) flag.store(false, std::memory_order_release);
        }
    };
    auto& state = self.state_;
    FlagGuard flag_guard{state->discovering};
    // Runs without the lock, so calls during the refresh are still answered from the old record.
    Cache fresh = co_await run_refresh_cache(self);
    auto guard = co_await state->mutex.lock();
    if (state->cache) {
        // Entries the new discovery missed (say, beyond the step budget) but that
        // still exist are kept in memory; the file holds the new discovery alone.
        validate(state->cache->paths);
        // For an id in both maps, the newly found path wins.
        for (const auto& [id, path] : state->cache->paths) fresh.paths.try_emplace(id, path);
    }
    state->cache = std::move(fresh);
    // Cleared while the lock is still held, so the next caller sees the new record and the cleared
    // flag together.
    state->discovering.store(false, std::memory_order_release);
    // Locals are destroyed in reverse order, so the lock is released before `flag_guard` ends. In
    // between, another call may start a refresh and set the flag; a guard still armed would wipe
    // that out.
    flag_guard.armed = false;
}

// Both lookups run side by side and are both awaited, so the slower one sets the waiting time.
runtime::Task<InstalledApplications> Discovery::run_discover(Discovery self) {
    auto executor = co_await asio::this_coro::executor;
    // No structured bindings here: g++ 12 coroutines mishandle them.
    auto both = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, run_discover_other_apps(self), asio::deferred),
                    asio::co_spawn(executor, nx_installation::discover(), asio::deferred))
                    .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    // The group's tuple holds the completion order at 0, then an exception and a value for each
    // task: 1 and 2 for the other applications, 3 and 4 for NX.
    if (std::get<1>(both)) std::rethrow_exception(std::get<1>(both));
    if (std::get<3>(both)) std::rethrow_exception(std::get<3>(both));
    InstalledApplications apps = std::move(std::get<2>(both));
    auto& nx = std::get<4>(both);
    // A failed NX lookup costs only the "nx" entry and a warning. A lookup that succeeds without
    // finding NX adds nothing and logs nothing.
    if (!nx) {
        log::warn(LOG_TARGET, "NX installation discovery: {}", nx.error());
    } else if (*nx) {
        apps.insert_or_assign("nx", std::move(**nx));
    }
    auto job = []() -> std::vector<std::pair<std::string, fs::path>> {
        try {
            return platform_applications();
        } catch (...) {
            return {};
        }
    };
    auto extra = co_await runtime::spawn_blocking(std::move(job));
    // Merged last and by assignment, so a platform entry replaces a path found earlier for the
    // same id.
    for (auto& [id, path] : extra) apps.insert_or_assign(std::move(id), std::move(path));
    co_return apps;
}

// The local static is set up once, on first use, even when several threads arrive together.
const Discovery& shared_discovery() {
    // Never destroyed: a background refresh may still hold it at exit.
    static const Discovery* instance = new Discovery();
    return *instance;
}

runtime::Task<InstalledApplications> discover() { return shared_discovery().discover(); }

DiscoverFn default_discover() {
    return [] { return discover(); };
}

}  // namespace drevon_connector_core::connectors::installations
