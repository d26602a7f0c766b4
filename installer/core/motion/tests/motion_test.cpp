// The envelope's motion on a fake clock: timing curves, animated values, keyed
// tasks and the whole open/close sequence as one timeline table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "animated.hpp"
#include "envelope_sequence.hpp"
#include "keyed_task.hpp"
#include "scheduler.hpp"
#include "timing_curve.hpp"

namespace zelvo_installer {
namespace {

// Rounds to the nearest microsecond: a product that lands a hair below a whole number would lose
// one if it were only truncated.
constexpr Micros seconds(double s) { return static_cast<Micros>(std::llround(s * 1e6)); }

// Exact equality is fair here because the curve clamps its input and returns 0 or 1 as it stands,
// before any solving.
TEST(TimingCurve, EndPointsAreFixedAndOutsideValuesClamp) {
    for (const TimingCurve curve : {kEaseInOut, kFlapCurve, kCardCurve, TimingCurve{1, 0, 0, 1}}) {
        EXPECT_EQ(curve(0.0), 0.0);
        EXPECT_EQ(curve(1.0), 1.0);
        EXPECT_EQ(curve(-0.5), 0.0);
        EXPECT_EQ(curve(1.5), 1.0);
    }
}

// Inputs lie 0.0005 apart, far more than the solver's tolerance of 1e-7 in x, so the solved
// parameter t keeps rising. With y1 and y2 inside 0..1, y rises with t as well.
TEST(TimingCurve, EasingCurvesOnlyMoveForward) {
    for (const TimingCurve curve : {kEaseInOut, kFlapCurve, kCardCurve, TimingCurve{1, 0, 0, 1}}) {
        double previous = 0.0;
        for (int i = 1; i <= 2000; ++i) {
            const double value = curve(i / 2000.0);
            EXPECT_GE(value, previous - 1e-9) << "at " << i / 2000.0;
            previous = value;
        }
    }
}

// Reference values of the CSS cubic-bezier function, found by exhaustive
// bisection elsewhere. (1, 0, 0, 1) is flat in x at its middle, where Newton's
// method stalls and bisection has to finish.
TEST(TimingCurve, MatchesCssReferenceValues) {
    struct Case {
        TimingCurve curve;
        double x;
        double y;
        // Wider for (1, 0, 0, 1), where x = 0.5 + 4(t - 0.5)^3: near the middle, an x error of
        // 1e-7 can stand for about 0.003 in t. Input 0.5 itself starts the solver at t = 0.5 and
        // hits at once.
        double tolerance;
    };
    const Case cases[] = {
        {{0.25, 0.1, 0.25, 1}, 0.10, 0.094796306, 1e-6}, {{0.25, 0.1, 0.25, 1}, 0.50, 0.802403388, 1e-6},
        {{0.25, 0.1, 0.25, 1}, 0.90, 0.994316477, 1e-6}, {{0.42, 0, 0.58, 1}, 0.25, 0.129161931, 1e-6},
        {{0.42, 0, 0.58, 1}, 0.50, 0.5, 1e-6},           {{0.42, 0, 0.25, 1}, 0.50, 0.739657507, 1e-6},
        {{0.42, 0, 0.25, 1}, 0.75, 0.953344571, 1e-6},   {{0.9, 0.1, 1, 0}, 0.75, 0.110970766, 1e-6},
        {{1, 0, 0, 1}, 0.25, 0.029724606, 1e-5},         {{1, 0, 0, 1}, 0.50, 0.5, 1e-3},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.curve(c.x), c.y, c.tolerance) << "(" << c.curve.x1 << ", " << c.curve.y1 << ", "
                                                    << c.curve.x2 << ", " << c.curve.y2 << ") at " << c.x;
    }
}

// Times are passed in by hand, so no scheduler is needed. The first move starts at 1 s and lasts 1
// s; kEaseInOut is symmetric, so 1.5 s shows exactly half of the way.
TEST(Animated, PresentsTheCurveAndTakesOverAnInterruptedMoveFromWhereItIs) {
    Animated value{0.0};
    value.animate_to(100.0, seconds(1), seconds(1), kEaseInOut);
    EXPECT_EQ(value.target(), 100.0);
    EXPECT_EQ(value.value(seconds(1)), 0.0);
    EXPECT_NEAR(value.value(seconds(1.5)), 50.0, 1e-6);
    EXPECT_EQ(value.value(seconds(2)), 100.0);
    EXPECT_TRUE(value.moving(seconds(1.9)));
    // The end belongs to rest: at 2 s the value equals the target and no longer counts as moving.
    EXPECT_FALSE(value.moving(seconds(2)));

    value.set(0.0);
    value.animate_to(100.0, 0, seconds(1), kEaseInOut);
    const double shown = value.value(seconds(0.3));
    // Interrupts the second move 0.3 s in. The new move must begin at the value shown at that
    // instant, not at 0 or 100, or the picture would jump.
    value.animate_to(-20.0, seconds(0.3), seconds(1), kEaseInOut);
    EXPECT_EQ(value.target(), -20.0);
    EXPECT_DOUBLE_EQ(value.value(seconds(0.3)), shown);
    // At 0.8 s the new move is half done, so it has left `shown` on its way down to -20.
    EXPECT_LT(value.value(seconds(0.8)), shown);
    EXPECT_EQ(value.value(seconds(1.3)), -20.0);
}

// The first run's wait is due at 1 s, but the key changes at 0.5 s, so the second run's wait is
// due at 1.5 s. "done false" must therefore never appear in the log.
TEST(KeyedTask, RestartsOnlyWhenTheKeyChangesAndCancelsTheOldRunsWait) {
    FakeScheduler clock;
    bool key = false;
    std::vector<std::string> log;
    KeyedTask task(clock, [&] { return key; }, [&](TaskRun& run, bool k) {
        log.push_back(std::string("start ") + (k ? "true" : "false"));
        // `k` is captured by value because the callback fires after the body has returned and its
        // parameter is gone.
        run.wait(seconds(1), [&log, k] { log.push_back(std::string("done ") + (k ? "true" : "false")); });
    });
    task.refresh();  // not started yet: nothing
    EXPECT_TRUE(log.empty());
    task.start();
    // A second start must not begin another run; it would show as an extra "start false".
    task.start();
    clock.advance(seconds(0.5));
    task.refresh();  // same key: the run goes on
    key = true;
    task.refresh();
    clock.advance(seconds(2));
    task.stop();
    // A key change after stop() must start nothing.
    key = false;
    task.refresh();
    clock.advance(seconds(2));
    EXPECT_EQ(log, (std::vector<std::string>{"start false", "start true", "done true"}));
}

// A model that announces each write before storing it, as the installation does.
struct FakeModel {
    FakeScheduler& clock;
    // Set once the sequence exists, since the sequence's own callbacks need the model first. It
    // must be set before set_closing or set_complete is called.
    EnvelopeSequence* sequence = nullptr;
    bool complete = false;
    bool closing = false;
    std::vector<std::pair<std::string, double>> events;

    void log(const std::string& what) { events.emplace_back(what, clock.now() / 1e6); }
    // Does not check whether `closing` is already set, so a second close logs a second "closing"
    // event.
    void set_closing() {
        // `closing` still holds its old value during this call, so a sequence that read it only
        // here would miss the change; it has to look again after the store.
        sequence->model_changed();
        closing = true;
        log("closing");
    }
    void set_complete() {
        sequence->model_changed();
        complete = true;
    }
};

struct Step {
    // Seconds since the view was shown. Steps are listed in rising order, because the loop moves
    // the clock to each in turn.
    double at;
    // close_unheard stores `closing` without the sequence hearing of it yet;
    // announce then tells it.
    enum Kind { close, close_unheard, announce, succeed, reduce_on } kind;
};

struct Timeline {
    const char* name;
    bool reduce_motion;
    std::vector<Step> steps;
    // Compared by position, so the order matters even between events at the same time.
    std::vector<std::pair<std::string, double>> events;
};

// Every call out of the sequence and every start of a movement, with its time
// in seconds from the moment the view was shown.
TEST(EnvelopeSequence, TimelineTable) {
    // The rows share a few intervals. The last wait before the install is 0.65 s (0.85 to 1.50),
    // or 0.15 s with reduced motion, so switching that on at 0.5 s gives 0.85 + 0.15 = 1.00.
    // Success leads to closing 3 s later, or 0.2 s with reduced motion. A fold counts from when
    // the sequence hears of the close: the flap follows the card by 0.65 s and the end comes after
    // 1.5 s, so hearing at 1.6 s gives 2.25 and 3.10.
    const Timeline timelines[] = {
        {"opens, installs and folds after a success",
         false,
         {{10.0, Step::succeed}},
         {{"flap opens", 0.30},
          {"card up", 0.85},
          {"install", 1.50},
          {"closing", 13.00},
          {"card down", 13.00},
          {"flap closes", 13.65},
          {"open connector", 14.50}}},
        {"reduce motion: open at once, short waits, no closing motion",
         true,
         {{10.0, Step::succeed}},
         {{"flap opens", 0.0}, {"card up", 0.0}, {"install", 0.15}, {"closing", 10.20}, {"open connector", 10.20}}},
        {"a close soon after showing: no install, nothing moves, folded 1.5 s later",
         false,
         {{0.1, Step::close}},
         {{"closing", 0.10}, {"folded", 1.60}}},
        {"a second close changes nothing",
         false,
         {{0.1, Step::close}, {0.5, Step::close}},
         {{"closing", 0.10}, {"closing", 0.50}, {"folded", 1.60}}},
        {"a close after the reveal but before the install: no install",
         false,
         {{1.2, Step::close}},
         {{"flap opens", 0.30},
          {"card up", 0.85},
          {"closing", 1.20},
          {"card down", 1.20},
          {"flap closes", 1.85},
          {"folded", 2.70}}},
        {"a close stored before the install is due but heard only after it: no install",
         false,
         {{1.4, Step::close_unheard}, {1.6, Step::announce}},
         {{"flap opens", 0.30},
          {"card up", 0.85},
          {"closing", 1.40},
          {"card down", 1.60},
          {"flap closes", 2.25},
          {"folded", 3.10}}},
        {"reduce motion switched on before the last wait shortens it",
         false,
         {{0.5, Step::reduce_on}},
         {{"flap opens", 0.30}, {"card up", 0.85}, {"install", 1.00}}},
    };

    for (const auto& timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        FakeScheduler clock;
        FakeModel model{clock, nullptr, false, false, {}};
        bool reduce = timeline.reduce_motion;
        // The last state seen by the change callback; both start false, matching a folded envelope
        // with its card hidden.
        bool unfolded = false;
        bool revealed = false;
        // The callbacks below must name the sequence while it is still being constructed, so they
        // go through this pointer, filled in afterwards.
        EnvelopeSequence* sequence_ptr = nullptr;
        EnvelopeSequence sequence(
            clock,
            {[&] { return model.complete; }, [&] { return model.closing; }, [&] { model.set_closing(); },
             [&] { model.log("install"); }},
            {[&] { model.log("open connector"); }, [&] { model.log("folded"); },
             [&] {
                 // The callback does not say what changed, so the state is compared with the last
                 // one seen and each turn is logged once. The flap is checked before the card,
                 // which puts "flap opens" first when both change together, as with reduced
                 // motion.
                 if (sequence_ptr->unfolded() != unfolded) {
                     unfolded = sequence_ptr->unfolded();
                     model.log(unfolded ? "flap opens" : "flap closes");
                 }
                 if (sequence_ptr->revealed() != revealed) {
                     revealed = sequence_ptr->revealed();
                     model.log(revealed ? "card up" : "card down");
                 }
             }},
            [&] { return reduce; });
        // Both pointers must be in place before start(), after which the callbacks may use them.
        sequence_ptr = &sequence;
        model.sequence = &sequence;

        sequence.start();
        for (const auto& step : timeline.steps) {
            clock.advance_to(seconds(step.at));
            switch (step.kind) {
                case Step::close: model.set_closing(); break;
                case Step::close_unheard:
                    // Skips model_changed(), so the install due at 1.5 s is held back only if the
                    // sequence reads `closing` itself at that moment.
                    model.closing = true;
                    model.log("closing");
                    break;
                case Step::announce: sequence.model_changed(); break;
                case Step::succeed: model.set_complete(); break;
                case Step::reduce_on: reduce = true; break;
            }
        }
        // Runs far past the last expected event, so that a late or repeated call shows up as an
        // extra entry.
        clock.advance(seconds(30));
        // Stops the test on a mismatch, since the loop below indexes both lists up to the length
        // of one.
        ASSERT_EQ(model.events.size(), timeline.events.size());
        for (std::size_t i = 0; i < model.events.size(); ++i) {
            EXPECT_EQ(model.events[i].first, timeline.events[i].first) << "event " << i;
            EXPECT_NEAR(model.events[i].second, timeline.events[i].second, 1e-9) << model.events[i].first;
        }
        EXPECT_FALSE(sequence.moving(clock.now()));
    }
}

// Samples positions rather than events. Values can be asked for a time ahead of the clock, which
// lets the curves be checked between scheduled steps.
TEST(EnvelopeSequence, PresentsTheTurnTheSlideAndTheBlendAlongTheirCurves) {
    FakeScheduler clock;
    bool complete = false;
    bool closing = false;
    EnvelopeSequence* self = nullptr;
    EnvelopeSequence sequence(clock,
                              {[&] { return complete; }, [&] { return closing; },
                               [&] {
                                   self->model_changed();
                                   closing = true;
                               },
                               [] {}},
                              {}, [] { return false; });
    self = &sequence;
    sequence.start();
    EXPECT_EQ(sequence.colour_blend(0), 0.0);
    EXPECT_FALSE(sequence.finished_color_transition());

    clock.advance_to(seconds(0.3));
    EXPECT_EQ(sequence.flap_angle(clock.now()), 0.0);
    // The turn lasts 0.85 s, so 0.425 s is its middle: kFlapCurve(0.5) is about 0.74, which gives
    // roughly -133 degrees.
    EXPECT_NEAR(sequence.flap_angle(seconds(0.3 + 0.425)), -180.0 * kFlapCurve(0.5), 1e-9);
    clock.advance_to(seconds(1.0));
    // The card starts moving while the flap is still turning.
    EXPECT_TRUE(sequence.moving(clock.now()));
    // The flap turns from 0.3 s to 1.15 s and the card sets off at 0.85 s, so at 1.0 s both are
    // under way.
    EXPECT_GT(sequence.flap_angle(clock.now()), -180.0);
    EXPECT_LT(sequence.card_offset(clock.now()), 240.0);
    clock.advance_to(seconds(1.5));
    EXPECT_EQ(sequence.flap_angle(clock.now()), -180.0);
    EXPECT_EQ(sequence.card_offset(clock.now()), 140.0);
    EXPECT_FALSE(sequence.moving(clock.now()));

    clock.advance_to(seconds(5.0));
    sequence.model_changed();
    complete = true;
    // No time passes, but work due at this very moment runs, which lets the sequence read
    // `complete` after it was stored.
    clock.advance(0);
    EXPECT_TRUE(sequence.moving(clock.now()));
    // The blend runs from 5 s to 8 s, so 6.5 s is its middle.
    EXPECT_NEAR(sequence.colour_blend(seconds(6.5)), 0.5, 1e-6);
    clock.advance_to(seconds(7.9));
    EXPECT_FALSE(sequence.finished_color_transition());
    clock.advance_to(seconds(8.0));
    EXPECT_EQ(sequence.colour_blend(clock.now()), 1.0);
    EXPECT_TRUE(sequence.finished_color_transition());
    // The end of the blend also asks the model to close, within the same instant.
    EXPECT_TRUE(closing);
}

// The card has been sliding for 0.15 s when the close arrives. The close callback stays empty
// because the test stores `closing` itself.
TEST(EnvelopeSequence, ACloseDuringTheSlideContinuesFromWhereTheCardIs) {
    FakeScheduler clock;
    bool closing = false;
    EnvelopeSequence* self = nullptr;
    EnvelopeSequence sequence(clock, {[] { return false; }, [&] { return closing; }, [] {}, [] {}}, {},
                              [] { return false; });
    self = &sequence;
    sequence.start();
    clock.advance_to(seconds(1.0));
    const double shown = sequence.card_offset(clock.now());
    // Makes sure the card really is between its two resting offsets; at either end, the continuity
    // check below would prove little.
    ASSERT_GT(shown, 140.0);
    ASSERT_LT(shown, 240.0);
    self->model_changed();
    closing = true;
    clock.advance(0);
    // `revealed` flips at once, while the offset starts from where it was and grows back towards
    // 240.
    EXPECT_FALSE(sequence.revealed());
    EXPECT_DOUBLE_EQ(sequence.card_offset(clock.now()), shown);
    EXPECT_GT(sequence.card_offset(seconds(1.1)), shown);
}

}  // namespace
}  // namespace zelvo_installer
