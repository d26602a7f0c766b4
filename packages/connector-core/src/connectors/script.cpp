/*
 * Drives SketchUp and Blender through one connector class, with each application's paths, tools,
 * files and port held in a constant `ScriptPlugin`. The installing half finds the plug-in folders
 * below a root, compares the embedded files with those on disk byte for byte, and replaces the
 * ones that differ. The calling half checks the tool name against the descriptor's list, then
 * sends the request over `link_` while holding `link_mutex_`, so requests from one connector go
 * out singly. Folder scans and file writes in `installation` and `install` run through
 * `spawn_blocking`, on copies of what they need rather than on the connector.
 */
#include "connectors/script.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "applications.hpp"
#include "connectors/plugin_reply.hpp"
#include "platform/folders.hpp"
#include "runtime/blocking.hpp"
#include "script_files.hpp"
#include "util/log.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// `required` is a JSON array of property names; left null, the schema gets no "required" key at
// all, as for the tools whose arguments are optional.
ToolDescriptor tool(std::string name, std::string description, json properties, json required = nullptr) {
    json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.is_null()) schema["required"] = std::move(required);
    return ToolDescriptor{std::move(name), std::move(description), std::move(schema)};
}

json max_size_property(std::string_view surface) {
    return {{"max_size",
             {{"type", "integer"},
              {"description", fmt::format("Longest side of the image in pixels (256 to 4096). Defaults to 1600; never "
                                          "larger than the {}.",
                                          surface)}}}};
}

// The descriptor stores this function rather than the list, so the list is built on the first call
// and doesn't depend on the order in which globals are initialized. The returned reference stays
// valid from then on. `call_tool` accepts exactly the names listed here, and the retry-safe names
// below must match them.
const std::vector<ToolDescriptor>& sketchup_tools() {
    static const std::vector<ToolDescriptor> tools = {
        tool("execute_ruby",
             "Run Ruby in SketchUp with the full SketchUp Ruby API. `model` is the active model "
             "(Sketchup.active_model). Returns what the code printed and the inspected value of its last expression. "
             "The code runs as one undo step, and if it raises, its changes are rolled back. SketchUp works in inches "
             "internally; write lengths with units, like 25.mm or 2.m.",
             {{"code", {{"type", "string"}, {"description", "The Ruby to run."}}}}, json::array({"code"})),
        tool("get_model_info",
             "Summarize the open SketchUp model: units, bounds, top-level groups and component instances with their "
             "bounds, materials, tags, scenes, and the selection. Lengths are in millimeters. Each entity has a "
             "persistent_id that model.find_entity_by_persistent_id accepts.",
             json::object()),
        tool("capture_viewport", "Capture SketchUp's current view as an image.", max_size_property("view")),
    };
    return tools;
}

const std::vector<ToolDescriptor>& blender_tools() {
    static const std::vector<ToolDescriptor> tools = {
        tool("execute_python",
             "Run Python in Blender with the full Blender Python API. `bpy` is already imported; import anything else "
             "you need, like bmesh or mathutils. The code runs as if from the first 3D viewport, so viewport operators "
             "work. Returns what the code printed; assign a value to `result` to get its repr back too. The run is "
             "recorded as one undo step, and a script that raises keeps the changes it made before the error.",
             {{"code", {{"type", "string"}, {"description", "The Python to run."}}}}, json::array({"code"})),
        tool("get_scene_info",
             "Summarize the open Blender file: units, frame range, render engine and mode; each object's type, "
             "transform, dimensions, collections, modifiers, materials and mesh size; and the collections, materials, "
             "active object and selection. Lengths are in scene units (see `units`).",
             json::object()),
        tool("capture_viewport", "Capture Blender's 3D viewport as an image.", max_size_property("viewport")),
    };
    return tools;
}

// A decimal number of at most 32 bits: digits only, with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // `std::from_chars` doesn't take a leading plus, so one is removed here. "+7" gives 7, while
    // "++7" fails the digit check that follows.
    if (text.starts_with('+')) text.remove_prefix(1);
    // `std::from_chars` would stop quietly at the first non-digit, so the whole text is checked
    // first: "2024 beta" gives nothing rather than 2024.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    // Digits alone can still be too large: 4294967296 is one past the 32-bit maximum and comes
    // back as an error, not as a wrapped value.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Entry names of a folder in listing order, valid UTF-8 only; empty when the
// folder cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return names;
    // The `error_code` overloads keep a folder that can't be read from throwing. If the listing
    // fails midway, the names gathered so far are returned.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return names;
        std::string name = it->path().filename().string();
        if (util::is_valid_utf8(name)) names.push_back(std::move(name));
    }
    return names;
}

// Follows symbolic links, so a link to a folder counts. A missing path or a failed lookup gives
// false instead of an exception.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// An empty home counts as none. Otherwise the paths built on it would be relative, such as
// "Library/Application Support", and would resolve against the working directory.
std::optional<fs::path> home() {
    auto folder = platform::home_folder();
    if (!folder || folder->empty()) return std::nullopt;
    return folder;
}

// Whether the file at `path` holds exactly `content`.
bool same_bytes(const fs::path& path, std::string_view content) {
    // A file that can't be read counts as different, which is how a missing file comes to be
    // reported by `installation` and written by `install`.
    auto bytes = util::read_whole_file(path);
    return bytes && *bytes == content;
}

// Writes `content` to a hidden sibling, flushes it and renames it over `target`,
// so an application that loads the file meanwhile never sees half of it.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view content) {
    std::error_code error;
    // Creates whatever parents are lacking, such as SketchUp's "Plugins" folder or the
    // "zelvo_connector" folder inside it. Folders that already exist are not an error.
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error.message());
    // The temporary file sits in the target's own folder because a rename replaces a file in one
    // step only within a single filesystem. For "zelvo_connector.rb" it is
    // ".zelvo-zelvo_connector.rb.tmp"; the name is fixed, so one left by an interrupted run is
    // truncated and used again.
    const fs::path temporary = target.parent_path() / (".zelvo-" + target.filename().string() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    // Takes the error code as an argument because `close` and `unlink` may overwrite `errno`
    // before the message is made.
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::system_category().message(code));
    };
    // `write` may accept only part of the data, so the loop goes on from the count reached. A call
    // interrupted by a signal before writing anything is simply repeated.
    for (std::size_t written = 0; written < content.size();) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename; otherwise a crash could leave the target's name on a
    // file whose contents never reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    // `fail` isn't used from here on, since it would close the descriptor a second time, and by
    // then the number may belong to another file.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(std::system_category().message(code));
    }
    // Until this succeeds the old target is untouched, so every earlier failure leaves the
    // previous plug-in file in place.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(std::system_category().message(code));
    }
    return {};
}

// One file not found is enough to make this false, and then `installation` and `install` both do
// nothing, so a plug-in is never installed in part for lack of embedded content.
bool carries_files(const ScriptPlugin& plugin) {
    return std::all_of(plugin.files.begin(), plugin.files.end(), [](const ScriptFile& file) { return file.content->found; });
}

// Tools that `call_tool` may send a second time. The tools that run code are left out because a
// repeat could apply the same changes twice. Neither list may be empty, as `call_tool` takes its
// first entry for a message.
constexpr std::string_view SKETCHUP_RETRY_SAFE[] = {"get_model_info", "capture_viewport"};
constexpr std::string_view BLENDER_RETRY_SAFE[] = {"get_scene_info", "capture_viewport"};
const ScriptFile SKETCHUP_FILES[] = {
    {"zelvo_connector.rb", &embedded::SKETCHUP_LOADER},
    {"zelvo_connector/main.rb", &embedded::SKETCHUP_MAIN},
};
// The path starts at the version folder that `version_dirs` returns, so for 4.2 the file lands in
// "4.2/scripts/startup/zelvo_connector.py".
const ScriptFile BLENDER_FILES[] = {
    {"scripts/startup/zelvo_connector.py", &embedded::BLENDER_ADDON},
};

}  // namespace

std::optional<fs::path> default_token_folder() {
    auto folder = home();
    if (!folder) return std::nullopt;
    return *folder / "Library" / "Application Support" / "Zelvo";
}

namespace sketchup {

std::optional<fs::path> default_root() {
    auto folder = home();
    if (!folder) return std::nullopt;
    return *folder / "Library" / "Application Support";
}

// "SketchUp 2024" yields "SketchUp 2024/SketchUp/Plugins" below the root. "SketchUp 2018" is too
// old, and "SketchUp 2024 Backup" is skipped because the rest of the name must be a number and
// nothing else.
std::vector<fs::path> plugin_dirs(const std::optional<fs::path>& root) {
    std::vector<fs::path> folders;
    if (!root) return folders;
    constexpr std::string_view PREFIX = "SketchUp ";
    for (const auto& name : entry_names(*root)) {
        if (!name.starts_with(PREFIX)) continue;
        auto year = parse_u32(std::string_view(name).substr(PREFIX.size()));
        if (!year || *year < 2019) continue;
        const fs::path application = *root / name / "SketchUp";
        if (is_folder(application)) folders.push_back(application / "Plugins");
    }
    return folders;
}

// A namespace-scope `const` would normally be private to this source file; the `extern`
// declaration in the header is what makes it visible to others. `ScriptConnector` keeps a
// reference to the descriptor, and blocking work keeps a pointer, so it has to be static.
const ScriptPlugin PLUGIN{
    .slug = "sketchup",
    .name = "SketchUp",
    .tools = sketchup_tools,
    .retry_safe = SKETCHUP_RETRY_SAFE,
    .token_file = "sketchup.token",
    .not_running = "Open SketchUp 2019 or later. If SketchUp was already open when the Zelvo connector installed its "
                   "extension, restart SketchUp once.",
    .kind = "extension",
    .files = SKETCHUP_FILES,
    .default_root = default_root,
    .folders = plugin_dirs,
    .port = 1997,
};

}  // namespace sketchup

namespace blender {

std::optional<fs::path> default_root() {
#ifdef __APPLE__
    auto folder = home();
    if (!folder) return std::nullopt;
    return *folder / "Library" / "Application Support" / "Blender";
#else
    // Blender on Linux reads user scripts below the XDG configuration folder.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative value is ignored and the home folder used instead: "/data/cfg" gives
    // "/data/cfg/blender", while "cfg" falls through to ".config/blender" under home.
    if (config && *config && fs::path(config).is_absolute()) return fs::path(config) / "blender";
    auto folder = home();
    if (!folder) return std::nullopt;
    return *folder / ".config" / "blender";
#endif
}

std::vector<fs::path> version_dirs(const std::optional<fs::path>& root) {
    std::vector<fs::path> folders;
    if (!root) return folders;
    for (const auto& name : entry_names(*root)) {
        // Splits at the first dot and needs a number on both sides. "4.2" passes; "config" has no
        // dot, and "4.2.1" fails because "2.1" isn't a number.
        const auto dot = name.find('.');
        if (dot == std::string::npos) continue;
        auto major = parse_u32(std::string_view(name).substr(0, dot));
        auto minor = parse_u32(std::string_view(name).substr(dot + 1));
        if (!major || !minor) continue;
        // The parts are compared as numbers, and the minor one only matters for major 3: 3.1 is
        // refused, while 3.10 and 4.0 are accepted.
        if (*major < 3 || (*major == 3 && *minor < 2)) continue;
        if (is_folder(*root / name)) folders.push_back(*root / name);
    }
    return folders;
}

const ScriptPlugin PLUGIN{
    .slug = "blender",
    .name = "Blender",
    .tools = blender_tools,
    .retry_safe = BLENDER_RETRY_SAFE,
    .token_file = "blender.token",
    .not_running = "Open Blender 3.2 or later. If Blender was already open when the Zelvo connector installed its "
                   "add-on, restart Blender once.",
    .kind = "add-on",
    .files = BLENDER_FILES,
    .default_root = default_root,
    .folders = version_dirs,
    .port = 1998,
};

}  // namespace blender

namespace {
std::optional<fs::path> token_path(const ScriptPlugin& plugin, const ScriptConfig& config) {
    if (!config.token_folder) return std::nullopt;
    return *config.token_folder / plugin.token_file;
}
}  // namespace

// Members are initialized in the order the class declares them, so `config_` must stay ahead of
// `port_`, `plugin_root_` and `link_`. Those read `config_`, because the parameter `config` has
// been moved from by then. The default root is looked up only when the configuration gives none,
// and it is fixed for the connector's lifetime.
ScriptConnector::ScriptConnector(const ScriptPlugin& plugin, ScriptConfig config)
    : plugin_(plugin),
      slug_(plugin.slug),
      config_(std::move(config)),
      port_(config_.port != 0 ? config_.port : plugin.port),
      plugin_root_(config_.plugin_root ? config_.plugin_root : plugin.default_root()),
      link_(std::string(plugin.name), port_, token_path(plugin, config_), config_.link) {}

Task<Result<std::vector<ToolDescriptor>>> ScriptConnector::list_tools() { co_return plugin_.tools(); }

Task<Result<ToolResult>> ScriptConnector::call_tool(std::string name, json arguments) {
    const auto& tools = plugin_.tools();
    const bool known = std::any_of(tools.begin(), tools.end(), [&](const ToolDescriptor& t) { return t.name == name; });
    if (!known) co_return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "Unknown tool: " + name));
    // Arguments that aren't an object, null included, are replaced with an empty one, so the
    // plug-in always receives an object.
    if (!arguments.is_object()) arguments = json::object();
    const bool retry_safe = std::find(plugin_.retry_safe.begin(), plugin_.retry_safe.end(), name) != plugin_.retry_safe.end();

    plugin_link::LinkResult<json> outcome;
    {
        // The guard lives until the reply or failure is in `outcome`, which keeps two callers from
        // mixing their traffic on the link. The block ends before the result is presented, so the
        // next call needn't wait for that.
        auto guard = co_await link_mutex_.lock();
        // The last argument is the number of retries: one for a tool in the retry-safe list, none
        // for a tool that runs code.
        auto sending = link_.send(name, std::move(arguments), retry_safe ? 1 : 0);
        outcome = co_await std::move(sending);
    }
    // Both messages are made up front, and `present_outcome` receives them with the outcome. The
    // first is for a connection that was never made, the second for one lost midway, when the
    // request may already have run. The second therefore names a read-only tool to check with,
    // `get_model_info` for SketchUp.
    auto presenting = plugin_link::present_outcome(
        std::move(outcome),
        fmt::format("Could not connect to {} at {}:{}. {}", plugin_.name, plugin_link::HOST, port_, plugin_.not_running),
        fmt::format("Connection to {0} was interrupted at {1}:{2}. {0} may or may not have run the request; check with "
                    "{3} before retrying.",
                    plugin_.name, plugin_link::HOST, port_, plugin_.retry_safe.front()));
    co_return co_await std::move(presenting);
}

// Succeeds as soon as the port accepts a connection. Only if it doesn't is the application looked
// for, to choose between advising a restart, when it is open without its plug-in listening, and
// advising to open it. It probes the port directly and leaves `link_` alone, so it doesn't wait
// for a running tool call.
Task<Result<void>> ScriptConnector::check_host() {
    auto probing = plugin_link::accepts(port_, config_.probe_timeout);
    if (co_await std::move(probing)) co_return Result<void>{};
    const bool running = co_await app_running();
    if (running)
        co_return std::unexpected(ConnectorError::make(
            codes::NOT_RUNNING,
            fmt::format("{0} is open but the Zelvo {1} isn't running. Restart {0}.", plugin_.name, plugin_.kind)));
    co_return std::unexpected(ConnectorError::make(codes::NOT_RUNNING, fmt::format("Open {} to connect.", plugin_.name)));
}

// Looks the application up by slug among the installed ones, then scans for a process belonging to
// that installation. An application that isn't found and a scan without an answer both give false.
Task<bool> ScriptConnector::app_running() {
    auto discover = config_.discover ? config_.discover : installations::default_discover();
    auto installed = co_await discover();
    auto found = installed.find(std::string(plugin_.slug));
    if (found == installed.end()) co_return false;
    auto checking = applications::process_running(std::string(plugin_.slug), found->second, config_.process_scan);
    auto running = co_await std::move(checking);
    co_return running && *running;
}

std::vector<fs::path> ScriptConnector::folders() const { return plugin_.folders(plugin_root_); }

Task<InstallState> ScriptConnector::installation(const InstallContext&) {
    // A build made without the plug-in's files has nothing to install.
    if (!carries_files(plugin_)) co_return InstallState::not_needed;
    // The descriptor is static and the root a copy: the work may outlive this
    // connector when its caller is cancelled.
    // Named apart from the co_await (g++ 12 destroys such a lambda twice).
    auto checking = runtime::spawn_blocking([plugin = &plugin_, root = plugin_root_] {
        const auto folders = plugin->folders(root);
        // No plug-in folder means no supported version has been found, so there is nowhere to
        // install to.
        if (folders.empty()) return InstallState::not_needed;
        // A single absent or differing file in any folder makes the whole answer `missing`. With
        // 2023 current and 2024 outdated, the user is still offered the installation.
        for (const auto& folder : folders)
            for (const auto& file : plugin->files)
                if (!same_bytes(folder / file.relative_path, file.content->bytes)) return InstallState::missing;
        return InstallState::installed;
    });
    co_return co_await std::move(checking);
}

// The text returned is a notice for the user, and an empty optional means there is nothing further
// to do. Failure is reported through the error instead.
Task<Result<std::optional<std::string>>> ScriptConnector::install(const InstallContext&) {
    if (!carries_files(plugin_)) co_return std::optional<std::string>{};
    auto writing = runtime::spawn_blocking([plugin = &plugin_, root = plugin_root_]() -> Result<bool> {
        bool wrote = false;
        for (const auto& folder : plugin->folders(root)) {
            for (const auto& file : plugin->files) {
                const fs::path target = folder / file.relative_path;
                // Files already current are left alone. Besides saving the write, this keeps
                // `wrote` false when nothing changed, so no needless restart is requested.
                if (same_bytes(target, file.content->bytes)) continue;
                auto replaced = replace_file(target, file.content->bytes);
                if (!replaced) {
                    log::warn(plugin_link::LOG_TARGET, "[{}] could not install in {}: {}", plugin->slug,
                              util::decode_utf8_lossy(folder.native()), replaced.error());
                    // The first failure ends the run, leaving the files already replaced in place.
                    // Another attempt skips those and resumes with the rest. The detailed cause
                    // goes to the log, and the user gets the short message.
                    return std::unexpected(ConnectorError::make(
                        codes::GENERIC_FAILURE, fmt::format("Couldn't install the Zelvo {} for {}. Click Install to try again.",
                                                            plugin->kind, plugin->name)));
                }
                wrote = true;
            }
        }
        return wrote;
    });
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!*written) co_return std::optional<std::string>{};
    // Asked only after something was written: an application that is already open needs a restart
    // to load the new files, while a closed one will find them when it next starts.
    const bool running = co_await app_running();
    if (running)
        co_return std::optional<std::string>(fmt::format("Restart {} to load the {}.", plugin_.name, plugin_.kind));
    co_return std::optional<std::string>{};
}

}  // namespace drevon_connector_core::connectors
