// The job registry with fake job bodies and waits in milliseconds: ids, the
// still-running and busy texts, collecting a result exactly once, and the
// bounded list of finished results.
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connectors/jobs.hpp"
#include "runtime/reactor.hpp"
#include "runtime/shared_result.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Task;
using JobResult = Jobs::JobResult;

namespace {

namespace asio = boost::asio;

// A job body that runs until the test opens its gate, then answers what the
// test put there.
struct FakeJob {
    runtime::SharedResult<JobResult> gate;
    // Shared because a body can outlive its FakeJob: in the eviction test each one leaves scope
    // right after `finish`.
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);

    Task<JobResult> body() { return run(gate, started); }
    void finish(JobResult result) { gate.set(std::move(result)); }

private:
    // Static, with both handles passed by value, so the coroutine frame owns them. A member
    // coroutine would hold only `this`, which may be gone before the body ends.
    static Task<JobResult> run(runtime::SharedResult<JobResult> gate, std::shared_ptr<std::atomic<bool>> started) {
        started->store(true);
        auto waiting = gate.wait();
        auto result = co_await std::move(waiting);
        co_return result;
    }
};

Task<JobResult> quick(JobResult result) { co_return result; }

Task<JobResult> throwing() {
    throw std::runtime_error("helper pipe broke");
    // Never reached, but its presence makes this a coroutine. Without it the exception would leave
    // the call itself instead of ending the job's body.
    co_return ToolResult{};
}

// Leaving out `is_error` keeps the mark unset, which is not the same as setting it to false.
ToolResult text_of(std::string text, std::optional<bool> is_error = std::nullopt) {
    return text_result(std::move(text), is_error);
}

// Compared as exact text, so the key order counts: busy, detail, elapsedSeconds, jobId. Doubled
// braces come out as single ones.
std::string busy_text(const std::string& id, int seconds) {
    return fmt::format(
        R"({{"busy":true,"detail":"KiCad is still running an earlier job, so this call did not run. Collect that )"
        R"(job with execute_status, then try again.","elapsedSeconds":{},"jobId":"{}"}})",
        seconds, id);
}

// The placeholders are numbered because the id and the seconds each appear several times.
std::string still_running_text(const std::string& id, int seconds) {
    return fmt::format(
        "ZELVO_MCP_JOB {{\"elapsedSeconds\":{1},\"jobId\":\"{0}\",\"status\":\"running\"}}\n"
        "Still running as job {0} ({1}s so far). It has NOT finished, and nothing has failed. Call `execute_status` "
        "with {{\"jobId\": \"{0}\"}} to collect the result, repeating until it returns one. Do not run it again: it "
        "is still executing in KiCad, so running it a second time would apply the same change twice.",
        id, seconds);
}

// The answer of `collect` when the result is gone; `status` uses the other text below for an id it
// cannot match.
const ToolResult ALREADY_RETURNED =
    text_of(R"({"detail":"This job's result was already returned.","status":"unknown"})", true);
const ToolResult NO_MATCH = text_of(
    R"({"detail":"No running or uncollected job matches. Its result may already have been returned, or the )"
    R"(connector restarted since: inspect the design before repeating any change.","status":"unknown"})",
    true);

// Readable in failure messages and comparable as a whole.
std::string show(const JobResult& result) {
    // An error shows its code, message and data, with "-" for no data, so a lost field makes the
    // comparison fail.
    if (!result) {
        return fmt::format("error {} {} {}", result.error().code, result.error().message,
                           result.error().data ? result.error().data->dump() : "-");
    }
    return to_json(*result).dump();
}
std::string show(const ToolResult& result) { return to_json(result).dump(); }

// The job wait runs in real time, while the seconds named in the texts come from the clock that
// the test moves. The two are independent, so a test can show 42 seconds without waiting for them.
class JobsTest : public ::testing::Test {
protected:
    // A clock that the test moves: a job started at `base` reads `offset` later.
    std::shared_ptr<Jobs> make(runtime::Duration wait) {
        // The clock shares the offset, so it stays valid as long as the registry holds it.
        auto offset = offset_;
        auto base = runtime::Clock::now();
        // The start point is fixed, so time stands still between calls to `advance` and the
        // elapsed seconds are exact.
        jobs = Jobs::create("kicad", "KiCad", wait, [offset, base] { return base + offset->load(); });
        return jobs;
    }
    // Loading and storing are two separate steps, so only the test thread may call this.
    void advance(std::chrono::seconds by) { offset_->store(offset_->load() + by); }

    template <class T>
    T run(Task<T> task) {
        return asio::co_spawn(reactor.executor(), std::move(task), asio::use_future).get();
    }
    JobResult start(Task<JobResult> body) { return run(jobs->run(std::move(body))); }
    JobResult status(std::optional<std::string> id = std::nullopt) { return run(jobs->status(std::move(id))); }
    std::string id(int number) const { return fmt::format("kicad-{}-{}", jobs->session_id(), number); }

    // Runs `body` once the previous job has finished (a busy answer starts nothing).
    JobResult start_when_free(std::function<Task<JobResult>()> body) {
        // There is no upper limit, so the earlier job must already be finished or about to finish;
        // otherwise this never returns.
        for (;;) {
            // Each try needs a new task, because the one before was moved into the registry.
            auto answer = start(body());
            // An error or an empty answer is final as well; testing for them first keeps
            // `content[0]` from being read when it does not exist.
            if (!answer || answer->content.empty() ||
                answer->content[0].value("text", "").find("\"busy\":true") == std::string::npos)
                return answer;
            std::this_thread::sleep_for(5ms);
        }
    }

    runtime::Reactor reactor;
    std::shared_ptr<Jobs> jobs;

private:
    std::shared_ptr<std::atomic<runtime::Duration>> offset_ = std::make_shared<std::atomic<runtime::Duration>>();
};

}  // namespace

TEST_F(JobsTest, a_slow_job_is_still_running_then_collected_once_and_a_second_job_is_refused) {
    // The body does not end before its gate opens, so the call returns at the end of this wait
    // with the still-running text.
    make(250ms);
    EXPECT_TRUE(std::regex_match(jobs->session_id(), std::regex("[0-9a-f]{4}")));

    FakeJob slow;
    auto first = start(slow.body());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(show(*first), show(text_of(still_running_text(id(1), 0))));

    advance(42s);
    FakeJob refused;
    auto busy = start(refused.body());
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(show(*busy), show(text_of(busy_text(id(1), 42), true)));
    // A refused call must not run its body at all, since that could apply a change while another
    // job is at work.
    EXPECT_FALSE(refused.started->load());
    auto polled = status(id(1));
    EXPECT_EQ(show(polled), show(JobResult(text_of(still_running_text(id(1), 42)))));

    const JobResult outcome = text_of("placed 3 footprints");
    slow.finish(outcome);
    // The first collection hands the result over and removes it, so the same question finds
    // nothing the next time.
    EXPECT_EQ(show(status(id(1))), show(outcome));
    EXPECT_EQ(show(status(id(1))), show(JobResult(NO_MATCH)));

    // The counter keeps going for the next job.
    FakeJob next;
    // This job gets number 2: the refused call in between used up no number.
    auto second = start(next.body());
    EXPECT_EQ(show(second), show(JobResult(text_of(still_running_text(id(2), 0)))));
    next.finish(outcome);
    EXPECT_EQ(show(status()), show(outcome));
}

TEST_F(JobsTest, a_job_that_ends_within_the_wait_answers_its_own_result_directly) {
    // Far longer than these bodies need, so each call answers with the job's own result.
    make(5s);
    const JobResult failure = std::unexpected(ConnectorError{-32005, "KiCad was still working after 15 minutes.",
                                                             json{{"automaticRetry", false}, {"outcome", "unknown"}}});
    struct Case {
        const char* name;
        // A function instead of a task, because a busy answer means the body has to be created
        // again.
        std::function<Task<JobResult>()> body;
        JobResult expected;
    };
    const Case cases[] = {
        {"tool result", [] { return quick(text_of("ok")); }, text_of("ok")},
        {"error result", [] { return quick(text_of("no board", true)); }, text_of("no board", true)},
        {"connector error", [&] { return quick(failure); }, failure},
        // A body that throws still ends its job; otherwise the registry would refuse every later job.
        {"throwing body", [] { return throwing(); },
         std::unexpected(ConnectorError::make(-32603, "helper pipe broke"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry may count the previous job as running for a moment after its answer, so a
        // busy reply is tried again.
        EXPECT_EQ(show(start_when_free(c.body)), show(c.expected));
        // Answered directly, so nothing is left to collect.
        EXPECT_EQ(show(status()), show(JobResult(NO_MATCH)));
    }
    // The gate is open before the body starts, so the job ends at once. It also shows that the
    // throwing body left the registry free.
    FakeJob last;
    last.finish(text_of("fine"));
    EXPECT_EQ(show(start(last.body())), show(JobResult(text_of("fine"))));
}

TEST_F(JobsTest, the_ninth_finished_result_evicts_the_oldest) {
    make(250ms);
    // Each start waits for the job before it, so results are stored in number order. The ninth
    // pushes out result 1 and leaves 2 to 9, which makes eight the limit.
    for (int number = 1; number <= 9; ++number) {
        FakeJob job;
        auto answer = start_when_free([&] { return job.body(); });
        EXPECT_EQ(show(answer), show(JobResult(text_of(still_running_text(id(number), 0)))));
        job.finish(text_of(fmt::format("result {}", number)));
    }
    // Once the ninth has finished a new job is no longer refused; it keeps running.
    FakeJob tenth;
    start_when_free([&] { return tenth.body(); });

    EXPECT_EQ(show(status(id(1))), show(JobResult(NO_MATCH)));
    EXPECT_EQ(show(status(id(2))), show(JobResult(text_of("result 2"))));
    // With 2 and 9 collected, 3 to 8 are left, which is why the calls without an id below give 8
    // and then 7.
    EXPECT_EQ(show(status(id(9))), show(JobResult(text_of("result 9"))));
    tenth.finish(text_of("result 10"));
    EXPECT_EQ(show(status(id(10))), show(JobResult(text_of("result 10"))));
    // Without an id: the newest uncollected result first.
    EXPECT_EQ(show(status()), show(JobResult(text_of("result 8"))));
    EXPECT_EQ(show(status()), show(JobResult(text_of("result 7"))));
    EXPECT_EQ(show(status("kicad-0000-77")), show(JobResult(NO_MATCH)));
}

TEST_F(JobsTest, collect_answers_the_stored_or_delivered_result_once_then_unknown) {
    make(250ms);
    // Finished and uncollected: taken from the list, whatever the channel says.
    FakeJob job;
    start(job.body());
    job.finish(text_of("stored"));
    FakeJob after;
    start_when_free([&] { return after.body(); });  // the first job has finished by now
    // Stays open and carries no result, so the first answer below can only come from the stored
    // list.
    runtime::WatchSender<std::optional<JobResult>> idle(std::nullopt);
    EXPECT_EQ(show(run(jobs->collect(id(1), idle.subscribe()))), show(JobResult(text_of("stored"))));
    // The stored result is gone and the channel has nothing, so the answer is the already-returned
    // text instead of a second copy.
    EXPECT_EQ(show(run(jobs->collect(id(1), idle.subscribe()))), show(JobResult(ALREADY_RETURNED)));

    // Not in the list but delivered on the channel: that result.
    runtime::WatchSender<std::optional<JobResult>> delivering(std::nullopt);
    auto receiver = delivering.subscribe();
    delivering.send(JobResult(text_of("delivered")));
    EXPECT_EQ(show(run(jobs->collect("kicad-x-1", receiver))), show(JobResult(text_of("delivered"))));

    // A closed channel ends the wait at once.
    std::optional<runtime::WatchSender<std::optional<JobResult>>> closing(std::in_place, std::nullopt);
    auto orphan = closing->subscribe();
    closing.reset();
    EXPECT_EQ(show(run(jobs->collect("kicad-x-2", orphan))), show(JobResult(ALREADY_RETURNED)));

    // Lets the second job end and be collected, so no body is left waiting at its gate.
    after.finish(text_of("done"));
    EXPECT_EQ(show(status(id(2))), show(JobResult(text_of("done"))));
}

TEST(JobText, is_compact_json_with_sorted_keys_and_an_error_mark_only_when_set) {
    // The keys are given out of order at both levels, and the result must be sorted at both.
    const json value{{"zeta", 1}, {"alpha", {{"b", "\xff"}, {"a", nullptr}}}};
    // Invalid UTF-8 is replaced, never thrown over.
    const std::string expected = "{\"alpha\":{\"a\":null,\"b\":\"\xEF\xBF\xBD\"},\"zeta\":1}";
    EXPECT_EQ(show(jobs::text(value, false)), show(text_result(expected)));
    EXPECT_EQ(jobs::text(value, true).is_error, std::optional<bool>(true));
    // False leaves the mark unset instead of storing false, so a normal result carries no error
    // field.
    EXPECT_EQ(jobs::text(value, false).is_error, std::nullopt);
}
