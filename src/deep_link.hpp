#pragma once
// Pairing links: "zelvo-drevon://pair?code=ABCD1234" hands a pairing code to the
// window, which asks the user before it pairs.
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

}  // namespace drevon_connector_lib::deep_link
