// Pairing links come from any page or message. The reader never fails, a code it
// yields is never empty, and a code put into a link the way a sender would
// (form-encoded) comes back unchanged. The shell's whole handling of links runs
// too, on the text as one link and on the text as the event's payload: it never
// throws, and the window gets one valid JSON string holding exactly the stored
// code, or nothing.
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deep_link.hpp"
#include "fuzz_target.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace {

namespace deep_link = drevon_connector_lib::deep_link;

std::string form_encode(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// Runs the shell's handling of one "deep-link://new-url" payload and checks what
// reached the window.
void handle(const std::string& payload, bool paired) {
    deep_link::PendingPairCode pending;
    std::vector<std::string> sent;
    int shown = 0;
    const deep_link::LinkServices services{[paired] { return paired; }, &pending, [&shown] { ++shown; },
                                           [&sent](const std::string& name, const std::string& json_text) {
                                               if (name != "deep-link-pair") std::abort();
                                               sent.push_back(json_text);
                                           }};
    deep_link::handle_new_urls(services, payload);
    if (paired && (!sent.empty() || shown != 0)) std::abort();
    if (static_cast<int>(sent.size()) != shown) std::abort();
    const auto left = pending.take();
    if (sent.empty()) {
        if (left) std::abort();
        return;
    }
    for (const auto& json_text : sent) {
        if (!drevon_connector_core::util::is_valid_utf8(json_text)) std::abort();
        const auto value = nlohmann::json::parse(json_text, nullptr, false);
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) std::abort();
    }
    // The stored code is the last one sent.
    if (!left || nlohmann::json::parse(sent.back()).get<std::string>() != *left) std::abort();
}

}  // namespace

FUZZ_TARGET(pair_link) {
    // The handling logs a line per link; a fuzzing run would spend its time printing them.
    static const bool quiet = (drevon_connector_core::log::configure({}, spdlog::level::off), true);
    (void)quiet;
    const std::string text(zelvo_fuzz::as_text(data, size));
    const auto code = deep_link::extract_pair_code(text);
    if (code && code->empty()) std::abort();

    if (!text.empty()) {
        const auto back = deep_link::extract_pair_code("zelvo-drevon://pair?code=" + form_encode(text));
        if (back != text) std::abort();
    }

    const bool paired = size > 0 && (data[0] & 1);
    // The text as the event's payload, and as one link (with and without the
    // pairing-link prefix) in a well-formed payload.
    handle(text, paired);
    const auto as_links = nlohmann::json::array({text, "zelvo-drevon://pair?code=" + text})
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    handle(as_links, paired);
}
