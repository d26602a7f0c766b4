// The helper-process supervisor with real child processes (`sleep`) and idle
// periods in milliseconds: shared starts, stops that overtake a start or a
// lease, the idle timer, and no process left behind by any of it.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "connectors/supervisor.hpp"
#include "runtime/reactor.hpp"
#include "util/log.hpp"
#include "support/wait_until.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::worker;
using namespace std::chrono_literals;
using connectors::ConnectorError;
using connectors::Result;
using runtime::Task;
using drevon_connector_core::testing::wait_until;

namespace {

namespace asio = boost::asio;

// Dropping the helper ends its process, as a real helper's release does.
struct Helper {
    Helper() = default;  // futures of a result need one
    Helper(SharedProcess process, int pid) : process(std::move(process)), pid(pid) {}
    Helper(Helper&&) noexcept = default;
    Helper& operator=(Helper&&) noexcept = default;
    ~Helper() {
        if (!process) return;
        std::optional<platform::ChildProcess> child;
        std::lock_guard lock(process->mutex);
        child = std::exchange(process->child, std::nullopt);
    }
    SharedProcess process;
    int pid = -1;
};

// Starts `sleep 30` helpers; a launch can be held at a gate or made to fail.
struct Launcher {
    std::atomic<int> launches{0};
    std::mutex mutex;
    std::vector<int> pids;
    std::optional<runtime::SharedResult<bool>> gate;
    std::optional<ConnectorError> failure;

    LaunchFn<Helper> function() {
        return [this]() { return launch(); };
    }

    Task<Result<Launched<Helper>>> launch() {
        ++launches;
        if (gate) {
            auto opening = gate->wait();
            co_await std::move(opening);
        }
        if (failure) co_return std::unexpected(*failure);
        auto executor = co_await asio::this_coro::executor;
        auto child = platform::ChildProcess::spawn(executor, {"sleep", {"30"}, std::nullopt, {}}, {});
        if (!child) co_return std::unexpected(ConnectorError::make(-32603, child.error().alternate()));
        const int pid = child->pid();
        {
            std::lock_guard lock(mutex);
            pids.push_back(pid);
        }
        auto process = std::make_shared<ProcessHandle>();
        process->child = std::move(*child);
        co_return Launched<Helper>{Helper(process, pid), process};
    }

    std::vector<int> started() {
        std::lock_guard lock(mutex);
        return pids;
    }
};

// Running, and not a zombie.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Killed and reaped: not even a zombie is left.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class SupervisorTest : public ::testing::Test {
protected:
    std::shared_ptr<Supervisor<Helper>> make(runtime::Duration idle = 10s) {
        SupervisorConfig config;
        config.idle_period = idle;
        supervisor = Supervisor<Helper>::create("test", launcher.function(), config);
        return supervisor;
    }

    template <class T>
    std::future<T> start(Task<T> task) {
        return asio::co_spawn(reactor.executor(), std::move(task), asio::use_future);
    }
    template <class T>
    T run(Task<T> task) {
        return start(std::move(task)).get();
    }
    // Lets tasks already posted to the reactor reach their waits.
    void settle() {
        run([]() -> Task<void> {
            auto executor = co_await asio::this_coro::executor;
            for (int i = 0; i < 50; ++i) co_await asio::post(executor, asio::use_awaitable);
        }());
    }
    Helper lease() {
        auto leased = run(supervisor->lease());
        if (!leased) throw std::runtime_error(leased.error().message);
        return std::move(*leased);
    }
    void give_back(std::optional<Helper> helper) { run(supervisor->give_back(std::move(helper))); }

    void TearDown() override {
        if (supervisor) run(supervisor->stop());
        supervisor.reset();
        for (int pid : launcher.started()) EXPECT_TRUE(wait_until([&] { return gone(pid); })) << "pid " << pid;
    }

    log::CaptureSink captured;
    runtime::Reactor reactor;
    Launcher launcher;
    std::shared_ptr<Supervisor<Helper>> supervisor;
};

const char* const TARGET = "drevon_connector_core::worker";

}  // namespace

TEST_F(SupervisorTest, two_leases_during_one_start_share_it) {
    make();
    launcher.gate.emplace();
    auto first = start(supervisor->lease());
    auto second = start(supervisor->lease());
    settle();
    launcher.gate->set(true);
    std::vector<Result<Helper>> results;
    results.push_back(first.get());
    results.push_back(second.get());
    EXPECT_EQ(launcher.launches.load(), 1);
    const auto lent = results[0] ? 0 : 1;
    ASSERT_TRUE(results[lent].has_value());
    ASSERT_FALSE(results[1 - lent].has_value());
    EXPECT_EQ(results[1 - lent].error(), ConnectorError::make(-32603, "The test helper is already in use."));
    const int pid = results[lent]->pid;
    EXPECT_TRUE(alive(pid));

    // Given back, the same helper is lent again without a new start.
    give_back(std::move(*results[lent]));
    auto again = lease();
    EXPECT_EQ(again.pid, pid);
    EXPECT_EQ(launcher.launches.load(), 1);
    EXPECT_EQ(captured.messages(TARGET), std::vector<std::string>{"[test] helper started"});
    give_back(std::move(again));
}

TEST_F(SupervisorTest, a_failing_launch_gives_every_waiter_its_error_and_the_next_lease_launches_again) {
    make();
    const auto failure = ConnectorError{-32001, "KiCad is not installed.", nlohmann::json{{"hint", 1}}};
    launcher.failure = failure;
    launcher.gate.emplace();
    auto first = start(supervisor->lease());
    auto second = start(supervisor->lease());
    settle();
    launcher.gate->set(true);
    auto first_result = first.get();
    auto second_result = second.get();
    ASSERT_FALSE(first_result.has_value());
    ASSERT_FALSE(second_result.has_value());
    EXPECT_EQ(first_result.error(), failure);
    EXPECT_EQ(second_result.error(), failure);
    EXPECT_EQ(launcher.launches.load(), 1);

    launcher.failure.reset();
    auto helper = lease();
    EXPECT_EQ(launcher.launches.load(), 2);
    EXPECT_TRUE(alive(helper.pid));
    give_back(std::move(helper));
}

TEST_F(SupervisorTest, a_stop_during_a_start_fails_it_and_kills_its_helper) {
    make();
    launcher.gate.emplace();
    auto pending = start(supervisor->lease());
    settle();
    ASSERT_EQ(launcher.launches.load(), 1);
    run(supervisor->stop());
    launcher.gate->set(true);
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ConnectorError::make(-32603, "The test helper was stopped while starting."));
    ASSERT_EQ(launcher.started().size(), 1u);
    const int overtaken = launcher.started()[0];
    EXPECT_TRUE(wait_until([&] { return gone(overtaken); }));
    EXPECT_TRUE(captured.messages(TARGET).empty());

    // The next lease starts afresh.
    launcher.gate.reset();
    auto helper = lease();
    EXPECT_EQ(launcher.launches.load(), 2);
    EXPECT_NE(helper.pid, overtaken);
    EXPECT_TRUE(alive(helper.pid));
    give_back(std::move(helper));
}

TEST_F(SupervisorTest, a_stop_while_lent_kills_the_process_and_discards_the_helper_given_back) {
    make();
    auto helper = lease();
    const int first = helper.pid;
    run(supervisor->stop());
    // The stop waited for the exit, which reaps the process.
    EXPECT_TRUE(gone(first));

    give_back(std::move(helper));
    auto fresh = lease();
    EXPECT_EQ(launcher.launches.load(), 2);
    EXPECT_NE(fresh.pid, first);
    EXPECT_TRUE(alive(fresh.pid));

    // Only that one return is discarded: the next helper is kept as usual.
    give_back(std::move(fresh));
    auto kept = lease();
    EXPECT_EQ(launcher.launches.load(), 2);
    EXPECT_TRUE(alive(kept.pid));
    give_back(std::move(kept));
    for (const auto& record : captured.records()) EXPECT_NE(record.level, spdlog::level::warn) << record.message;
}

TEST_F(SupervisorTest, a_stop_that_is_not_awaited_still_kills_and_reaps_the_helper) {
    make();
    give_back(lease());
    const int pid = launcher.started().at(0);
    {
        auto unawaited = supervisor->stop();
    }
    EXPECT_TRUE(wait_until([&] { return gone(pid); }));
    auto helper = lease();
    EXPECT_EQ(launcher.launches.load(), 2);
    give_back(std::move(helper));
}

// Each pause is well inside the idle period, so a slow machine stretches them
// without reaching it; together they pass it.
TEST_F(SupervisorTest, each_give_back_re_arms_the_idle_timer) {
    make(3s);
    give_back(lease());
    const int pid = launcher.started().at(0);
    std::this_thread::sleep_for(1800ms);
    give_back(lease());
    // The first give-back's timer has fired by now and found a later give-back.
    std::this_thread::sleep_for(1800ms);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(captured.messages(TARGET), std::vector<std::string>{"[test] helper started"});

    EXPECT_TRUE(wait_until([&] { return gone(pid); }));
    EXPECT_TRUE(captured.contains("[test] helper idle for 3s; stopping it"));
    auto helper = lease();
    EXPECT_EQ(launcher.launches.load(), 2);
    give_back(std::move(helper));
}

TEST_F(SupervisorTest, the_idle_timer_leaves_a_lent_helper_alone_and_a_lost_helper_is_killed) {
    make(1s);
    give_back(lease());
    auto helper = lease();  // lent again long before the timer fires
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(alive(helper.pid));
    EXPECT_FALSE(captured.contains("idle"));

    // Given back as lost: the process is killed and the next lease starts anew.
    const int lost = helper.pid;
    {
        Helper dropped = std::move(helper);
        dropped.process.reset();  // forget the handle without ending the process
    }
    ASSERT_TRUE(alive(lost));
    give_back(std::nullopt);
    EXPECT_TRUE(wait_until([&] { return gone(lost); }));
    auto fresh = lease();
    EXPECT_EQ(launcher.launches.load(), 2);
    give_back(std::move(fresh));
}
