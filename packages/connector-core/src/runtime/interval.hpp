#pragma once
// A periodic tick. The first tick completes at once; each later one at the next
// multiple of the period. Ticks missed while the caller was busy fire back to back
// (burst), and since the caller awaits each tick, runs never overlap.
#include <boost/asio/steady_timer.hpp>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

class Interval {
public:
    Interval(Executor executor, Duration period)
        : timer_(std::move(executor)), period_(period), next_(Clock::now()) {}

    // Waits for the next tick; throws operation_aborted when cancelled.
    Task<void> tick() {
        timer_.expires_at(next_);
        auto [error] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) throw_aborted();
        next_ += period_;
    }
    // Restarts the schedule: the next tick comes one period from now.
    void reset() { next_ = Clock::now() + period_; }
    Duration period() const { return period_; }

private:
    asio::steady_timer timer_;
    Duration period_;
    Clock::time_point next_;
};

}  // namespace drevon_connector_core::runtime
