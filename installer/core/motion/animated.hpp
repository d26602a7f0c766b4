#pragma once
// One animatable number: the logical target that the program's state holds and
// the presented value that a frame shows, sampled at the frame's time.
#include "scheduler.hpp"
#include "timing_curve.hpp"

namespace zelvo_installer {

class Animated {
   public:
    explicit Animated(double value = 0.0) : from_(value), to_(value) {}

    double target() const { return to_; }
    double value(Micros now) const;
    bool moving(Micros now) const { return duration_ > 0 && now < start_ + duration_; }

    // Jumps to `value` at once, ending any animation.
    void set(double value);
    // Moves to `value` over `duration` along `curve`. An animation still running
    // is taken over from where it is presented now, so the picture never jumps.
    void animate_to(double value, Micros now, Micros duration, TimingCurve curve);

   private:
    double from_;
    double to_;
    Micros start_ = 0;
    Micros duration_ = 0;
    TimingCurve curve_{};
};

}  // namespace zelvo_installer
