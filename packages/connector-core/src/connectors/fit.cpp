/*
 * Scans a tool result for text items above the inline limit and, if there is one, rebuilds the
 * content list away from the calling thread. Each oversized item becomes a note followed by a
 * base64 attachment while the encoded text fits, and otherwise a single note that names a saved
 * file or gives the reason the save failed. The other items move across unchanged and the order is
 * kept. The result is moved into the work and back out, so calls share no state here.
 */
#include "connectors/fit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "runtime/blocking.hpp"
#include "util/base64.hpp"

namespace drevon_connector_core::connectors::fit {

using nlohmann::json;

namespace {

// The text of an oversized item, none for every other item.
const std::string* oversized_text(const json& item) {
    if (!item.is_object()) return nullptr;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") return nullptr;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return nullptr;
    const auto& value = text->get_ref<const std::string&>();
    // The pointer refers into the item itself, so it holds only while that item is neither moved
    // nor changed. A text of exactly 100,000 bytes still stays inline.
    return value.size() > INLINE_LIMIT ? &value : nullptr;
}

// Eight lower-case hex digits from the system's random source; all zeros when
// it fails.
std::string make_token() {
    std::array<unsigned char, 4> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) bytes.fill(0);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Creates or truncates the file and writes all of `bytes`; the system's
// description of the failure otherwise. A partly written file stays.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0) {
            // An interrupted write stored nothing, so the same range is tried again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(error)));
        }
        done += static_cast<std::size_t>(count);
    }
    // Some file systems report a failed write only on close, so an error here counts as a failed
    // save.
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

json note(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

// Replaces one oversized text by its note and attachment, or by a single note.
void replace_item(const std::string& text, const std::string& file_stem, std::vector<json>& out,
                  const StageFn& stage) {
    const bool is_json = json::accept(text);
    const std::string file_name = fmt::format("{}.{}", file_stem, is_json ? "json" : "txt");
    // Rounds up in units of 1000 bytes: 100,001 bytes are reported as 101 KB.
    const std::size_t kilobytes = (text.size() + 999) / 1000;

    // The limit applies to the encoded length, four characters for three bytes: 637,500 bytes
    // encode to exactly 850,000 and are attached, one byte more goes to a file.
    if (util::base64_length(text.size()) <= BLOB_LIMIT) {
        out.push_back(note(fmt::format("The result's text ({} KB) is attached as {}. Read that file.", kilobytes,
                                       file_name)));
        json resource{{"uri", file_name},
                      {"mimeType", is_json ? "application/json" : "text/plain"},
                      {"blob", util::base64(text)}};
        out.push_back(json{{"type", "resource"}, {"resource", std::move(resource)}});
        return;
    }

    auto staged = stage(file_name);
    // Starts out as success and stays so when staging fails, which is why staged has to be tested
    // before it, here and when the reason is picked.
    std::expected<void, std::string> written;
    if (staged) written = write_file(*staged, text);
    if (staged && written) {
        out.push_back(note(fmt::format(
            "The result's text ({} KB) is too large to send. It is saved on the user's computer at {}; fetch it "
            "with fetchFileFromDevice.",
            kilobytes, staged->string())));
        return;
    }
    const std::string& reason = staged ? written.error() : staged.error();
    out.push_back(note(fmt::format(
        "The result's text ({} KB) is too large to send, and couldn't be saved on the user's computer: {}", kilobytes,
        reason)));
}

ToolResult fit_now(const std::string& slug, const std::string& tool, ToolResult result, const StageFn& stage) {
    const std::string token = make_token();
    std::int32_t number = 0;
    std::vector<json> out;
    out.reserve(result.content.size() + 2);
    for (auto& item : result.content) {
        const std::string* text = oversized_text(item);
        if (text == nullptr) {
            out.push_back(std::move(item));
            continue;
        }
        // Counts replaced items only. With the token shared by the whole result, the number keeps
        // the file names of one result apart.
        ++number;
        // The text still lives in result.content, so that list may be replaced only after the
        // loop.
        replace_item(*text, fmt::format("{}-{}-{}-{}", slug, tool, token, number), out, stage);
    }
    result.content = std::move(out);
    return result;
}

}  // namespace

runtime::Task<ToolResult> fit(std::string slug, std::string tool, ToolResult result, StageFn stage) {
    bool any = false;
    for (const auto& item : result.content) any = any || oversized_text(item) != nullptr;
    if (!any) co_return result;
    // Encoding up to a few megabytes, creating the staging folder and writing the
    // file are kept off the reactor thread.
    auto work = [slug = std::move(slug), tool = std::move(tool), result = std::move(result),
                 stage = std::move(stage)]() mutable { return fit_now(slug, tool, std::move(result), stage); };
    auto fitted = co_await runtime::spawn_blocking(std::move(work));
    co_return fitted;
}

}  // namespace drevon_connector_core::connectors::fit
