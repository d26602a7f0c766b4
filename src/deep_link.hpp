#pragma once
// Pairing links: "zelvo-drevon://pair?code=ABCD1234" hands a pairing code to the
// window, which asks the user before it pairs.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace drevon_connector_lib::deep_link {

// The pairing code of a link, or none when the text is not a pairing link with a
// non-empty "code" (the first "code" pair of the query counts).
std::optional<std::string> extract_pair_code(std::string_view link);

// The code of the last accepted pairing link, until the window takes it.
class PendingPairCode {
public:
    void store(std::string code) {
        std::lock_guard lock(mutex_);
        code_ = std::move(code);
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(code_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> code_;
};

// What handling a pairing link asks of the program; the shell wires these to the
// engine, the window and its events, tests and the fuzz target to recorders.
struct LinkServices {
    std::function<bool()> is_paired;
    PendingPairCode* pending = nullptr;
    std::function<void()> show_window;
    std::function<void(const std::string& event, const std::string& payload_json)> emit;
};

// One accepted code: while unpaired it is stored, the window shown and
// "deep-link-pair" sent with the code as a JSON string. A code that is not valid
// UTF-8 cannot be a pairing code (nor a JSON string): it is dropped with a warning
// that does not quote it. The code itself never reaches the log.
void handle_pair_link(const LinkServices& services, std::string code);

// A "deep-link://new-url" payload: a JSON array of link texts; anything else is
// ignored whole. Each link that yields a code is handled in order.
void handle_new_urls(const LinkServices& services, std::string_view payload_json);

}  // namespace drevon_connector_lib::deep_link
