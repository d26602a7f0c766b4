#pragma once
// The envelope's timed sequence without any drawing: the flap, the card and the
// colour blend as animated values, and the two keyed tasks that open the
// envelope and start the install, hold after a success, and fold it up again.
#include <functional>

#include "animated.hpp"
#include "keyed_task.hpp"
#include "scheduler.hpp"

namespace zelvo_installer {

// What the sequence reads from and does to the installation model.
struct SequenceModel {
    std::function<bool()> complete;
    std::function<bool()> closing;
    std::function<void()> request_closing;  // sets closing to true
    std::function<void()> install;
};

struct SequenceActions {
    std::function<void()> open_connector;  // after a successful install
    std::function<void()> on_folded;       // after a closing without success
    std::function<void()> changed;         // something to draw changed or started to move
};

// The timings of the sequence; the defaults are the product's.
struct SequenceTimings {
    Micros flap_delay = milliseconds(300);       // before the flap opens
    Micros flap_duration = milliseconds(850);    // the flap's turn, either way
    Micros card_delay = milliseconds(550);       // from the flap's start to the card's
    Micros card_duration = milliseconds(650);    // the card's slide, either way
    Micros install_delay = milliseconds(650);    // after the card's reveal
    Micros install_delay_reduced = milliseconds(150);
    Micros colour_duration = milliseconds(3000);  // the success blend and hold
    Micros colour_duration_reduced = milliseconds(200);
};

inline constexpr double kFlapClosedAngle = 0.0;
inline constexpr double kFlapOpenAngle = -180.0;
inline constexpr double kCardDownOffset = 240.0;
inline constexpr double kCardUpOffset = 140.0;

class EnvelopeSequence {
   public:
    EnvelopeSequence(Scheduler& scheduler, SequenceModel model, SequenceActions actions,
                     std::function<bool()> reduce_motion, SequenceTimings timings = {});
    ~EnvelopeSequence();
    EnvelopeSequence(const EnvelopeSequence&) = delete;
    EnvelopeSequence& operator=(const EnvelopeSequence&) = delete;

    // The view was shown: both tasks start, the colours take the model's side.
    void start();
    // The model announced a write. Its observers hear of it before the value is
    // stored, so the values are read a moment later, not here.
    void model_changed();
    // The view went away: both tasks are cancelled.
    void stop();

    // Logical states.
    bool unfolded() const { return flap_.target() == kFlapOpenAngle; }
    bool revealed() const { return card_.target() == kCardUpOffset; }
    bool finished_color_transition() const { return finished_color_transition_; }

    // Presented values at a frame's time.
    double flap_angle(Micros now) const { return flap_.value(now); }
    double card_offset(Micros now) const { return card_.value(now); }
    double colour_blend(Micros now) const { return blend_.value(now); }  // 0 beige, 1 rose
    bool moving(Micros now) const;

   private:
    void refresh();
    void colour_task(TaskRun& run, bool complete);
    void envelope_task(TaskRun& run, bool closing);
    void opening_wait_for_install(TaskRun& run);
    void closing_finish();
    void changed();
    bool reduce_motion() const { return reduce_motion_ && reduce_motion_(); }

    Scheduler& scheduler_;
    SequenceModel model_;
    SequenceActions actions_;
    std::function<bool()> reduce_motion_;
    SequenceTimings timings_;

    Animated flap_{kFlapClosedAngle};
    Animated card_{kCardDownOffset};
    Animated blend_{0.0};
    bool finished_color_transition_ = false;
    bool blend_side_ = false;  // the model's `complete` the colours follow
    bool started_ = false;
    std::optional<Scheduler::TimerId> pending_refresh_;

    KeyedTask colour_;
    KeyedTask envelope_;
};

}  // namespace zelvo_installer
