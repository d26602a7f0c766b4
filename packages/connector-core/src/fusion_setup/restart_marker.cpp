/*
 * Keeps a list of process ids in one small text file in the Autodesk folder. Ids are written with
 * blanks between them and read back in the same order, so remove_spent_marker can compare whole
 * lists. A missing or unreadable file reads as an empty list, just like an empty one. No function
 * here takes a lock; get_fusion_setup holds INSTALL_LOCK around the removal.
 */
#include "fusion_setup/restart_marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "fusion_setup/fusion_setup.hpp"
#include "fusion_setup/layout.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::fusion_setup {

namespace fs = std::filesystem;

namespace {

// from_chars must consume the whole token: "12x" stops early and "4294967296" is out of range, so
// both give none, while "007" gives 7.
std::optional<std::uint32_t> parse_id(std::string_view token) {
    if (token.empty() || token.front() < '0' || token.front() > '9') return std::nullopt;  // no sign
    std::uint32_t id = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), id);
    if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return id;
}

}  // namespace

std::vector<std::uint32_t> parse_restart_ids(std::string_view bytes) {
    // Split at Unicode white space, as a text reader would; stray bytes only
    // spoil the token they sit in.
    const std::string text = util::decode_utf8_lossy(bytes);
    std::vector<std::uint32_t> ids;
    std::string_view rest = text;
    std::size_t token_start = 0;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t before = pos;
        // next_char moves `pos` past the character, so `before` is the end of the token even when
        // the blank takes several bytes.
        auto ch = util::next_char(rest, pos);
        if (!ch) break;  // cannot happen after the lossy decode
        if (util::is_unicode_whitespace(*ch)) {
            // Two blanks in a row yield an empty token, which parse_id rejects.
            if (auto id = parse_id(rest.substr(token_start, before - token_start))) ids.push_back(*id);
            token_start = pos;
        }
    }
    // The last token has no blank after it: in "12 34" the loop adds 12 and this line adds 34.
    if (auto id = parse_id(rest.substr(token_start))) ids.push_back(*id);
    return ids;
}

std::vector<std::uint32_t> restart_processes(const fs::path& autodesk) {
    auto text = util::read_whole_file(autodesk / layout::RESTART_MARKER);
    if (!text) return {};
    return parse_restart_ids(*text);
}

std::expected<void, std::string> write_restart_marker(const fs::path& autodesk,
                                                      const std::vector<std::uint32_t>& ids) {
    auto path = autodesk / layout::RESTART_MARKER;
    const std::string text = fmt::format("{}", fmt::join(ids, " "));
    // O_NONBLOCK makes the open fail rather than wait if a pipe without a reader sits at this
    // path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return std::unexpected(std::generic_category().message(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take only part of the text, so each round continues after the bytes already
        // written.
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::generic_category().message(error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::generic_category().message(errno));
    return {};
}

void remove_spent_marker(const fs::path& autodesk, const std::vector<std::uint32_t>& seen) {
    if (restart_processes(autodesk) != seen) return;
    std::error_code ignored;
    fs::remove(autodesk / layout::RESTART_MARKER, ignored);
}

}  // namespace drevon_connector_core::fusion_setup
