// The async toolkit: wake-ups that must not get lost, cancellation that must
// release what a task holds, and time limits that must not leave work running.
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "runtime/async_mutex.hpp"
#include "runtime/block_on.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fan_out.hpp"
#include "runtime/interval.hpp"
#include "runtime/queue.hpp"
#include "runtime/reactor.hpp"
#include "runtime/shared_result.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "support/eventually.hpp"

using namespace drevon_connector_core::runtime;
using namespace std::chrono_literals;
using drevon_connector_core::testing::settle;

// g++ 12 destroys the temporaries of a full-expression that holds a co_await
// twice: values with a destructor that matters are compared in a statement of
// their own, never inside an assertion around a co_await.

namespace {

// An engaged optional, also of an optional (CTAD would copy that instead).
template <class T>
std::optional<T> some(T value) {
    // Spelling out the type keeps nested results apart: some(std::optional<int>()) is an engaged
    // outer optional around an empty inner one, which is what a timed join gives when the task
    // ended in time but without a value.
    return std::optional<T>(std::move(value));
}

// Sets a flag when destroyed: stands for a lock, child process or temp file an
// operation holds while it is cancelled.
// Tells which thread destroyed it.
struct DropThread {
    // The promise is borrowed by pointer, so it has to outlive the object that will report to it.
    explicit DropThread(std::promise<std::thread::id>& where) : where(&where) {}
    // Moving empties the source, so one object in a chain of moves still reports. Two reports to
    // the same promise would throw out of a destructor and end the process.
    DropThread(DropThread&& other) noexcept : where(std::exchange(other.where, nullptr)) {}
    ~DropThread() {
        if (where) where->set_value(std::this_thread::get_id());
    }
    std::promise<std::thread::id>* where;
};

// The flag is borrowed and set by whichever object still points to it when it dies; moved-from
// objects stay silent. It is atomic because the frame holding the guard may be unwound on another
// thread than the one that reads it.
struct DropFlag {
    explicit DropFlag(std::atomic<bool>& flag) : flag(&flag) {}
    DropFlag(DropFlag&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
    ~DropFlag() {
        if (flag) flag->store(true);
    }
    std::atomic<bool>* flag;
};

// The guard lives in the coroutine frame, so the flag is set both after a normal return and when
// the sleep is cancelled. The flag itself is taken by reference and must outlive the task.
Task<int> hold_then_answer(std::atomic<bool>& dropped, Duration delay, int answer) {
    DropFlag guard(dropped);
    co_await sleep_for(delay);
    co_return answer;
}

// An hour stands for never: a test that gets past this sleep has done so by cancelling it.
Task<void> hold_forever(std::atomic<bool>& dropped) {
    DropFlag guard(dropped);
    co_await sleep_for(1h);
}

}  // namespace

// ---------------------------------------------------------------------------
// Watch channel

TEST(Watch, send_without_receivers_succeeds_and_a_new_receiver_has_seen_the_current_value) {
    block_on([]() -> Task<void> {
        WatchSender<int> tx(1);
        tx.send(2);
        EXPECT_EQ(tx.current(), 2);

        auto rx = tx.subscribe();
        EXPECT_EQ(rx.borrow(), 2);
        EXPECT_FALSE(rx.has_changed());
        // Nothing was sent since the subscription, so the limit expires and the result is empty.
        // An engaged result would count as true here even if it held false.
        EXPECT_FALSE(co_await timeout(20ms, rx.changed())) << "the value at subscription counts as seen";

        tx.send(2);  // an unchanged value still wakes
        // The outer optional says the wait ended in time, the bool inside says why: true for a new
        // value, false for a closed channel.
        EXPECT_EQ(co_await timeout(5s, rx.changed()), std::optional<bool>(true));
        EXPECT_EQ(rx.borrow(), 2);
    }());
}

TEST(Watch, receivers_learn_when_the_last_sender_is_gone) {
    block_on([]() -> Task<void> {
        auto executor = co_await current_executor();
        // Optionals let the test end each sender at a chosen point with reset. The second is
        // copied from the first, so both feed the same channel and either one keeps it open.
        std::optional<WatchSender<int>> first(std::in_place, 0);
        std::optional<WatchSender<int>> second(*first);
        auto behind = first->subscribe();  // will miss the last value
        // The receiver goes in as a parameter and not as a capture: the closure is a temporary
        // that dies with this statement, while the coroutine goes on and keeps its parameters in
        // its own frame. The other spawned lambdas follow the same rule.
        auto waiting = spawn(executor, [](WatchReceiver<int> rx) -> Task<bool> {
            co_return co_await rx.changed();
        }(first->subscribe()));
        // Gives the spawned task its turn to reach the wait; otherwise the reset below could come
        // before anybody is waiting.
        co_await settle();

        first.reset();
        co_await settle();
        EXPECT_FALSE(waiting.is_finished()) << "one sender is still there";

        second->send(5);
        second.reset();
        // Both layers are engaged: the join ended in time and the task returned true. The 5 counts
        // as a change although its sender was gone right after.
        EXPECT_EQ(co_await timeout(5s, waiting.join()), some(std::optional<bool>(true)));

        // A value sent just before the channel closed is still delivered, then the close.
        EXPECT_TRUE(co_await behind.changed());
        EXPECT_EQ(behind.borrow(), 5);
        // The call above already took the 5, so all that is left to report is the close.
        EXPECT_FALSE(co_await behind.changed());
        EXPECT_TRUE(behind.is_closed());

        // A receiver already waiting when the last sender goes learns it too.
        std::optional<WatchSender<int>> only(std::in_place, 0);
        auto parked = spawn(executor, [](WatchReceiver<int> rx) -> Task<bool> {
            co_return co_await rx.changed();
        }(only->subscribe()));
        // The receiver has to be parked before the reset, or this would test a channel that was
        // closed before the wait began.
        co_await settle();
        only.reset();
        EXPECT_EQ(co_await timeout(5s, parked.join()), some(std::optional<bool>(false)));
    }());
}

// The receiver runs on this thread inside block_on, the sender on its own, and seen is the
// handshake between them: the receiver stores what it took and the sender moves on once seen
// reaches i. After a lost wake-up both would stand still, so the receiver's limit turns that into
// a returned value.
TEST(Watch, no_wakeup_is_lost_when_a_send_from_another_thread_races_the_receiver_about_to_wait) {
    constexpr int rounds = 10000;
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    std::atomic<int> seen{0};
    std::atomic<bool> give_up{false};

    // Each send waits only until the receiver has taken the previous value, so it
    // lands while the receiver is on its way back into `changed`.
    std::thread sender([&] {
        for (int i = 1; i <= rounds && !give_up.load(); ++i) {
            tx.send(i);
            while (seen.load() < i && !give_up.load()) std::this_thread::yield();
        }
    });
    int stalled_at = block_on([&]() -> Task<int> {
        while (seen.load() < rounds) {
            // An empty result means that no wake came. If the send of 42 went unnoticed, seen is
            // still 41 and that is returned.
            if (!co_await timeout(10s, rx.changed())) co_return seen.load();
            // The sender holds back until this store, so the borrowed value is the one just sent
            // and none is skipped.
            seen.store(rx.borrow());
        }
        // Values run from 0 to 10000, so -1 can't be mistaken for a round that stalled.
        co_return -1;
    }());
    // Has to come before the join: after a stall the sender still spins on seen, which nobody
    // advances any more.
    give_up.store(true);
    sender.join();
    EXPECT_EQ(stalled_at, -1) << "the receiver missed the send after value " << stalled_at;
}

// ---------------------------------------------------------------------------
// Async mutex and the try-only semaphore

TEST(AsyncMutex, try_lock_fails_while_held_and_waiters_get_the_lock_in_arrival_order) {
    block_on([]() -> Task<void> {
        auto executor = co_await current_executor();
        AsyncMutex mutex;
        auto holder = mutex.try_lock();
        // The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not
        // contain, hence a macro of its own for checks that must stop the test.
        CO_ASSERT(holder);
        EXPECT_FALSE(mutex.try_lock());

        std::string order;
        std::vector<TaskHandle> waiters;
        for (char id : std::string("abcde")) {
            // The mutex and the string are passed by reference and live in the outer frame, which
            // joins each waiter before it ends.
            waiters.push_back(spawn(executor, [](AsyncMutex& mutex, std::string& order, char id) -> Task<void> {
                auto guard = co_await mutex.lock();
                order += id;
                co_await settle(3);  // hold it across a suspension
            }(mutex, order, id)));
            // Lets each waiter queue up before the next is spawned, so the arrival order is known
            // to be a, b, c, d, e.
            co_await settle();
        }
        // There is no suspension between this reset and the try_lock below, so the first waiter
        // has not run yet: the lock is already promised to it but not yet in use.
        holder.reset();
        EXPECT_FALSE(mutex.try_lock()) << "a queued waiter was handed the lock; try_lock must not barge in";
        // This checks that the joins end in time; the order string then tells whether the waiters
        // took turns properly.
        for (auto& waiter : waiters) EXPECT_TRUE(co_await timeout(5s, waiter.join()));
        EXPECT_EQ(order, "abcde");
        EXPECT_FALSE(mutex.is_locked());
        EXPECT_TRUE(mutex.try_lock());
    }());
}

// A waiter is aborted at every stage around the release: while still queued,
// right as the lock is handed to it, after it was handed. The next waiter must
// get the lock each time and the mutex must end up free.
TEST(AsyncMutex, a_waiter_aborted_around_the_release_never_keeps_the_lock_from_the_next) {
    // The two fields choose the interleaving of release and abort. With {false, 50} the abort is
    // long done when the lock is released; with {false, 0} it was just requested; with {true, 0}
    // the lock is handed over and its new owner aborted before it can run; with {true, 1} that
    // owner gets a round first.
    struct Case {
        bool release_first;
        int rounds_between;
    };
    for (Case c : {Case{false, 50}, Case{false, 0}, Case{false, 1}, Case{false, 2}, Case{false, 3}, Case{true, 0},
                   Case{true, 1}}) {
        SCOPED_TRACE(testing::Message() << "release_first=" << c.release_first << " rounds=" << c.rounds_between);
        // The capture of c works here because block_on returns before the temporary closure dies
        // at the end of the statement. A spawned coroutine outlives its statement and couldn't
        // rely on that.
        block_on([c]() -> Task<void> {
            auto executor = co_await current_executor();
            AsyncMutex mutex;
            auto holder = mutex.try_lock();
            // Returns true after having held the lock across several rounds, so a joined value of
            // true proves that the task did get the lock.
            auto locker = [](AsyncMutex& mutex) -> Task<bool> {
                auto guard = co_await mutex.lock();
                co_await settle(5);
                co_return true;
            };
            auto aborted = spawn(executor, locker(mutex));
            co_await settle();
            auto next = spawn(executor, locker(mutex));
            // By now both are queued, the one to be aborted ahead of the other, so the release is
            // meant for the task that goes away.
            co_await settle();

            if (c.release_first) {
                holder.reset();
                // Zero rounds skip the co_await altogether, so no other task can run between the
                // release and the abort.
                if (c.rounds_between) co_await settle(c.rounds_between);
                aborted.abort();
            } else {
                aborted.abort();
                if (c.rounds_between) co_await settle(c.rounds_between);
                holder.reset();
            }
            EXPECT_EQ(co_await timeout(5s, next.join()), some(std::optional<bool>(true)));
            // The result is ignored, since it may depend on where the abort landed. What counts is
            // that the task ended and that the lock is free afterwards.
            co_await timeout(5s, aborted.join());
            EXPECT_TRUE(aborted.is_finished());
            EXPECT_FALSE(mutex.is_locked());
        }());
    }
}

// The guard sits in the frame of a task that sleeps for an hour, so the lock can come back in time
// only through the unwinding of that frame. It is checked after the join, when the task has ended.
TEST(AsyncMutex, an_aborted_task_releases_the_lock_it_holds) {
    block_on([]() -> Task<void> {
        auto executor = co_await current_executor();
        AsyncMutex mutex;
        auto task = spawn(executor, [](AsyncMutex& mutex) -> Task<void> {
            auto guard = co_await mutex.lock();
            co_await sleep_for(1h);
        }(mutex));
        co_await settle();
        CO_ASSERT(mutex.is_locked());
        task.abort();
        EXPECT_TRUE(co_await timeout(5s, task.join()));
        EXPECT_FALSE(mutex.is_locked());
    }());
}

// The lock handed to a queued task whose executor is torn down before it
// resumes is passed on, not kept by a task that no longer exists.
TEST(AsyncMutex, a_lock_handed_to_a_task_destroyed_before_it_resumed_is_passed_on) {
    // Declared outside the block of the loop on purpose: destroying the loop destroys the queued
    // coroutine, and that gives the lock back to this mutex, which must still exist.
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    bool resumed = false;
    {
        asio::io_context io;
        asio::co_spawn(io, [](AsyncMutex& mutex, bool& resumed) -> Task<void> {
            auto guard = co_await mutex.lock();
            resumed = true;
        }(mutex, resumed), asio::detached);
        // Runs what is ready without blocking: the coroutine starts, finds the lock taken and
        // queues up.
        io.poll();
        holder.reset();  // handed to the queued task, which never runs again
    }
    // The frame was destroyed without being resumed, so the line after the lock never ran, and yet
    // the lock must be free again for the try_lock below.
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(mutex.try_lock());
}

// Sixteen tasks on four threads take the lock 200 times each, 3200 times together. Two tasks
// inside at once would show as a most of 2, and could also lose updates of total.
TEST(AsyncMutex, tasks_on_many_threads_never_hold_the_lock_together) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    int holders = 0;  // deliberately not atomic: only the lock protects it
    int most = 0;
    long total = 0;
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < 16; ++t) {
        tasks.push_back(spawn(pool.get_executor(), [](AsyncMutex& mutex, int& holders, int& most, long& total) -> Task<void> {
            for (int i = 0; i < 200; ++i) {
                auto guard = co_await mutex.lock();
                most = std::max(most, ++holders);
                // Suspends with the lock held, which gives other tasks time to collide, and may
                // resume on another pool thread. The lock therefore has to belong to the task and
                // not to a thread.
                co_await asio::post(co_await current_executor(), asio::use_awaitable);
                ++total;
                --holders;
            }
        }(mutex, holders, most, total)));
    }
    block_on([&]() -> Task<void> {
        for (auto& task : tasks) EXPECT_TRUE(co_await timeout(30s, task.join()));
    }());
    // Waits for the pool threads to end, so the plain counters are read below when no thread can
    // still touch them.
    pool.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, 16 * 200);
}

TEST(TrySemaphore, one_permit_at_a_time_and_a_moved_permit_releases_once) {
    TrySemaphore semaphore;
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_FALSE(semaphore.try_acquire());
    EXPECT_FALSE(semaphore.available());
    {
        // The permit now belongs to the inner object and comes back at the end of this block.
        // Destroying the emptied original in between must not free it, or two holders could exist
        // at once.
        auto moved = std::move(*permit);
        permit.reset();  // the moved-from permit must not release
        EXPECT_FALSE(semaphore.available());
        EXPECT_FALSE(semaphore.try_acquire());
    }
    EXPECT_TRUE(semaphore.available());
    EXPECT_TRUE(semaphore.try_acquire());
}

// ---------------------------------------------------------------------------
// Queue

TEST(Queue, senders_learn_it_closed_and_queued_items_are_still_received) {
    block_on([]() -> Task<void> {
        {
            auto [tx, rx] = unbounded_queue<int>();
            EXPECT_TRUE(tx.send(1));
            EXPECT_TRUE(tx.send(2));
            // Closing from the receiving side refuses new items but keeps the two already queued,
            // so 1 and 2 are still received and 3 is turned away.
            rx.close();
            EXPECT_FALSE(tx.send(3));
            EXPECT_TRUE(tx.is_closed());
            EXPECT_EQ(co_await rx.recv(), std::optional(1));
            EXPECT_EQ(co_await rx.recv(), std::optional(2));
            // An empty result marks the end: closed and drained. The call returns instead of
            // waiting for an item that can't come.
            EXPECT_EQ(co_await rx.recv(), std::nullopt);
        }
        {
            auto [tx, rx] = unbounded_queue<int>();
            { auto gone = std::move(rx); }
            // The receiver was moved into a local of the small block above and died at its closing
            // brace. The name rx still exists here, but it no longer keeps the queue open.
            EXPECT_FALSE(tx.send(1)) << "the receiver is gone";
        }
    }());
}

TEST(Queue, the_receiver_learns_when_every_sender_is_gone) {
    block_on([]() -> Task<void> {
        auto executor = co_await current_executor();
        auto [tx, rx] = unbounded_queue<int>();
        // The sender is moved out of tx, not copied: a copy left in tx would keep the queue open
        // to the end of the test, and the receiver would wait for more.
        std::optional<QueueSender<int>> first(std::move(tx));
        std::optional<QueueSender<int>> second(*first);
        auto receiver = spawn(executor, [](QueueReceiver<int> rx) -> Task<std::vector<int>> {
            std::vector<int> got;
            while (auto item = co_await rx.recv()) got.push_back(*item);
            // Reached when recv gives an empty result, which happens once both senders are gone
            // and the queue is drained.
            co_return got;
        }(std::move(rx)));
        first->send(1);
        first.reset();
        co_await settle();
        second->send(2);
        co_await settle();
        EXPECT_FALSE(receiver.is_finished()) << "a sender is still there";
        second->send(3);
        second.reset();
        auto received = co_await timeout(5s, receiver.join());
        // The outer layer comes from timeout, the inner one from join. The 3 was sent right before
        // the last sender went and must still be in the list.
        EXPECT_EQ(received, some(some(std::vector<int>{1, 2, 3})));
    }());
}

TEST(Queue, closing_ends_a_receive_that_is_waiting) {
    block_on([]() -> Task<void> {
        auto executor = co_await current_executor();
        auto [tx, rx] = unbounded_queue<int>();
        // Takes the receiver by reference, unlike the test above, because the test closes that
        // same receiver while the task is waiting on it.
        auto receiver = spawn(executor, [](QueueReceiver<int>& rx) -> Task<std::optional<int>> {
            co_return co_await rx.recv();
        }(rx));
        co_await settle();
        rx.close();
        // Three layers: the join was in time, the task ended normally, and recv itself gave the
        // empty end-of-queue result.
        EXPECT_EQ(co_await timeout(5s, receiver.join()), some(some(std::optional<int>())));
        EXPECT_FALSE(tx.send(1));
    }());
}

// ---------------------------------------------------------------------------
// Shared result

TEST(SharedResult, every_waiter_gets_the_first_value_and_a_timed_out_waiter_leaves_quietly) {
    block_on([]() -> Task<void> {
        auto executor = co_await current_executor();
        // Copies share one result: the tasks get it by value and still wake when this object is
        // set.
        SharedResult<std::string> result;
        std::vector<JoinHandle<std::string>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(spawn(executor, [](SharedResult<std::string> result) -> Task<std::string> {
                co_return co_await result.wait();
            }(result)));
        // This fourth wait gives up while the three tasks may still be waiting. Its departure must
        // not disturb them, which the joins below check.
        EXPECT_EQ(co_await timeout(20ms, result.wait()), std::nullopt);

        // The first set wins and says so with true; a later one returns false and leaves the value
        // as it was.
        EXPECT_TRUE(result.set("first"));
        EXPECT_FALSE(result.set("second"));
        for (auto& waiter : waiters) {
            auto got = co_await timeout(5s, waiter.join());
            EXPECT_EQ(got, some(some(std::string("first"))));
        }
        EXPECT_EQ(co_await result.wait(), "first");
        EXPECT_EQ(result.get(), std::optional<std::string>("first"));
    }());
}

// ---------------------------------------------------------------------------
// Time limits, sleeps and task handles

TEST(Timeout, an_expired_limit_cancels_the_operation_and_it_has_unwound_when_timeout_returns) {
    block_on([]() -> Task<void> {
        std::atomic<bool> dropped{false};
        // The flag is checked right after this returns, without a join or a settle in between, so
        // the cancelled operation must be unwound by then and not just asked to stop.
        EXPECT_EQ(co_await timeout(10ms, hold_then_answer(dropped, 1h, 1)), std::nullopt);
        EXPECT_TRUE(dropped.load()) << "the operation still held its guard after the limit";

        dropped = false;
        EXPECT_FALSE(co_await timeout(10ms, hold_forever(dropped)));
        EXPECT_TRUE(dropped.load());

        dropped = false;
        // The other outcome: the operation ends within its limit, its value 7 comes through, and
        // its guard is gone as well.
        EXPECT_EQ(co_await timeout(5s, hold_then_answer(dropped, 0ms, 7)), std::optional(7));
        EXPECT_TRUE(dropped.load());
    }());
}

TEST(Timeout, an_exception_of_the_operation_propagates) {
    // The exception passes from the operation through timeout and the outer coroutine, and
    // block_on throws it to the caller.
    EXPECT_THROW(block_on([]() -> Task<void> {
                     co_await timeout(5s, []() -> Task<int> {
                         throw std::runtime_error("broken");
                         // Never reached, but needed: without a co_return the lambda would be a
                         // plain function that throws when called, before there is a task for
                         // timeout to run.
                         co_return 0;
                     }());
                 }()),
                 std::runtime_error);
}

TEST(Timeout, aborting_the_caller_cancels_the_operation_it_waits_for) {
    block_on([]() -> Task<void> {
        auto executor = co_await current_executor();
        std::atomic<bool> dropped{false};
        auto task = spawn(executor, [](std::atomic<bool>& dropped) -> Task<void> {
            co_await timeout(1h, hold_forever(dropped));
        }(dropped));
        co_await settle();
        task.abort();
        // The inner optional is empty, as for an aborted task; std::monostate takes the place of a
        // value for a void task. The flag shows that the abort went through timeout to the
        // operation beneath it.
        EXPECT_EQ(co_await timeout(5s, task.join()), some(std::optional<std::monostate>()));
        EXPECT_TRUE(dropped.load());
    }());
}

TEST(Spawn, join_gives_the_value_and_none_for_an_aborted_or_failed_task_and_a_dropped_handle_does_not_abort) {
    block_on([]() -> Task<void> {
        auto executor = co_await current_executor();
        auto value = spawn(executor, []() -> Task<int> { co_return 4; }());
        EXPECT_EQ(co_await value.join(), std::optional(4));

        auto failed = spawn(executor, []() -> Task<int> {
            throw std::runtime_error("task failure");
            co_return 0;
        }());
        // The joiner gets an empty result and not the exception, so from here a failed task looks
        // the same as an aborted one.
        EXPECT_EQ(co_await failed.join(), std::nullopt);

        auto aborted = spawn(executor, []() -> Task<int> {
            co_await sleep_for(1h);
            co_return 1;
        }());
        // Comes right after the spawn with no suspension in between, so the task need not have
        // reached its sleep. The join has to end all the same.
        aborted.abort();
        EXPECT_EQ(co_await timeout(5s, aborted.join()), some(std::optional<int>()));

        // The handle of the task below is a temporary that is dropped at once, so this shared
        // result is the way left to see that the task went on and reached its set.
        SharedResult<int> done;
        { spawn(executor, [](SharedResult<int> done) -> Task<void> {
              co_await settle(3);
              done.set(9);
          }(done)); }
        EXPECT_EQ(co_await timeout(5s, done.wait()), std::optional(9));
    }());
}

// ---------------------------------------------------------------------------
// Interval

TEST(Interval, the_first_tick_is_immediate_and_the_next_waits_a_period) {
    block_on([]() -> Task<void> {
        // With a period of an hour, the second tick can't fall within the 20 ms that the test
        // waits for it.
        Interval interval(co_await current_executor(), 1h);
        EXPECT_TRUE(co_await timeout(5s, interval.tick()));
        EXPECT_FALSE(co_await timeout(20ms, interval.tick()));
    }());
}

// A run that takes many periods delays the ticks (runs never overlap) and the
// ticks it missed then come back to back, not one period apart.
TEST(Interval, ticks_missed_during_a_long_run_burst) {
    block_on([]() -> Task<void> {
        constexpr auto period = 30ms;
        constexpr int missed = 30;
        // Taken before the interval exists, so its schedule can't start earlier than this. The
        // lower bounds checked at the end depend on that order.
        auto created = Clock::now();
        Interval interval(co_await current_executor(), period);
        // Tick 0, due at once. Ticks 1 to 29 fall due during the 900 ms sleep that follows, and
        // the burst loop collects these 29.
        co_await interval.tick();
        co_await sleep_for(period * missed);  // one long run
        auto burst_start = Clock::now();
        for (int i = 0; i < missed - 1; ++i) co_await interval.tick();
        // Spread out, the 29 ticks would take at least 28 periods (timers never
        // fire early); back to back they take next to none.
        EXPECT_LT(Clock::now() - burst_start, period * (missed - 2))
            << "missed ticks were spread out instead of bursting";
        // The burst catches up with the schedule and stops there: tick n never
        // comes before n periods have passed.
        for (int n = missed; n < missed + 3; ++n) {
            // Ticks 30, 31 and 32 may not come before 900, 930 and 960 ms. An interval that went
            // on bursting would fail here.
            co_await interval.tick();
            EXPECT_GE(Clock::now() - created, period * n) << "tick " << n << " came early";
        }
    }());
}

// ---------------------------------------------------------------------------
// Bounded fan-out

TEST(BoundedAll, never_more_than_the_limit_in_flight_and_results_in_the_given_order) {
    block_on([]() -> Task<void> {
        // Plain integers are enough, since the tasks take turns on the one loop that block_on
        // runs.
        int in_flight = 0;
        int most = 0;
        std::vector<Task<int>> tasks;
        for (int i = 0; i < 12; ++i)
            tasks.push_back([](int i, int& in_flight, int& most) -> Task<int> {
                most = std::max(most, ++in_flight);
                // Task 0 sleeps 12 ms and task 11 just 1 ms, so the order of completion differs
                // from the order given and results stored as they arrive would be caught.
                co_await sleep_for(std::chrono::milliseconds(12 - i));  // later ones finish sooner
                --in_flight;
                co_return i * 10;
            }(i, in_flight, most));
        // The tasks start when they are awaited, not when they are created. Otherwise all twelve
        // would already have counted themselves in.
        auto results = co_await bounded_all(std::move(tasks), 3);
        // An exact match: more than 3 would break the limit, fewer would mean that it isn't used
        // to the full.
        EXPECT_EQ(most, 3);
        CO_ASSERT(results.size() == 12u);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], i * 10);

        // With no tasks there is nothing whose end could wake the caller, so an empty list has to
        // return by itself.
        std::vector<Task<int>> none;
        EXPECT_TRUE((co_await bounded_all(std::move(none), 3)).empty());
    }());
}

TEST(BoundedAll, a_failure_cancels_the_tasks_still_running_and_propagates) {
    std::atomic<bool> dropped{false};
    EXPECT_THROW(block_on([](std::atomic<bool>& dropped) -> Task<void> {
                     std::vector<Task<int>> tasks;
                     // Would sleep for an hour. With a limit of 2 it is in flight together with
                     // the failing task; with a limit of 1 the failure would have to wait for it.
                     tasks.push_back(hold_then_answer(dropped, 1h, 0));
                     tasks.push_back([]() -> Task<int> {
                         co_await sleep_for(1ms);
                         throw std::runtime_error("fan-out failure");
                     }());
                     co_await bounded_all(std::move(tasks), 2);
                 }(dropped)),
                 std::runtime_error);
    // The exception has left block_on by now, so the sleeping task must have been unwound before
    // the failure was passed on.
    EXPECT_TRUE(dropped.load());
}

// ---------------------------------------------------------------------------
// Blocking pool

TEST(SpawnBlocking, runs_off_the_calling_thread_and_hands_back_value_or_exception) {
    block_on([]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto worker = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, caller);
        // The work ran on another thread, but the coroutine must come back to the one it left, so
        // code after the co_await can go on using what belongs to its loop.
        EXPECT_EQ(std::this_thread::get_id(), caller) << "the caller resumes on its own executor";
        EXPECT_THROW(co_await spawn_blocking([] { throw std::runtime_error("blocking failure"); }),
                     std::runtime_error);
    }());
}

TEST(SpawnBlocking, a_cancelled_caller_stops_waiting_while_the_work_is_still_blocked) {
    std::promise<void> gate;
    // Receives true if the gate opened and false if the 10 s fallback ended the wait. The gate
    // opens after block_on has returned, so true proves that the caller came back while the work
    // was still blocked.
    std::promise<bool> finished;
    // A shared future can be copied, so the work keeps its own handle to the gate.
    auto gate_open = gate.get_future().share();
    asio::io_context io;  // outlives the gate, so its end need not wait for the work
    bool limit_hit = block_on(io, [&]() -> Task<bool> {
        // Opened by the test only after the time limit returned; the fallback
        // keeps a broken cancellation from hanging the test.
        auto blocked = [gate_open, &finished] {
            finished.set_value(gate_open.wait_for(10s) == std::future_status::ready);
        };
        auto in_time = co_await timeout(20ms, spawn_blocking(std::move(blocked)));
        // An empty result means that the limit expired, which is the outcome wanted here.
        co_return !in_time;
    }());
    gate.set_value();
    EXPECT_TRUE(limit_hit);
    // The get also waits until the work on the pool thread has reported, since that work refers to
    // the promise on this stack.
    EXPECT_TRUE(finished.get_future().get()) << "timeout waited for the blocked work instead of returning";
}

TEST(SpawnBlocking, what_the_work_captured_is_released_on_the_callers_loop_even_after_it_gave_up) {
    // A capture may hold the last reference to something of the loop (a host
    // with its strands): released on a pool thread, it could outlive the loop.
    for (bool caller_waits : {true, false}) {
        SCOPED_TRACE(caller_waits ? "the caller waits" : "the caller gave up");
        Reactor reactor;
        std::promise<std::thread::id> loop_thread;
        std::promise<std::thread::id> released;
        auto released_on = released.get_future();
        // The coroutine uses the locals through this named closure, which therefore has to stay
        // until the task is done. A temporary closure would be gone before the loop thread runs
        // it.
        auto task = [&]() -> Task<void> {
            loop_thread.set_value(std::this_thread::get_id());
            // The probe is moved along with the closure, so the final owner reports its thread.
            // The 50 ms of work are far longer than the 1 ms limit, so in the second round the
            // caller has given up before the work ends.
            auto work = [drop = DropThread(released)] { std::this_thread::sleep_for(50ms); };
            if (caller_waits) co_await spawn_blocking(std::move(work));
            else co_await timeout(1ms, spawn_blocking(std::move(work)));
        };
        asio::co_spawn(reactor.executor(), task(), asio::detached);
        ASSERT_EQ(released_on.wait_for(10s), std::future_status::ready);
        // The same thread is expected in both rounds: giving up early must not change where the
        // captures are released.
        EXPECT_EQ(released_on.get(), loop_thread.get_future().get());
    }
}

// ---------------------------------------------------------------------------
// A loop destroyed under waiting tasks

TEST(LoopShutdown, a_task_still_waiting_is_freed_with_its_loop_and_a_late_wake_does_nothing) {
    std::atomic<bool> task_freed{false};
    // Shared between the test and the task, so it survives the loop and the late wake can be tried
    // on it.
    auto waiter = std::make_shared<detail::Waiter>();
    {
        asio::io_context io;
        asio::co_spawn(io, [](std::shared_ptr<detail::Waiter> waiter, std::atomic<bool>& freed) -> Task<void> {
            DropFlag guard(freed);
            co_await waiter->wait();
        }(waiter, task_freed), asio::detached);
        // Long enough for the task to start and park on the waiter. Nothing wakes it, so it can
        // end only with the loop.
        io.run_for(20ms);
        ASSERT_FALSE(task_freed.load());
    }
    EXPECT_TRUE(task_freed.load()) << "the parked task leaked with its loop";
    // False says that there was nobody to wake: the parked task is gone, and the wake must not
    // post to a loop that no longer exists.
    EXPECT_FALSE(waiter->wake()) << "a wake after the loop ended must not reach it";
}

// One promise per step: started says that the work is on a pool thread, gate keeps it there until
// the opener lets it go, and released tells which thread destroyed its captures. The opener is
// declared outside the block so that it can be joined after the loop is gone.
TEST(LoopShutdown, blocking_work_that_ends_while_its_loop_is_destroyed_hands_back_to_the_destroying_thread) {
    std::atomic<bool> task_freed{false};
    std::promise<void> started;
    std::promise<void> gate;
    std::promise<std::thread::id> released;
    auto released_on = released.get_future();
    std::thread opener;
    {
        asio::io_context io;
        auto task = [&]() -> Task<void> {
            DropFlag guard(task_freed);
            auto work = [&started, open = gate.get_future(), drop = DropThread(released)] {
                started.set_value();
                open.wait();
            };
            co_await spawn_blocking(std::move(work));
        };
        asio::co_spawn(io, task(), asio::detached);
        // Nobody else runs this loop, so the test drives it in short slices until the work has
        // begun. Leaving the block sooner would destroy the loop before the work is on the pool.
        auto running = started.get_future();
        while (running.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
        // The work ends while the loop is being destroyed: it may neither wake
        // the task on the dead loop nor release its captures on its own thread.
        opener = std::thread([&gate] {
            // Gives this thread time to leave the block and begin destroying the loop, so that the
            // work ends in the middle of it.
            std::this_thread::sleep_for(100ms);
            gate.set_value();
        });
    }
    opener.join();
    EXPECT_TRUE(task_freed.load());
    ASSERT_EQ(released_on.wait_for(10s), std::future_status::ready);
    // The loop was destroyed on this thread, so this is where the captures must have been
    // released, not on the pool thread that ran the work.
    EXPECT_EQ(released_on.get(), std::this_thread::get_id());
}
