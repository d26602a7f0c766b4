// Outdated copies leave Fusion's add-in folders by a rename into the folder of
// replaced copies, which the system never empties; a failed run moves them back.
#include <fmt/format.h>

#include "fusion_setup/install.hpp"
#include "fusion_setup/layout.hpp"
#include "fusion_setup/texts.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::fusion_setup {

namespace fs = std::filesystem;

namespace {

// Entry names are limited to 255 bytes; this leaves room for " (N)".
constexpr std::size_t MAX_NAME_BYTES = 200;

// Cuts UTF-8 text to at most `limit` bytes on a character boundary.
std::string cut_bytes(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

bool present(const fs::path& path) {
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

void rename_entry(const RenameFn& rename, const fs::path& from, const fs::path& to, std::error_code& error) {
    error.clear();
    if (rename) rename(from, to, error);
    else fs::rename(from, to, error);
}

std::string moved_name(const Install& copy) {
    // The version is file content: it must not add a separator, end the name
    // early or make it a hidden or parent entry.
    std::string name = util::decode_utf8_lossy(copy.path.filename().native() + " " + copy.version);
    for (char& ch : name) {
        if (ch == '/' || ch == '\0') ch = '_';
    }
    name = cut_bytes(std::move(name), MAX_NAME_BYTES);
    if (name.starts_with('.')) name.front() = '_';
    return name;
}

std::expected<fs::path, std::string> move_aside(const Install& copy, const fs::path& autodesk,
                                                const RenameFn& rename) {
    const auto replaced = autodesk / layout::REPLACED;
    const std::string name = moved_name(copy);
    fs::path destination = replaced / name;
    // A name is taken by whatever is there, a dangling link included.
    for (unsigned number = 2; present(destination); ++number) {
        destination = replaced / fmt::format("{} ({})", name, number);
    }

    std::error_code error;
    fs::create_directories(replaced, error);
    if (!error) rename_entry(rename, copy.path, destination, error);
    if (error) {
        log::warn(LOG_TARGET, "[fusion] couldn't move aside {}: {}", copy.path.string(), error.message());
        return std::unexpected(
            fmt::format(fmt::runtime(texts::MOVE_FAILED), util::decode_utf8_lossy(copy.path.native())));
    }
    return destination;
}

std::expected<std::vector<MoveRecord>, std::string> move_all_aside(const std::vector<Install>& copies,
                                                                   const fs::path& autodesk, const RenameFn& rename) {
    std::vector<MoveRecord> moves;
    for (const auto& copy : copies) {
        auto moved = move_aside(copy, autodesk, rename);
        if (!moved) {
            put_back(moves, rename);
            return std::unexpected(std::move(moved.error()));
        }
        moves.push_back({copy.path, std::move(*moved)});
    }
    return moves;
}

void put_back(const std::vector<MoveRecord>& moves, const RenameFn& rename) {
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        std::error_code error;
        rename_entry(rename, move->to, move->from, error);
        if (error) log::warn(LOG_TARGET, "[fusion] couldn't restore {}: {}", move->from.string(), error.message());
    }
}

}  // namespace drevon_connector_core::fusion_setup
