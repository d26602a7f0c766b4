#include "rhino_setup/settings.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "util/atomic_write.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::rhino_setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PLUGIN_OPENING = R"(<child key="f0b5b632-cc3c-43e7-bc88-da29c47b98bc">)";
constexpr std::string_view ANY_CHILD_OPENING = "<child key=";
constexpr std::string_view LOAD_MODE_ENTRY = R"(<entry key="LoadMode">)";
constexpr std::string_view ENTRY_END = "</entry>";
constexpr std::string_view CHILD_END_LINE = "</child>\n";
constexpr std::string_view CHILD_END = "</child>";
constexpr std::string_view FILE_NAME_ENTRY = R"(<entry key="FileName">)";
constexpr std::string_view REGISTRY = R"(<child key="PlugInRegistry">)";
constexpr std::string_view CACHE_VERSION_ENTRY = R"(<entry key="CacheVersion">)";

constexpr std::string_view ENTRY_MALFORMED = "Rhino's registry entry for the plug-in is malformed";

struct BlockLine {
    int own_indent;
    std::string_view text;
};

// Line 17 (index 16) is the file name entry; its text is built per plug-in file.
constexpr std::array<BlockLine, 19> BLOCK_LINES = {{
    {0, PLUGIN_OPENING},
    {2, R"(<entry key="AddToHelpMenu">False</entry>)"},
    {2, R"(<entry key="LoadMode">1</entry>)"},
    {2, R"(<entry key="Type">16</entry>)"},
    {2, R"(<entry key="Name">rhinomcp</entry>)"},
    {2, R"(<entry key="IsDotNETPlugIn">True</entry>)"},
    {2, R"(<entry key="DirectoryInstall">False</entry>)"},
    {2, R"(<entry key="Commands">)"},
    {4, "<list>"},
    {6, "<value>2;mcpstart;mcpstart</value>"},
    {6, "<value>2;mcpstop;mcpstop</value>"},
    {6, "<value>2;mcptest;mcptest</value>"},
    {6, "<value>2;mcpversion;mcpversion</value>"},
    {4, "</list>"},
    {2, "</entry>"},
    {2, R"(<child key="PlugIn">)"},
    {4, ""},
    {2, "</child>"},
    {0, "</child>"},
}};
constexpr std::size_t FILE_NAME_LINE = 16;

std::string file_name_entry(const fs::path& plugin_file) {
    std::string entry(FILE_NAME_ENTRY);
    entry += xml_escape(util::decode_utf8_lossy(plugin_file.native()));
    entry += ENTRY_END;
    return entry;
}

// Where the line holding `pos` starts: just after the last line feed before it.
std::size_t line_start(std::string_view text, std::size_t pos) {
    const std::size_t feed = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
    return feed == std::string_view::npos ? 0 : feed + 1;
}

// Where `needle` first lies wholly within the `limit` bytes of `text` from `from`; npos when it does not.
std::size_t find_before(std::string_view text, std::string_view needle, std::size_t from, std::size_t limit) {
    const std::string_view part = text.substr(from, limit);
    const std::size_t found = part.find(needle);
    return found == std::string_view::npos ? std::string_view::npos : from + found;
}

// A fresh block in place of the plug-in's entry that starts at `start`, with
// the entry's own indentation and line ending.
std::expected<std::optional<std::string>, std::string> rebuild_entry(std::string_view text, std::size_t start,
                                                      const fs::path& plugin_file) {
    const std::size_t begin = line_start(text, start);
    const std::string_view indent = text.substr(begin, start - begin);
    // An entry that shares its line with other markup is not one this edit
    // understands: rebuilding from the line's start would copy that markup into
    // every line of the block (or drop it).
    if (indent.find_first_not_of(" \t") != std::string_view::npos) return std::unexpected(std::string(ENTRY_MALFORMED));
    const bool crlf = begin >= 2 && text.substr(begin - 2, 2) == "\r\n";
    const std::string_view line_ending = crlf ? "\r\n" : "\n";

    std::string closing(line_ending);
    closing += indent;
    closing += CHILD_END;
    const std::size_t close = text.find(closing, start);
    if (close == std::string_view::npos) return std::unexpected(std::string(ENTRY_MALFORMED));
    const std::size_t feed = text.find('\n', close + closing.size());
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;

    std::string rebuilt(text.substr(0, begin));
    rebuilt += startup_record_block(indent, line_ending, plugin_file);
    rebuilt += text.substr(end);
    return rebuilt;
}

// The plug-in's block as the next sibling of the registry's CacheVersion entry.
std::expected<std::optional<std::string>, std::string> insert_entry(std::string_view text, const fs::path& plugin_file) {
    const std::size_t registry = text.find(REGISTRY);
    if (registry == std::string_view::npos) return std::unexpected("Rhino's settings have no plug-in registry yet");
    const std::size_t cache_version = text.find(CACHE_VERSION_ENTRY, registry);
    if (cache_version == std::string_view::npos) {
        return std::unexpected("Rhino's plug-in registry has no CacheVersion entry");
    }
    const std::size_t feed = text.find('\n', cache_version);
    if (feed == std::string_view::npos) return std::unexpected("Rhino's plug-in registry is malformed");

    // Only the line's leading blanks are indentation: a CacheVersion that shares
    // its line with other elements must not have them copied into every line.
    const std::size_t begin = line_start(text, cache_version);
    const std::size_t blanks = text.substr(begin, cache_version - begin).find_first_not_of(" \t");
    const std::string_view indent = text.substr(begin, blanks == std::string_view::npos ? cache_version - begin : blanks);
    const bool crlf = feed > 0 && text[feed - 1] == '\r';

    std::string inserted(text.substr(0, feed + 1));
    inserted += startup_record_block(indent, crlf ? "\r\n" : "\n", plugin_file);
    inserted += text.substr(feed + 1);
    return inserted;
}

std::string os_message(int error) { return std::system_category().message(error); }

}  // namespace

std::optional<fs::path> settings_file(const RhinoSetupConfig& config) {
    if (!config.home) return std::nullopt;
    return *config.home / "Library/Application Support" / "McNeel" / "Rhinoceros" / "8.0" / "settings" /
           "settings-Scheme__Default.xml";
}

std::expected<util::FileLock, std::string> setup_lock(std::string_view name, const RhinoSetupConfig& config) {
    const auto settings = settings_file(config);
    if (!settings || !settings->has_parent_path()) return std::unexpected("Rhino's settings location is unknown.");
    const fs::path folder = settings->parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected("Couldn't prepare Rhino setup.");
    auto lock = util::try_lock_file(folder / name);
    if (!lock) {
        if (lock.error().failure == util::FileLockFailure::open_failed) {
            return std::unexpected("Couldn't lock Rhino setup.");
        }
        return std::unexpected(std::string(SETUP_BUSY));
    }
    return std::move(*lock);
}

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string startup_record_block(std::string_view indent, std::string_view line_ending, const fs::path& plugin_file) {
    std::string block;
    for (std::size_t i = 0; i < BLOCK_LINES.size(); ++i) {
        block += indent;
        block.append(static_cast<std::size_t>(BLOCK_LINES[i].own_indent), ' ');
        block += i == FILE_NAME_LINE ? file_name_entry(plugin_file) : std::string(BLOCK_LINES[i].text);
        block += line_ending;
    }
    return block;
}

std::expected<std::optional<std::string>, std::string> with_startup_record(std::string_view text,
                                                                           const fs::path& plugin_file) {
    const std::size_t start = text.find(PLUGIN_OPENING);
    if (start == std::string_view::npos) return insert_entry(text, plugin_file);

    const std::size_t tail = start + PLUGIN_OPENING.size();
    const std::size_t child = text.find(ANY_CHILD_OPENING, tail);
    const std::size_t child_limit = child == std::string_view::npos ? std::string_view::npos : child - tail;
    const std::size_t close = text.find(CHILD_END_LINE, tail);
    const std::size_t close_limit = close == std::string_view::npos ? std::string_view::npos : close - tail;

    const std::size_t load_mode = find_before(text, LOAD_MODE_ENTRY, tail, child_limit);
    const bool names_this_file =
        find_before(text, file_name_entry(plugin_file), tail, close_limit) != std::string_view::npos;
    if (load_mode == std::string_view::npos || !names_this_file) {
        // No load mode of its own, or it names another file (a new version folder).
        return rebuild_entry(text, start, plugin_file);
    }

    const std::size_t value_start = load_mode + LOAD_MODE_ENTRY.size();
    const std::size_t value_end = text.find(ENTRY_END, value_start);
    if (value_end == std::string_view::npos) return std::unexpected(std::string(ENTRY_MALFORMED));
    // Markup inside the value means the entry is not closed where it should be:
    // replacing up to the next closing tag would swallow the elements between.
    if (text.substr(value_start, value_end - value_start).find('<') != std::string_view::npos) {
        return std::unexpected(std::string(ENTRY_MALFORMED));
    }
    if (util::trim_unicode(text.substr(value_start, value_end - value_start)) == "1") return std::nullopt;

    std::string updated(text.substr(0, value_start));
    updated += '1';
    updated += text.substr(value_end);
    return updated;
}

std::expected<bool, std::string> write_startup_record(const fs::path& plugin_file, const RhinoSetupConfig& config) {
    auto lock = setup_lock(STARTUP_LOCK_FILE, config);
    if (!lock) return std::unexpected(std::move(lock.error()));
    const auto settings = settings_file(config);
    if (!settings) return std::unexpected("Rhino's settings location is unknown on this platform");

    // A settings file that is a symbolic link (say to a synced copy) stays one:
    // the file it leads to is read and replaced, by way of a temporary file
    // beside it, so the rename stays on that file's own file system.
    std::error_code resolving;
    const fs::path target = fs::canonical(*settings, resolving);
    if (resolving) return std::unexpected("couldn't read Rhino's settings file: " + os_message(resolving.value()));
    auto bytes = util::read_whole_file(target);
    if (!bytes) return std::unexpected("couldn't read Rhino's settings file: " + os_message(bytes.error()));
    if (!util::is_valid_utf8(*bytes)) {
        return std::unexpected(std::string("couldn't read Rhino's settings file: the file is not valid UTF-8"));
    }

    auto edited = with_startup_record(*bytes, plugin_file);
    if (!edited) return std::unexpected(std::move(edited.error()));
    if (!*edited) return false;

    // The copy keeps the settings file's permissions, so Rhino and the user see no change but the entry.
    struct stat info {};
    const mode_t mode = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    fs::path temp = target;
    temp.replace_extension("xml.zelvo-tmp");
    auto replaced = util::replace_file(target, temp, **edited, mode);
    if (!replaced) {
        const auto& failure = replaced.error();
        if (failure.step == util::ReplaceStep::rename) {
            return std::unexpected("couldn't replace Rhino's settings: " + os_message(failure.error));
        }
        return std::unexpected("couldn't write Rhino's settings: " + os_message(failure.error));
    }
    return true;
}

bool read_startup_registered(const RhinoSetupConfig& config) {
    const auto settings = settings_file(config);
    if (!settings) return false;
    auto bytes = util::read_whole_file(*settings);
    if (!bytes || !util::is_valid_utf8(*bytes)) return false;
    const std::string_view text = *bytes;

    const std::size_t start = text.find(PLUGIN_OPENING);
    if (start == std::string_view::npos) return false;
    const std::size_t tail = start + PLUGIN_OPENING.size();
    const std::size_t child = text.find(ANY_CHILD_OPENING, tail);
    const std::size_t child_limit = child == std::string_view::npos ? std::string_view::npos : child - tail;

    const std::size_t load_mode = find_before(text, LOAD_MODE_ENTRY, tail, child_limit);
    if (load_mode == std::string_view::npos) return false;
    const std::size_t value_start = load_mode + LOAD_MODE_ENTRY.size();
    const std::size_t scope = child == std::string_view::npos ? std::string_view::npos : child - value_start;
    const std::size_t value_end = find_before(text, ENTRY_END, value_start, scope);
    if (value_end == std::string_view::npos) return false;
    return util::trim_unicode(text.substr(value_start, value_end - value_start)) == "1";
}

}  // namespace drevon_connector_core::rhino_setup
