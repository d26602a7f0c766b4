#include "glib_scheduler.hpp"

namespace zelvo_installer {

GlibScheduler::~GlibScheduler() {
    for (auto& [id, timer] : timers_) g_source_remove(timer->source);
}

Scheduler::TimerId GlibScheduler::call_after(Micros delay, std::function<void()> action) {
    const TimerId id = next_id_++;
    auto timer = std::make_unique<Timer>(Timer{this, id, 0, std::move(action)});
    // GLib counts in milliseconds; rounding up never fires a wait early.
    const guint ms = delay <= 0 ? 0 : static_cast<guint>((delay + 999) / 1000);
    timer->source = g_timeout_add(ms, &GlibScheduler::fire, timer.get());
    timers_.emplace(id, std::move(timer));
    return id;
}

void GlibScheduler::cancel(TimerId id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    g_source_remove(found->second->source);
    timers_.erase(found);
}

gboolean GlibScheduler::fire(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    GlibScheduler* owner = timer->owner;
    auto node = owner->timers_.extract(timer->id);
    // The timer leaves the table before it runs, so the action may set or
    // cancel timers freely.
    node.mapped()->action();
    return G_SOURCE_REMOVE;
}

}  // namespace zelvo_installer
