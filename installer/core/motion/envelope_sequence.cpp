#include "envelope_sequence.hpp"

namespace zelvo_installer {

EnvelopeSequence::EnvelopeSequence(Scheduler& scheduler, SequenceModel model, SequenceActions actions,
                                   std::function<bool()> reduce_motion, SequenceTimings timings)
    : scheduler_(scheduler),
      model_(std::move(model)),
      actions_(std::move(actions)),
      reduce_motion_(std::move(reduce_motion)),
      timings_(timings),
      colour_(scheduler, model_.complete, [this](TaskRun& run, bool key) { colour_task(run, key); }),
      envelope_(scheduler, model_.closing, [this](TaskRun& run, bool key) { envelope_task(run, key); }) {}

EnvelopeSequence::~EnvelopeSequence() { stop(); }

void EnvelopeSequence::start() {
    if (started_) return;
    started_ = true;
    blend_side_ = model_.complete();
    blend_.set(blend_side_ ? 1.0 : 0.0);
    colour_.start();
    envelope_.start();
    changed();
}

void EnvelopeSequence::model_changed() {
    if (!started_ || pending_refresh_) return;
    pending_refresh_ = scheduler_.call_after(0, [this] {
        pending_refresh_.reset();
        refresh();
    });
}

void EnvelopeSequence::stop() {
    colour_.stop();
    envelope_.stop();
    if (pending_refresh_) scheduler_.cancel(*pending_refresh_);
    pending_refresh_.reset();
}

bool EnvelopeSequence::moving(Micros now) const {
    return flap_.moving(now) || card_.moving(now) || blend_.moving(now);
}

void EnvelopeSequence::refresh() {
    // The colours follow `complete` on their own ease-in-out blend; the hold of
    // the colour task lasts exactly as long.
    const bool complete = model_.complete();
    if (complete != blend_side_) {
        blend_side_ = complete;
        const Micros duration = reduce_motion() ? timings_.colour_duration_reduced : timings_.colour_duration;
        blend_.animate_to(complete ? 1.0 : 0.0, scheduler_.now(), duration, kEaseInOut);
    }
    colour_.refresh();
    envelope_.refresh();
    changed();
}

void EnvelopeSequence::colour_task(TaskRun& run, bool complete) {
    if (!complete) {
        finished_color_transition_ = false;
        changed();
        return;
    }
    const Micros hold = reduce_motion() ? timings_.colour_duration_reduced : timings_.colour_duration;
    run.wait(hold, [this] {
        finished_color_transition_ = true;
        changed();
        model_.request_closing();
    });
}

void EnvelopeSequence::envelope_task(TaskRun& run, bool closing) {
    if (!closing) {
        // Open already: the install was started by the first opening.
        if (unfolded()) return;
        if (reduce_motion()) {
            flap_.set(kFlapOpenAngle);
            card_.set(kCardUpOffset);
            changed();
            opening_wait_for_install(run);
            return;
        }
        run.wait(timings_.flap_delay, [this, &run] {
            flap_.animate_to(kFlapOpenAngle, scheduler_.now(), timings_.flap_duration, kFlapCurve);
            changed();
            run.wait(timings_.card_delay, [this, &run] {
                card_.animate_to(kCardUpOffset, scheduler_.now(), timings_.card_duration, kCardCurve);
                changed();
                opening_wait_for_install(run);
            });
        });
        return;
    }

    if (reduce_motion()) {
        closing_finish();
        return;
    }
    // The closing runs its full length whatever the envelope's state, so a fold
    // requested before the flap opened still takes the same time.
    card_.animate_to(kCardDownOffset, scheduler_.now(), timings_.card_duration, kCardCurve);
    changed();
    run.wait(timings_.card_duration, [this, &run] {
        flap_.animate_to(kFlapClosedAngle, scheduler_.now(), timings_.flap_duration, kFlapCurve);
        changed();
        run.wait(timings_.flap_duration, [this] { closing_finish(); });
    });
}

void EnvelopeSequence::opening_wait_for_install(TaskRun& run) {
    const Micros delay = reduce_motion() ? timings_.install_delay_reduced : timings_.install_delay;
    run.wait(delay, [this, &run] {
        // A close requested in the meantime may not have restarted this task
        // yet (the model is read a moment after it announces a write), so the
        // model itself decides.
        if (run.cancelled() || model_.closing()) return;
        model_.install();
    });
}

void EnvelopeSequence::closing_finish() {
    if (model_.complete()) {
        if (actions_.open_connector) actions_.open_connector();
    } else if (actions_.on_folded) {
        actions_.on_folded();
    }
}

void EnvelopeSequence::changed() {
    if (actions_.changed) actions_.changed();
}

}  // namespace zelvo_installer
