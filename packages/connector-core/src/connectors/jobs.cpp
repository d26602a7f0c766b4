/*
 * Runs tool calls as detached tasks and hands their outcomes to whoever asks in time. run records
 * the job as running and spawns run_job, then waits through collect; status finds a job or a kept
 * outcome later and reuses collect for a running one. run_job moves the outcome from the running
 * slot into the finished list and publishes it on a watch channel. The running slot, the finished
 * list and the counter are touched under one mutex, which is released before any wait for a
 * result, because run_job needs it to finish.
 */
#include "connectors/jobs.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace drevon_connector_core::connectors {

using nlohmann::json;

namespace {

// The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw in the
// middle of an answer.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string make_session_id() {
    std::array<unsigned char, 2> bytes{};
    // Without random bytes the id falls back to "0000"; job ids stay distinct within this registry
    // because the counter is part of them.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return "0000";
    return fmt::format("{:02x}{:02x}", bytes[0], bytes[1]);
}

ToolResult unknown_job(const char* detail) { return jobs::text(json{{"detail", detail}, {"status", "unknown"}}, true); }

// Until the result is published or the channel closes.
runtime::Task<void> result_published(runtime::WatchReceiver<std::optional<Jobs::JobResult>> result) {
    while (!result.borrow()) {
        auto changing = result.changed();
        // A closed channel ends the wait without a value, so the caller has to look at the
        // receiver again rather than assume a result.
        if (!co_await std::move(changing)) co_return;
    }
}

}  // namespace

ToolResult jobs::text(const json& value, bool is_error) {
    return text_result(dump(value), is_error ? std::optional<bool>(true) : std::nullopt);
}

std::shared_ptr<Jobs> Jobs::create(std::string slug, std::string name, runtime::Duration wait, Now now) {
    return std::shared_ptr<Jobs>(new Jobs(std::move(slug), std::move(name), wait, std::move(now)));
}

Jobs::Jobs(std::string slug, std::string name, runtime::Duration wait, Now now)
    : slug_(std::move(slug)),
      name_(std::move(name)),
      wait_(wait),
      session_id_(make_session_id()),
      now_(std::move(now)) {}

std::int64_t Jobs::elapsed_seconds(const RunningJob& job) const {
    // The cast drops fractions: 35.9 s is reported as 35.
    return std::chrono::duration_cast<std::chrono::seconds>(now_() - job.started).count();
}

ToolResult Jobs::still_running(const RunningJob& job) const {
    const auto seconds = elapsed_seconds(job);
    // Declared key order, which is also ascending.
    const std::string marker =
        dump(json{{"elapsedSeconds", seconds}, {"jobId", job.id}, {"status", "running"}});
    // Doubled braces print as single ones, and the marker goes in as an argument so its own braces
    // are not parsed. The first line then reads, for example, ZELVO_MCP_JOB
    // {"elapsedSeconds":35,"jobId":"kicad-0af3-1","status":"running"}.
    return text_result(fmt::format(
        "ZELVO_MCP_JOB {}\nStill running as job {} ({}s so far). It has NOT finished, and nothing has failed. "
        "Call `execute_status` with {{\"jobId\": \"{}\"}} to collect the result, repeating until it returns one. "
        "Do not run it again: it is still executing in {}, so running it a second time would apply the same change "
        "twice.",
        marker, job.id, seconds, job.id, name_));
}

ToolResult Jobs::busy(const RunningJob& job) const {
    return jobs::text(json{{"busy", true},
                           {"detail", fmt::format("{} is still running an earlier job, so this call did not run. "
                                                  "Collect that job with execute_status, then try again.",
                                                  name_)},
                           {"elapsedSeconds", elapsed_seconds(job)},
                           {"jobId", job.id}},
                      true);
}

runtime::Task<Jobs::JobResult> Jobs::run(runtime::Task<JobResult> job) {
    // Holds the registry alive across the suspensions below, even if its owner lets go of it
    // meanwhile.
    auto self = shared_from_this();
    auto executor = co_await runtime::asio::this_coro::executor;
    std::string id;
    std::optional<runtime::WatchReceiver<std::optional<JobResult>>> receiver;
    {
        auto locking = mutex_.lock();
        auto guard = co_await std::move(locking);
        if (state_.running) co_return busy(*state_.running);
        ++state_.counter;
        // The counter is raised first, so slug "kicad" with session "0af3" gives "kicad-0af3-1"
        // for its first job.
        id = fmt::format("{}-{}-{}", slug_, session_id_, state_.counter);
        runtime::WatchSender<std::optional<JobResult>> sender(std::nullopt);
        receiver.emplace(sender.subscribe());
        // Recorded before the spawn and under the lock: however quickly the job ends, run_job can
        // clear this slot only after the guard is gone.
        state_.running = RunningJob{id, now_(), *receiver};
        runtime::spawn_detached(executor, run_job(self, std::move(job), std::move(sender), id));
    }
    // collect takes the mutex itself, so it has to start after the block that holds the guard.
    auto collecting = collect(std::move(id), std::move(*receiver));
    auto answer = co_await std::move(collecting);
    co_return answer;
}

runtime::Task<void> Jobs::run_job(std::shared_ptr<Jobs> self, runtime::Task<JobResult> job,
                                  runtime::WatchSender<std::optional<JobResult>> sender, std::string id) {
    JobResult result = std::unexpected(ConnectorError::make(codes::INTERNAL_ERROR, "the job ended abnormally"));
    try {
        result = co_await std::move(job);
    } catch (const std::exception& failure) {
        // A body that throws must still end its job, or the registry would stay
        // busy for good.
        result = std::unexpected(ConnectorError::make(codes::INTERNAL_ERROR, failure.what()));
    }
    // Clearing the slot, storing the outcome and publishing it form one locked step, so nobody
    // holding the mutex sees a job that has left the slot but is not yet stored.
    auto locking = self->mutex_.lock();
    auto guard = co_await std::move(locking);
    self->state_.running.reset();
    self->state_.finished.emplace_back(id, result);
    while (self->state_.finished.size() > FINISHED_LIMIT) self->state_.finished.pop_front();
    sender.send(std::move(result));
}

runtime::Task<Jobs::JobResult> Jobs::collect(std::string id,
                                             runtime::WatchReceiver<std::optional<JobResult>> result) {
    auto self = shared_from_this();
    auto published = result_published(result);
    auto limited = runtime::timeout(wait_, std::move(published));
    // Whether the time ran out is not asked here; the receiver and the state under the lock decide
    // the answer.
    co_await std::move(limited);
    std::optional<JobResult> delivered = result.borrow();

    auto locking = mutex_.lock();
    auto guard = co_await std::move(locking);
    auto& finished = state_.finished;
    // The list is searched even when nothing was delivered, since the job may have ended between
    // the timeout and the lock. Taking the entry out keeps a later status call from returning it
    // again.
    for (auto entry = finished.begin(); entry != finished.end(); ++entry) {
        if (entry->first != id) continue;
        JobResult stored = std::move(entry->second);
        finished.erase(entry);
        co_return stored;
    }
    // Reached when the entry is already gone, for instance because two callers waited for the same
    // job and the other took it, or because newer results pushed it out.
    if (delivered) co_return std::move(*delivered);
    // The id is compared because a different job may have started while this caller waited.
    if (state_.running && state_.running->id == id) co_return still_running(*state_.running);
    co_return unknown_job("This job's result was already returned.");
}

runtime::Task<Jobs::JobResult> Jobs::status(std::optional<std::string> id) {
    auto self = shared_from_this();
    std::optional<RunningJob> running;
    {
        auto locking = mutex_.lock();
        auto guard = co_await std::move(locking);
        if (state_.running && (!id || *id == state_.running->id)) {
            // Copied so that the wait happens after the lock is released; waiting under it would
            // keep run_job from storing its result.
            running = *state_.running;
        } else {
            auto& finished = state_.finished;
            // Walks from the newest entry back, so without an id the latest result is taken.
            for (auto entry = finished.rbegin(); entry != finished.rend(); ++entry) {
                if (id && entry->first != *id) continue;
                JobResult stored = std::move(entry->second);
                // A reverse iterator's base() points one element past it, so it is advanced once
                // first: with three entries, the newest yields index 2.
                finished.erase(std::next(entry).base());
                co_return stored;
            }
            co_return unknown_job(
                "No running or uncollected job matches. Its result may already have been returned, or the connector "
                "restarted since: inspect the design before repeating any change.");
        }
    }
    auto collecting = collect(std::move(running->id), std::move(running->result));
    auto answer = co_await std::move(collecting);
    co_return answer;
}

}  // namespace drevon_connector_core::connectors
