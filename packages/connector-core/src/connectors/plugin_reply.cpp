/*
 * Turns a plug-in's JSON answer, or the link error that took its place, into a tool result.
 * present_outcome sorts the link's errors into sentences and hands a reply to present, which picks
 * an image or text. Only an image over the limit leaves the coroutine's thread: shrink_capture
 * decodes, shrinks and encodes it on the blocking pool.
 */
#include "connectors/plugin_reply.hpp"

#include "connectors/capture/shrink.hpp"
#include "runtime/blocking.hpp"
#include "util/base64.hpp"

namespace drevon_connector_core::connectors::plugin_link {

using nlohmann::json;

namespace {

// Invalid UTF-8 in a string is replaced rather than thrown on, so a plug-in's odd bytes still
// produce a result.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ToolResult image(std::string data) {
    ToolResult result;
    result.content.push_back(json{{"data", std::move(data)}, {"mimeType", "image/png"}, {"type", "image"}});
    return result;
}

}  // namespace

ToolResult text(const json& value) { return text_result(dump(value)); }

ToolResult error(std::string message) { return text_result(std::move(message), true); }

std::optional<std::string> shrink_capture(std::string base64_png, std::size_t limit,
                                          const std::function<void(unsigned, unsigned)>& on_step) {
    auto bytes = util::base64_decode(base64_png);
    // Swapping with a temporary releases the memory at once, where clear() could keep the capacity
    // during the shrinking.
    std::string().swap(base64_png);
    if (!bytes) return std::nullopt;
    // The longest PNG file whose base64 text stays within `limit`.
    const std::size_t budget = limit / 4 * 3;
    // At the default limit the budget is 921600 / 4 * 3 = 691200 bytes, which encode to exactly
    // 921600 characters. Dividing first counts whole groups of four only: a limit of 10 gives 6
    // bytes, or 8 characters.
    auto shrunk = capture::shrink_png(*bytes, budget, on_step);
    if (!shrunk) return std::nullopt;
    // Frees the decoded original before the encoded text is allocated.
    bytes.reset();
    return util::base64(*shrunk);
}

runtime::Task<ToolResult> present(json result) {
    if (result.is_object()) {
        auto found = result.find("image_data");
        if (found != result.end() && found->is_string()) {
            std::string data = std::move(found->get_ref<std::string&>());
            // Small captures pass untouched, without being decoded.
            if (data.size() <= IMAGE_TEXT_LIMIT) co_return image(std::move(data));
            // Named apart from the co_await (g++ 12 destroys such a lambda twice).
            auto shrinking =
                runtime::spawn_blocking([data = std::move(data)]() mutable { return shrink_capture(std::move(data)); });
            auto shrunk = co_await std::move(shrinking);
            if (!shrunk) co_return error(std::string(TOO_DETAILED));
            co_return image(std::move(*shrunk));
        }
        auto success = result.find("success");
        // Only a boolean false counts as failure; a missing "success", or one of another type,
        // leaves the result unmarked.
        const bool failed = success != result.end() && success->is_boolean() && !success->get<bool>();
        if (failed) co_return text_result(dump(result), true);
    }
    co_return text(result);
}

runtime::Task<ToolResult> present_outcome(LinkResult<json> outcome, std::string not_connected, std::string interrupted) {
    if (outcome) {
        // Named apart from the co_await (g++ 12 destroys such a temporary twice).
        auto presenting = present(std::move(*outcome));
        co_return co_await std::move(presenting);
    }
    switch (outcome.error().kind) {
        case LinkError::Kind::NotConnected:
            co_return error(std::move(not_connected));
        case LinkError::Kind::Interrupted:
            co_return error(std::move(interrupted));
        case LinkError::Kind::Message:
            // The link's own sentence is used, after the switch.
            break;
    }
    co_return error(std::move(outcome.error().message));
}

}  // namespace drevon_connector_core::connectors::plugin_link
