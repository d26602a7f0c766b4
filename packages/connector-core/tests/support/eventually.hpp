#pragma once
// Small helpers for coroutine tests that drive a host or a spawned task.
#include <chrono>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

// gtest's ASSERT_* return, which a coroutine cannot: this one records the
// failure and ends the coroutine.
#define CO_ASSERT(condition)                              \
    if (!(condition)) {                                   \
        ADD_FAILURE() << "assertion failed: " #condition; \
        co_return;                                        \
    }

namespace drevon_connector_core::testing {

// Lets every ready handler run a few rounds, so spawned tasks reach their waits.
inline runtime::Task<void> settle(int rounds = 50) {
    auto executor = co_await runtime::current_executor();
    for (int i = 0; i < rounds; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Polls `condition` until it holds; false when it still fails after `limit`
// (a safety net against a hang, far above what any wait here needs).
inline runtime::Task<bool> eventually(std::function<bool()> condition,
                                      runtime::Duration limit = std::chrono::seconds(60)) {
    auto deadline = runtime::Clock::now() + limit;
    while (!condition()) {
        if (runtime::Clock::now() > deadline) co_return false;
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_return true;
}

}  // namespace drevon_connector_core::testing
