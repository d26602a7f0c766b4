/*
 * Locates the package tool and the carried package on disk, runs the tool as a child process, and
 * turns file names and printed text into versions and paths. The functions keep no shared state
 * and report absence as an empty optional, so a caller can chain them: a package path yields a
 * version and an install call, while list output yields a version and a package folder that
 * together lead to the installed plug-in file. Version text taken from the tool is checked before
 * it is joined into a path, both when parsed and again when used.
 */
#include "rhino_setup/yak.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::rhino_setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PLUGIN_PACKAGE = "rhinomcp";
constexpr std::string_view PACKAGE_PREFIX = "rhinomcp-";
constexpr std::string_view PACKAGE_DIR_LINE = "Package directory:";

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

fs::path plugin_file_in(const fs::path& version_folder) { return version_folder / "net8.0" / "rhinomcp.rhp"; }

// A version that is joined into a path must stay one folder below the plug-in's.
bool is_single_path_step(std::string_view version) {
    // The explicit length 3 is needed because the set contains a NUL; built from the bare literal,
    // the view would end before it and a NUL in the version would go unnoticed.
    return !version.empty() && version != "." && version != ".." &&
           version.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Each line's text with surrounding white space trimmed, in order.
template <class F>
void for_each_line(std::string_view text, F visit) {
    // The visitor returns true to stop early. A last line without a line feed is still visited,
    // while text that ends in a line feed yields no extra empty line.
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        const std::string_view line = text.substr(0, feed);
        if (visit(util::trim_unicode(line))) return;
        if (feed == std::string_view::npos) return;
        text.remove_prefix(feed + 1);
    }
}

// Splits at dots and keeps one number per piece, so the positions still line up when a piece is
// unreadable: "1.4.2-rc1" gives 1, 4, 0. Even empty text gives a single 0, so the result is never
// empty.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    for (;;) {
        const std::size_t dot = version.find('.');
        std::string_view piece = util::trim_unicode(version.substr(0, dot));
        // std::from_chars does not accept a leading plus sign, so one is dropped first.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        // Requiring the parse to reach the end of the piece rejects trailing text such as "2b"; a
        // number too large for 64 bits sets the error and counts as 0 too.
        const bool whole = !piece.empty() && error == std::errc() && end == piece.data() + piece.size();
        numbers.push_back(whole ? number : 0);
        if (dot == std::string_view::npos) return numbers;
        version.remove_prefix(dot + 1);
    }
}

bool has_whitespace(std::string_view text) {
    std::size_t pos = 0;
    while (auto ch = util::next_char(text, pos)) {
        if (util::is_unicode_whitespace(*ch)) return true;
    }
    return false;
}

}  // namespace

std::optional<fs::path> yak_path(const RhinoSetupConfig& config) {
    fs::path path = config.applications_root / "Rhino 8.app" / "Contents" / "Resources" / "bin" / "yak";
    if (!is_file(path)) return std::nullopt;
    return path;
}

std::optional<fs::path> bundled_package(const fs::path& resource_dir) {
    std::error_code error;
    // A missing or unreadable folder means no package, not a failure.
    fs::directory_iterator entries(resource_dir / "rhino", error);
    if (error) return std::nullopt;
    std::optional<fs::path> chosen;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        // A read error part-way ends the scan and keeps the best name found so far.
        if (error) break;
        const fs::path& path = entries->path();
        if (path.extension() != ".yak") continue;
        // With several packages the byte-wise last name wins.
        if (!chosen || chosen->native() < path.native()) chosen = path;
    }
    return chosen;
}

// Takes the text between the prefix and the next hyphen, so "rhinomcp-2.0.0-beta-any.yak" gives
// "2.0.0" and the pre-release tag is lost. When nothing stands between them, as in
// "rhinomcp--any.yak", there is no version.
std::optional<std::string> version_from_filename(const fs::path& package) {
    const std::string stem = package.stem().native();
    if (!util::is_valid_utf8(stem) || !stem.starts_with(PACKAGE_PREFIX)) return std::nullopt;
    std::string_view rest = std::string_view(stem).substr(PACKAGE_PREFIX.size());
    rest = rest.substr(0, rest.find('-'));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

runtime::Task<std::expected<std::string, std::string>> run_yak(fs::path program, std::vector<std::string> arguments,
                                                               std::optional<fs::path> working_folder,
                                                               runtime::Duration limit) {
    platform::ProcessOptions options;
    options.program = program.string();
    // Copied rather than moved, because the failure log below still joins the arguments.
    options.arguments = arguments;
    options.working_folder = std::move(working_folder);
    auto running = platform::run_process(std::move(options), limit);
    auto output = co_await std::move(running);
    // Two failures are told apart: here the process gave no output to judge, while further down it
    // ran but ended with an unsuccessful status.
    if (!output) {
        log::warn(LOG_TARGET, "[rhino] could not run {}: {}", program.string(), output.error().alternate());
        co_return std::unexpected(std::string("Couldn't run Rhino's package tool."));
    }
    if (!output->status.success()) {
        log::warn(LOG_TARGET, "[rhino] yak {} failed ({}): {}{}", fmt::join(arguments, " "),
                  output->status.describe(), util::decode_utf8_lossy(output->standard_output),
                  util::decode_utf8_lossy(output->standard_error));
        co_return std::unexpected(std::string("Rhino's package tool reported an error."));
    }
    co_return util::decode_utf8_lossy(output->standard_output);
}

// Reads the first line whose first word is the package name, ignoring ASCII case. "rhinomcp
// (1.4.2)" gives listed with version "1.4.2"; "rhinomcp (..)" or a line without a parenthesis
// gives listed with no version.
Listing parse_installed(std::string_view list_output) {
    Listing listing;
    for_each_line(list_output, [&](std::string_view line) {
        // Ending the word at a space or parenthesis compares the whole name, so a package called
        // "rhinomcp-extra" does not match.
        const std::string_view first_word = line.substr(0, line.find_first_of(" ("));
        if (first_word.size() != PLUGIN_PACKAGE.size() || !util::iequals_ascii(first_word, PLUGIN_PACKAGE)) {
            return false;
        }
        listing.listed = true;
        const std::size_t open = line.find('(');
        if (open != std::string_view::npos) {
            std::string_view version = line.substr(open + 1);
            while (version.ends_with(')')) version.remove_suffix(1);
            version = util::trim_unicode(version);
            // The version becomes a folder name; one that is not a single step reads as unknown.
            if (is_single_path_step(version)) listing.version = std::string(version);
        }
        return true;
    });
    return listing;
}

// Lines arrive trimmed, so an indented label still matches, but its case must be exact. A label
// with nothing after it gives an empty string, which differs from the none given when no line
// matches.
std::optional<std::string> parse_package_dir(std::string_view list_output) {
    std::optional<std::string> folder;
    for_each_line(list_output, [&](std::string_view line) {
        if (!line.starts_with(PACKAGE_DIR_LINE)) return false;
        folder = std::string(util::trim_unicode(line.substr(PACKAGE_DIR_LINE.size())));
        return true;
    });
    return folder;
}

std::optional<std::pair<fs::path, std::string>> install_invocation(const fs::path& package) {
    // A bare file name has no parent folder to run the tool in, so it gives none as well.
    if (!package.has_filename() || !package.has_parent_path()) return std::nullopt;
    std::string name = package.filename().native();
    // UTF-8 validity is tested first because the white space check decodes the name character by
    // character. Only the file name is tested; the folder may contain spaces, since it is returned
    // separately from the name.
    if (!util::is_valid_utf8(name) || has_whitespace(name)) return std::nullopt;
    return std::pair{package.parent_path(), std::move(name)};
}

std::optional<fs::path> installed_rhp_path(const fs::path& package_dir, const std::optional<std::string>& version) {
    const fs::path base = package_dir / PLUGIN_PACKAGE;
    // The version may come from any caller, so it is checked again here. An unknown or unsuitable
    // version, or one whose file is absent, falls through to the folder scan.
    if (version && is_single_path_step(*version)) {
        fs::path file = plugin_file_in(base / *version);
        if (is_file(file)) return file;
    }
    std::error_code error;
    fs::directory_iterator entries(base, error);
    if (error) return std::nullopt;
    std::optional<fs::path> chosen;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const fs::path& folder = entries->path();
        // Folders without the plug-in file are passed over, so an incomplete version folder cannot
        // win by name alone.
        if (!is_file(plugin_file_in(folder))) continue;
        if (!chosen || chosen->native() < folder.native()) chosen = folder;
    }
    if (!chosen) return std::nullopt;
    return plugin_file_in(*chosen);
}

// Compares piece by piece as numbers, so "1.10.0" counts as newer than "1.9.3", which a text
// comparison would get wrong.
bool is_current(const std::optional<std::string>& installed, const std::optional<std::string>& bundled) {
    if (!installed || !bundled) return true;
    auto have = version_numbers(*installed);
    auto want = version_numbers(*bundled);
    const std::size_t length = std::max(have.size(), want.size());
    // Both lists are padded to equal length because a vector that is a prefix of another compares
    // as less: without the zeros, "1.4" would seem older than "1.4.0".
    have.resize(length, 0);
    want.resize(length, 0);
    return have >= want;
}

}  // namespace drevon_connector_core::rhino_setup
