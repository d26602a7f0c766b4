#pragma once
// The clock and timers the envelope's sequence runs on: GLib's main loop in the
// program, a fake clock in tests. Everything runs on one thread.
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace zelvo_installer {

// Microseconds on a monotonic clock.
using Micros = std::int64_t;

constexpr Micros milliseconds(std::int64_t ms) { return ms * 1000; }

class Scheduler {
   public:
    using TimerId = std::uint64_t;
    virtual ~Scheduler() = default;
    virtual Micros now() const = 0;
    // Runs `action` once, `delay` from now (0: soon, after the current call returns).
    virtual TimerId call_after(Micros delay, std::function<void()> action) = 0;
    // Forgets a timer that has not fired yet; unknown or fired ids are ignored.
    virtual void cancel(TimerId id) = 0;
};

// A clock that moves only when told to. Timers due at the same time fire in the
// order they were set; a timer set while firing others waits for its own time
// (a zero delay fires within the same advance).
class FakeScheduler final : public Scheduler {
   public:
    Micros now() const override { return now_; }
    TimerId call_after(Micros delay, std::function<void()> action) override;
    void cancel(TimerId id) override;
    // Moves the clock forward to now + step, firing every timer that falls due.
    void advance(Micros step);
    void advance_to(Micros when) { advance(when - now_); }
    std::size_t pending() const { return timers_.size(); }

   private:
    Micros now_ = 0;
    TimerId next_id_ = 1;
    // Ordered by (due time, id): same-time timers keep the order they were set.
    std::map<std::pair<Micros, TimerId>, std::function<void()>> timers_;
};

}  // namespace zelvo_installer
