/*
 * Answers the connector's asynchronous operations from values the test stored beforehand. An
 * operation registers itself as in flight, counts the call and copies its delay under the mutex,
 * releases the mutex for the pause, and locks again to read its answer. An answer replaced during
 * the pause is therefore the one returned, while a delay changed then affects later calls only.
 * The same mutex guards the scripted answers, the counters and the recordings.
 */
#include "support/fake_connector.hpp"

#include <algorithm>

#include "runtime/timeout.hpp"

namespace drevon_connector_core::testing {

FakeConnector::FakeConnector(std::string slug)
    : slug_(std::move(slug)),
      tools_(std::vector<ToolDescriptor>{}),
      default_call_result_(ToolResult{}),
      check_host_result_(),
      install_result_(std::optional<std::string>{}) {}

void FakeConnector::set_tools(Result<std::vector<ToolDescriptor>> tools) {
    std::lock_guard lock(mutex_);
    tools_ = std::move(tools);
}

void FakeConnector::set_call_result(Result<ToolResult> result) {
    std::lock_guard lock(mutex_);
    default_call_result_ = std::move(result);
}

void FakeConnector::set_call_result(const std::string& tool, Result<ToolResult> result) {
    std::lock_guard lock(mutex_);
    // A second answer for the same tool replaces the first; a plain insert would keep the old one.
    call_results_.insert_or_assign(tool, std::move(result));
}

void FakeConnector::set_call_handler(CallHandler handler) {
    std::lock_guard lock(mutex_);
    call_handler_ = std::move(handler);
}

void FakeConnector::set_check_host(Result<void> result) {
    std::lock_guard lock(mutex_);
    check_host_result_ = std::move(result);
}

void FakeConnector::set_host_probe(bool has_probe) {
    std::lock_guard lock(mutex_);
    has_host_probe_ = has_probe;
}

void FakeConnector::set_installation(InstallState state) {
    std::lock_guard lock(mutex_);
    installation_ = state;
}

void FakeConnector::set_install_result(Result<std::optional<std::string>> result) {
    std::lock_guard lock(mutex_);
    install_result_ = std::move(result);
}

void FakeConnector::set_installation_after_install(std::optional<InstallState> state) {
    std::lock_guard lock(mutex_);
    installation_after_install_ = state;
}

void FakeConnector::set_delays(Delays delays) {
    std::lock_guard lock(mutex_);
    delays_ = delays;
}

FakeConnector::Counts FakeConnector::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::vector<FakeConnector::ToolCall> FakeConnector::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<InstallContext> FakeConnector::install_contexts() const {
    std::lock_guard lock(mutex_);
    return install_contexts_;
}

std::size_t FakeConnector::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

std::size_t FakeConnector::peak_in_flight() const {
    std::lock_guard lock(mutex_);
    return peak_in_flight_;
}

FakeConnector::InFlight::InFlight(FakeConnector& owner) : owner_(owner) {
    std::lock_guard lock(owner_.mutex_);
    ++owner_.in_flight_;
    // Updated under the same lock as the increment, so no overlap is missed. With two running and
    // a peak of 2, a third raises both to 3; when it ends, the peak stays 3.
    owner_.peak_in_flight_ = std::max(owner_.peak_in_flight_, owner_.in_flight_);
}

FakeConnector::InFlight::~InFlight() {
    std::lock_guard lock(owner_.mutex_);
    --owner_.in_flight_;
}

runtime::Task<void> FakeConnector::pause(runtime::Duration delay) {
    // A zero delay starts no timer.
    if (delay > runtime::Duration::zero()) co_await runtime::sleep_for(delay);
}

runtime::Task<Result<std::vector<ToolDescriptor>>> FakeConnector::list_tools() {
    // Must be declared before the lock taken after the pause. Locals are destroyed in reverse
    // order, so that lock is released before this guard's destructor takes the same non-recursive
    // mutex; the other order would deadlock.
    InFlight in_flight(*this);
    runtime::Duration delay{};
    {
        // This lock must end before the co_await: held across it, the mutex would block the
        // setters and readers for the whole delay.
        std::lock_guard lock(mutex_);
        ++counts_.list_tools;
        delay = delays_.list_tools;
    }
    co_await pause(delay);
    std::lock_guard lock(mutex_);
    co_return tools_;
}

runtime::Task<Result<ToolResult>> FakeConnector::call_tool(std::string name, nlohmann::json arguments) {
    InFlight in_flight(*this);
    runtime::Duration delay{};
    {
        std::lock_guard lock(mutex_);
        ++counts_.call_tool;
        // Recorded before the pause, so calls() also shows a call that is still waiting or was
        // cancelled during its delay.
        calls_.push_back(ToolCall{name, arguments});
        delay = delays_.call_tool;
    }
    co_await pause(delay);
    // The handler is copied out and runs without the lock, so it may use this connector's setters
    // and readers itself. When one is set, the scripted answers are not looked at.
    CallHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = call_handler_;
        if (!handler) {
            auto scripted = call_results_.find(name);
            if (scripted != call_results_.end()) co_return scripted->second;
            co_return default_call_result_;
        }
    }
    co_return handler(name, arguments);
}

runtime::Task<Result<void>> FakeConnector::check_host() {
    InFlight in_flight(*this);
    runtime::Duration delay{};
    {
        std::lock_guard lock(mutex_);
        ++counts_.check_host;
        delay = delays_.check_host;
    }
    co_await pause(delay);
    std::lock_guard lock(mutex_);
    co_return check_host_result_;
}

bool FakeConnector::has_host_probe() const {
    std::lock_guard lock(mutex_);
    return has_host_probe_;
}

runtime::Task<InstallState> FakeConnector::installation(const InstallContext& context) {
    (void)context;
    InFlight in_flight(*this);
    runtime::Duration delay{};
    {
        std::lock_guard lock(mutex_);
        ++counts_.installation;
        delay = delays_.installation;
    }
    co_await pause(delay);
    std::lock_guard lock(mutex_);
    co_return installation_;
}

runtime::Task<Result<std::optional<std::string>>> FakeConnector::install(const InstallContext& context) {
    InFlight in_flight(*this);
    runtime::Duration delay{};
    {
        std::lock_guard lock(mutex_);
        ++counts_.install;
        install_contexts_.push_back(context);
        delay = delays_.install;
    }
    co_await pause(delay);
    std::lock_guard lock(mutex_);
    // This tests the Result, not the optional inside it: an install that succeeds without a note
    // still changes the state, and a scripted failure leaves it as it was.
    if (install_result_ && installation_after_install_) installation_ = *installation_after_install_;
    co_return install_result_;
}

void FakeConnector::stop() {
    std::lock_guard lock(mutex_);
    // Nothing is cancelled here; operations in flight run on to their answers.
    ++counts_.stop;
}

ToolDescriptor fake_tool(std::string name, std::optional<std::string> description, nlohmann::json input_schema) {
    return ToolDescriptor{std::move(name), std::move(description), std::move(input_schema)};
}

}  // namespace drevon_connector_core::testing
