#pragma once
// The sequence's scheduler on GLib's main loop and monotonic clock (the clock
// GTK's frame clock uses too).
#include <glib.h>

#include <map>
#include <memory>

#include "scheduler.hpp"

namespace zelvo_installer {

class GlibScheduler final : public Scheduler {
   public:
    GlibScheduler() = default;
    ~GlibScheduler() override;
    GlibScheduler(const GlibScheduler&) = delete;
    GlibScheduler& operator=(const GlibScheduler&) = delete;

    Micros now() const override { return g_get_monotonic_time(); }
    TimerId call_after(Micros delay, std::function<void()> action) override;
    void cancel(TimerId id) override;

   private:
    struct Timer {
        GlibScheduler* owner;
        TimerId id;
        guint source = 0;
        std::function<void()> action;
    };
    static gboolean fire(gpointer data);

    TimerId next_id_ = 1;
    std::map<TimerId, std::unique_ptr<Timer>> timers_;
};

}  // namespace zelvo_installer
