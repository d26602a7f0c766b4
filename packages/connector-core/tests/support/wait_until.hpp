#pragma once
// Waiting, from a plain test thread, for a state another thread reaches.
#include <chrono>
#include <thread>

namespace drevon_connector_core::testing {

// Polls `condition` until it holds; false when it still fails after `limit`
// (a safety net against a hang, not a timing check).
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace drevon_connector_core::testing
