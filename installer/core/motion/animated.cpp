/*
 * Interpolates between two values by the elapsed share of the duration, where a zero duration
 * means at rest.
 */
#include "animated.hpp"

namespace zelvo_installer {

double Animated::value(Micros now) const {
    if (duration_ <= 0 || now >= start_ + duration_) return to_;
    if (now <= start_) return from_;
    const double fraction = static_cast<double>(now - start_) / static_cast<double>(duration_);
    return from_ + (to_ - from_) * curve_(fraction);
}

void Animated::set(double value) {
    from_ = value;
    to_ = value;
    duration_ = 0;
}

void Animated::animate_to(double value, Micros now, Micros duration, TimingCurve curve) {
    if (duration <= 0) {
        set(value);
        return;
    }
    // Sampled before the fields change: a slide from 240 to 140 that now shows 200 turns back from
    // 200.
    from_ = this->value(now);
    to_ = value;
    start_ = now;
    duration_ = duration;
    curve_ = curve;
}

}  // namespace zelvo_installer
