// Relay throughput and added latency. A local relay sends `tools/call`
// requests through the relay session to a local MCP server that answers at
// once (reached through HttpMcpConnector), with 1 and 64 requests in flight;
// the same calls made directly on the connector give the baseline.
//
//   relay_bench [calls=20000] [alone]    ("alone": only the relay's own cost)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connectors/http_mcp.hpp"
#include "relay/session.hpp"
#include "runtime/block_on.hpp"
#include "runtime/fan_out.hpp"
#include "runtime/reactor.hpp"
#include "support/fake_mcp_server.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace drevon_connector_core;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Latencies are in microseconds. The rate comes from the wall time of the whole run, so with 64
// calls in flight it can be far above one million divided by the median.
struct Figures {
    double calls_per_second = 0;
    double median_us = 0;
    double p99_us = 0;
};

// Takes the samples by value because sorting reorders them, while the caller's vector stays
// indexed by request number. Expects at least one sample.
Figures figures(std::vector<double> round_trips_us, Clock::duration total) {
    std::sort(round_trips_us.begin(), round_trips_us.end());
    Figures out;
    out.calls_per_second = static_cast<double>(round_trips_us.size()) / std::chrono::duration<double>(total).count();
    // With an even count this is the upper of the two middle samples: 20000 samples give index
    // 10000.
    out.median_us = round_trips_us[round_trips_us.size() / 2];
    // 20000 samples give index 19800, which leaves 199 slower ones above it.
    out.p99_us = round_trips_us[std::min(round_trips_us.size() - 1, round_trips_us.size() * 99 / 100)];
    return out;
}

// Both paths take their arguments from here, so the direct and relayed runs carry the same payload
// for the same number.
json call_params(std::size_t i) { return {{"name", "echo"}, {"arguments", {{"n", i}}}}; }

// Direct calls on the connector, `in_flight` at a time.
Figures direct(runtime::Reactor& reactor, const std::shared_ptr<connectors::HttpMcpConnector>& connector,
               std::size_t calls, std::size_t in_flight) {
    // Sized once, up front: each task keeps a pointer to its own element, so this vector must not
    // grow or move until all tasks have ended.
    std::vector<double> round_trips(calls);
    // Everything comes in as a parameter, because a coroutine keeps its parameters in its own
    // frame, while captures would stay behind in the lambda object.
    auto one = [](std::shared_ptr<connectors::HttpMcpConnector> connector, std::size_t i,
                  double* round_trip) -> runtime::Task<void> {
        auto start = Clock::now();
        auto params = call_params(i);
        auto call = connector->call_tool("echo", params["arguments"]);
        auto result = co_await std::move(call);
        // A failed call is reported but still timed, so the figures cover exactly `calls` samples.
        if (!result) std::fprintf(stderr, "direct call failed: %s\n", result.error().message.c_str());
        *round_trip = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    std::vector<runtime::Task<void>> tasks;
    for (std::size_t i = 0; i < calls; ++i) tasks.push_back(one(connector, i, &round_trips[i]));
    // Filling the task list above is left out of the total.
    auto start = Clock::now();
    auto all = runtime::bounded_all(std::move(tasks), in_flight);
    auto future = boost::asio::co_spawn(reactor.executor(), std::move(all), boost::asio::use_future);
    // Blocks the calling thread while the reactor does the work, and rethrows an exception that
    // ended it.
    future.get();
    return figures(std::move(round_trips), Clock::now() - start);
}

// The relay side: keeps `in_flight` requests outstanding until `calls` are answered.
struct Driver {
    // Guards all the fields below, which the thread in through_relay and the relay's text handler
    // in main both use.
    std::mutex mutex;
    std::condition_variable done_cv;
    // Indexed by request number, as is `round_trips`; the same number travels as the message id.
    std::vector<Clock::time_point> sent;
    std::vector<double> round_trips;
    // Number of the next request to hand out, and so also how many have been handed out in this
    // run.
    std::size_t next = 0;
    std::size_t answered = 0;
    // Failed answers are counted in `answered` too, otherwise a run with a failure would never
    // reach its end.
    std::size_t failed = 0;
    std::size_t calls = 0;

    // The id is the request number as decimal text: request 7 carries "7", and the handler in main
    // turns it back into 7 to find the slot for its time.
    static std::string request(std::size_t i) {
        return json{{"type", "mcp-request"},
                    {"id", std::to_string(i)},
                    {"connector", "bench"},
                    {"method", "tools/call"},
                    {"params", call_params(i)}}
            .dump();
    }
    // Under `mutex`: the next request to send, if any.
    std::optional<std::string> take_next() {
        if (next >= calls) return std::nullopt;
        // Noted before the text is built, so building and sending the request count towards its
        // round trip.
        sent[next] = Clock::now();
        return request(next++);
    }
};

// Sends only the opening batch itself; after that the handler in main sends one new request for
// each answer, which keeps `in_flight` outstanding until the numbers run out. The driver can be
// reused because a run returns only once all its answers are in.
Figures through_relay(testing::FakeRelay& relay, Driver& driver, std::size_t calls, std::size_t in_flight) {
    std::vector<std::string> first;
    {
        std::lock_guard lock(driver.mutex);
        driver.calls = calls;
        driver.sent.assign(calls, {});
        driver.round_trips.assign(calls, 0);
        driver.next = driver.answered = driver.failed = 0;
    }
    auto start = Clock::now();
    {
        // The whole batch is taken before anything is sent, so it gets the numbers from 0 up
        // without a gap. With 10 calls and 64 in flight, take_next gives 10 texts and then
        // nothing.
        std::lock_guard lock(driver.mutex);
        for (std::size_t i = 0; i < in_flight; ++i)
            if (auto text = driver.take_next()) first.push_back(std::move(*text));
    }
    // Sent without the lock, since the handler needs it as soon as the first answer arrives.
    for (auto& text : first) relay.send_text(std::move(text));
    std::unique_lock lock(driver.mutex);
    // The condition is tested before sleeping, so a run whose last answer came in before this line
    // does not wait for a notification that has already passed.
    driver.done_cv.wait(lock, [&] { return driver.answered == calls; });
    auto total = Clock::now() - start;
    if (driver.failed) std::fprintf(stderr, "%zu relayed calls failed\n", driver.failed);
    return figures(driver.round_trips, total);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t calls = argc > 1 ? std::stoul(argv[1]) : 20000;
    // Recognised only as the second argument, so the number of calls has to be given with it.
    const bool alone = argc > 2 && std::string_view(argv[2]) == "alone";
    log::configure({}, spdlog::level::warn);

    testing::FakeMcpServer server;
    runtime::Reactor reactor;
    auto connector = std::make_shared<connectors::HttpMcpConnector>("bench", server.url());

    // Declared before the relay, whose handler refers to it, so that it is destroyed after the
    // relay.
    Driver driver;
    testing::FakeRelay relay;
    relay.answer_pings(true);
    relay.on_text([&](testing::FakeRelay& relay, std::size_t connection, const std::string& text) {
        // Compares the start of the raw text instead of parsing it, which relies on the session
        // writing `type` as the first member, without spaces.
        if (text.starts_with(R"({"type":"hello")")) {
            relay.send_text(R"({"type":"welcome","deviceId":"bench"})", connection);
            return;
        }
        if (!text.starts_with(R"({"type":"mcp-response")")) return;
        // Read before parsing and before waiting for the lock, so the benchmark's own bookkeeping
        // stays out of the latency.
        auto now = Clock::now();
        auto message = json::parse(text);
        std::optional<std::string> next;
        {
            std::lock_guard lock(driver.mutex);
            auto i = std::stoul(message["id"].get<std::string>());
            driver.round_trips[i] = std::chrono::duration<double, std::micro>(now - driver.sent[i]).count();
            if (message.contains("error")) ++driver.failed;
            ++driver.answered;
            // Taken under the same lock that counts the answer, but sent below after the lock is
            // released.
            next = driver.take_next();
            if (driver.answered == driver.calls) driver.done_cv.notify_all();
        }
        if (next) relay.send_text(std::move(*next), connection);
    });

    testing::TempDir dir;
    auto state = std::make_shared<state::AppState>("https://api.example");
    // Set before the snapshot on the next line is taken, so the watch channel starts out with the
    // credentials that point the session at the local relay.
    state->set_credentials(config::Credentials{"bench", "token", relay.url(), "bench", "https://api.example", {}});
    runtime::WatchSender<state::StateSnapshot> state_tx{state->snapshot()};
    runtime::WatchSender<bool> stop_tx{false};
    // "instant" answers at once without the MCP server: the relay's own cost.
    auto instant = std::make_shared<std::atomic<bool>>(false);
    // The captures live in the lambda object and not in the coroutine frame, so whoever holds this
    // function must keep it until the tasks it returned have ended.
    relay::McpDispatch dispatch = [connector, instant](std::string slug, std::string method,
                                                       json params) -> runtime::Task<connectors::Result<json>> {
        (void)slug;
        if (instant->load()) co_return json{{"content", json::array({{{"type", "text"}, {"text", "instant"}}})}};
        if (method != "tools/call")
            co_return std::unexpected(connectors::ConnectorError::make(connectors::codes::METHOD_NOT_FOUND, method));
        auto call = connector->call_tool(params.value("name", ""), params.value("arguments", json::object()));
        auto result = co_await std::move(call);
        if (!result) co_return std::unexpected(std::move(result.error()));
        co_return connectors::to_json(*result);
    };
    relay::RelayContext context{"0.1.2289",
                                "connector",
                                dir.path(),
                                stop_tx.subscribe(),
                                state,
                                state_tx,
                                dispatch,
                                [connector](std::string_view slug) -> connectors::ConnectorPtr {
                                    return slug == "bench" ? connector : nullptr;
                                },
                                nullptr,
                                std::make_shared<runtime::AsyncMutex>(),
                                {}};
    auto handle = relay::spawn(reactor.executor(), std::move(context));
    // Polls with no time limit; the opening batch is sent without naming a connection, so the
    // session has to be up first.
    while (state->snapshot().connection_status != state::ConnectionStatus::connected())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Warm-up: the MCP session, connection pools and allocators.
    direct(reactor, connector, 2000, 64);
    through_relay(relay, driver, 2000, 64);

    std::printf("%zu tools/call per run\n", calls);
    std::printf("%-22s %12s %12s %12s\n", "", "calls/s", "median us", "p99 us");
    for (std::size_t in_flight : {std::size_t{1}, std::size_t{64}}) {
        if (alone) break;
        auto plain = direct(reactor, connector, calls, in_flight);
        auto relayed = through_relay(relay, driver, calls, in_flight);
        std::printf("%-22s %12.0f %12.1f %12.1f\n", fmt::format("direct, {} in flight", in_flight).c_str(),
                    plain.calls_per_second, plain.median_us, plain.p99_us);
        std::printf("%-22s %12.0f %12.1f %12.1f\n", fmt::format("relayed, {} in flight", in_flight).c_str(),
                    relayed.calls_per_second, relayed.median_us, relayed.p99_us);
        // The difference of two medians, not the median of differences: 150 us direct and 210 us
        // relayed print 60. Noise can make it negative.
        std::printf("%-22s %12s %12.1f %12.1f\n", "added by the relay", "", relayed.median_us - plain.median_us,
                    relayed.p99_us - plain.p99_us);
    }

    // No request is in flight here, as each earlier run waited for its last answer, so the runs
    // below are answered entirely without the connector.
    instant->store(true);
    for (std::size_t in_flight : {std::size_t{1}, std::size_t{64}}) {
        auto relayed = through_relay(relay, driver, calls, in_flight);
        std::printf("%-22s %12.0f %12.1f %12.1f\n", fmt::format("relay alone, {} in fl.", in_flight).c_str(),
                    relayed.calls_per_second, relayed.median_us, relayed.p99_us);
    }

    stop_tx.send(true);
    // Waits for the session to end before the state, relay and temporary folder it uses are
    // destroyed.
    auto joined = boost::asio::co_spawn(reactor.executor(), handle.join(), boost::asio::use_future);
    joined.get();
    return 0;
}
