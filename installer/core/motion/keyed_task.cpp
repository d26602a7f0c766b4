#include "keyed_task.hpp"

namespace zelvo_installer {

void TaskRun::wait(Micros delay, std::function<void()> then) {
    if (cancelled_) return;
    if (timer_) scheduler_.cancel(*timer_);
    timer_ = scheduler_.call_after(delay, [this, then = std::move(then)] {
        timer_.reset();
        if (!cancelled_) then();
    });
}

void TaskRun::cancel() {
    cancelled_ = true;
    if (timer_) scheduler_.cancel(*timer_);
    timer_.reset();
}

void KeyedTask::start() {
    if (key_ || stopped_) return;
    launch(read_key_());
}

void KeyedTask::refresh() {
    if (!key_ || stopped_) return;
    const bool key = read_key_();
    if (key != *key_) launch(key);
}

void KeyedTask::stop() {
    stopped_ = true;
    if (run_) run_->cancel();
}

void KeyedTask::launch(bool key) {
    // The old run is cancelled before the new one starts and kept alive until
    // then, so nothing of it can still fire.
    if (run_) run_->cancel();
    key_ = key;
    run_ = std::make_unique<TaskRun>(scheduler_);
    body_(*run_, key);
}

}  // namespace zelvo_installer
