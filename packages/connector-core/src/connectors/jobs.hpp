#pragma once
// Long-running tool calls as jobs. A call starts its job, waits a bounded time,
// and answers either the job's result or a text telling the model that the job
// still runs and how to collect it. One job runs per registry at a time; a
// second call is refused rather than queued, so a change is never applied
// twice. Results of finished jobs are kept (at most eight) until collected once.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/watch.hpp"

namespace drevon_connector_core::connectors {

namespace jobs {
// A result with one text item holding the compact JSON of `value` (keys in
// ascending order); "isError" true when `is_error`, absent otherwise.
ToolResult text(const nlohmann::json& value, bool is_error);
}  // namespace jobs

class Jobs : public std::enable_shared_from_this<Jobs> {
public:
    using JobResult = Result<ToolResult>;
    using Now = std::function<runtime::Clock::time_point()>;

    // Finished results kept for collection; the oldest goes when a ninth arrives.
    static constexpr std::size_t FINISHED_LIMIT = 8;
    static constexpr runtime::Duration DEFAULT_WAIT = std::chrono::seconds(35);

    struct RunningJob {
        std::string id;
        runtime::Clock::time_point started;
        // Empty until the job ends.
        runtime::WatchReceiver<std::optional<JobResult>> result;
    };

    // `slug` and `name` (shown to the model) are the owner's; `wait` is how long
    // a caller waits for a result. The session id is four random hex digits.
    static std::shared_ptr<Jobs> create(std::string slug, std::string name, runtime::Duration wait = DEFAULT_WAIT,
                                        Now now = runtime::Clock::now);

    const std::string& slug() const { return slug_; }
    const std::string& name() const { return name_; }
    const std::string& session_id() const { return session_id_; }
    runtime::Duration wait() const { return wait_; }

    // Starts `job` unless one runs (then the busy refusal, and `job` never runs),
    // then collects it. The job runs to its end in a task of its own, whatever
    // happens to the caller.
    runtime::Task<JobResult> run(runtime::Task<JobResult> job);
    // Waits at most `wait` for the job's result, then answers the collected
    // result, the still-running text or the unknown-job text.
    runtime::Task<JobResult> collect(std::string id, runtime::WatchReceiver<std::optional<JobResult>> result);
    // The running job (when `id` is none or names it) collected as above;
    // otherwise the newest uncollected result, or the one with that id.
    runtime::Task<JobResult> status(std::optional<std::string> id);

    ToolResult still_running(const RunningJob& job) const;
    ToolResult busy(const RunningJob& job) const;

private:
    struct State {
        std::deque<std::pair<std::string, JobResult>> finished;
        std::optional<RunningJob> running;
        std::uint64_t counter = 0;
    };

    Jobs(std::string slug, std::string name, runtime::Duration wait, Now now);
    std::int64_t elapsed_seconds(const RunningJob& job) const;
    static runtime::Task<void> run_job(std::shared_ptr<Jobs> self, runtime::Task<JobResult> job,
                                       runtime::WatchSender<std::optional<JobResult>> sender, std::string id);

    std::string slug_;
    std::string name_;
    runtime::Duration wait_;
    std::string session_id_;
    Now now_;
    runtime::AsyncMutex mutex_;
    State state_;
};

}  // namespace drevon_connector_core::connectors
