#pragma once
// Tasks keyed on a value: a run starts with the key's value when the task is
// started, and whenever the key has changed since, the running run is cancelled
// and a new one starts with the new value.
#include <functional>
#include <memory>
#include <optional>

#include "scheduler.hpp"

namespace zelvo_installer {

// One run of a task. Its waits are timers on the scheduler; cancelling drops the
// pending wait, so a cancelled run does nothing more.
class TaskRun {
   public:
    explicit TaskRun(Scheduler& scheduler) : scheduler_(scheduler) {}
    ~TaskRun() { cancel(); }
    TaskRun(const TaskRun&) = delete;
    TaskRun& operator=(const TaskRun&) = delete;

    // Calls `then` after `delay` unless the run is cancelled first. A run waits
    // for one thing at a time.
    void wait(Micros delay, std::function<void()> then);
    void cancel();
    bool cancelled() const { return cancelled_; }

   private:
    Scheduler& scheduler_;
    std::optional<Scheduler::TimerId> timer_;
    bool cancelled_ = false;
};

class KeyedTask {
   public:
    using Body = std::function<void(TaskRun& run, bool key)>;
    KeyedTask(Scheduler& scheduler, std::function<bool()> read_key, Body body)
        : scheduler_(scheduler), read_key_(std::move(read_key)), body_(std::move(body)) {}

    // Starts the first run; does nothing once started.
    void start();
    // Re-reads the key: on a change, cancels the running run and starts another.
    void refresh();
    // Cancels the running run for good (the view went away).
    void stop();

   private:
    void launch(bool key);

    Scheduler& scheduler_;
    std::function<bool()> read_key_;
    Body body_;
    std::unique_ptr<TaskRun> run_;
    std::optional<bool> key_;
    bool stopped_ = false;
};

}  // namespace zelvo_installer
