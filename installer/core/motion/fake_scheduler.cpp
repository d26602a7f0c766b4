/*
 * Fires pending timers in due order, stepping the clock from one due time to the next.
 */
#include <algorithm>

#include "scheduler.hpp"

namespace zelvo_installer {

Scheduler::TimerId FakeScheduler::call_after(Micros delay, std::function<void()> action) {
    const TimerId id = next_id_++;
    timers_.emplace(std::pair{now_ + std::max<Micros>(delay, 0), id}, std::move(action));
    return id;
}

void FakeScheduler::cancel(TimerId id) {
    std::erase_if(timers_, [id](const auto& entry) { return entry.first.second == id; });
}

void FakeScheduler::advance(Micros step) {
    const Micros end = now_ + std::max<Micros>(step, 0);
    // The first entry is looked up afresh each round: in advance(100) from 0, a timer due at 30
    // may set a 50 delay, which fires at 80.
    while (!timers_.empty() && timers_.begin()->first.first <= end) {
        auto entry = timers_.extract(timers_.begin());
        now_ = std::max(now_, entry.key().first);
        entry.mapped()();
    }
    now_ = end;
}

}  // namespace zelvo_installer
