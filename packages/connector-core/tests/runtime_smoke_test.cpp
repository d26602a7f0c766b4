/*
 * Runs the coroutine primitives once inside a single block_on call and adds their results into one
 * number, so a primitive that hangs or returns a wrong value shows up.
 */
#include <gtest/gtest.h>

#include "runtime/async_mutex.hpp"
#include "runtime/block_on.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fan_out.hpp"
#include "runtime/interval.hpp"
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"

using namespace drevon_connector_core::runtime;
using namespace std::chrono_literals;

TEST(RuntimeSmoke, primitives_compile_and_run) {
    int value = block_on([]() -> Task<int> {
        auto ex = co_await current_executor();
        WatchSender<int> tx(1);
        auto rx = tx.subscribe();
        // The sender is passed as a parameter because parameters are copied into the coroutine,
        // while captures would die with the temporary lambda. The copy still reaches `rx`, which
        // was subscribed through the original.
        auto handle = spawn(ex, [](WatchSender<int> tx) -> Task<void> {
            co_await sleep_for(5ms);
            tx.send(7);
        }(tx));
        EXPECT_TRUE(co_await rx.changed());
        AsyncMutex mutex;
        { auto guard = co_await mutex.lock(); EXPECT_FALSE(mutex.try_lock()); }
        auto [qtx, qrx] = unbounded_queue<int>();
        qtx.send(3);
        auto got = co_await qrx.recv();
        auto slow = co_await timeout(5ms, sleep_for(1s));
        EXPECT_FALSE(slow);
        int blocking = co_await spawn_blocking([] { return 4; });
        std::vector<Task<int>> tasks;
        for (int i = 0; i < 5; ++i) tasks.push_back([](int i) -> Task<int> { co_return i; }(i));
        // At most two tasks run at once, yet results keep the order of the tasks.
        auto all = co_await bounded_all(std::move(tasks), 2);
        Interval interval(ex, 1ms);
        co_await interval.tick();
        co_await handle.join();
        co_return rx.borrow() + *got + blocking + all[4];
    }());
    // 7 from the watch, 3 from the queue, 4 from the blocking call and 4 from the last task.
    EXPECT_EQ(value, 18);
}
