#pragma once
// A connector whose every answer is set by the test: the tool list, tool
// results per tool (or a handler), host checks, the installation state and the
// install outcome, each with an optional delay. It counts every call, records
// the tool calls and install contexts it saw and the highest number of its
// operations that were in flight at once. Safe to script and read from any thread.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "runtime/task.hpp"

namespace drevon_connector_core::testing {

using connectors::ConnectorError;
using connectors::InstallContext;
using connectors::InstallState;
using connectors::Result;
using connectors::ToolDescriptor;
using connectors::ToolResult;

class FakeConnector final : public connectors::Connector {
public:
    using CallHandler = std::function<Result<ToolResult>(const std::string& name, const nlohmann::json& arguments)>;

    struct Delays {
        runtime::Duration list_tools{0};
        runtime::Duration call_tool{0};
        runtime::Duration check_host{0};
        runtime::Duration installation{0};
        runtime::Duration install{0};
    };

    struct Counts {
        std::size_t list_tools = 0;
        std::size_t call_tool = 0;
        std::size_t check_host = 0;
        std::size_t installation = 0;
        std::size_t install = 0;
        std::size_t stop = 0;
    };

    struct ToolCall {
        std::string name;
        nlohmann::json arguments;
    };

    // Defaults: no tools, every call answers an empty result without "isError",
    // the host is reachable, no host probe, no plug-in needed, install succeeds
    // without a note.
    explicit FakeConnector(std::string slug);
    static std::shared_ptr<FakeConnector> make(std::string slug) {
        return std::make_shared<FakeConnector>(std::move(slug));
    }

    void set_tools(Result<std::vector<ToolDescriptor>> tools);
    // The answer for every tool without an answer of its own.
    void set_call_result(Result<ToolResult> result);
    void set_call_result(const std::string& tool, Result<ToolResult> result);
    // Replaces the scripted answers for every tool.
    void set_call_handler(CallHandler handler);
    void set_check_host(Result<void> result);
    void set_host_probe(bool has_probe);
    void set_installation(InstallState state);
    void set_install_result(Result<std::optional<std::string>> result);
    // After a successful install, `installation` answers this state.
    void set_installation_after_install(std::optional<InstallState> state);
    void set_delays(Delays delays);

    Counts counts() const;
    std::vector<ToolCall> calls() const;
    std::vector<InstallContext> install_contexts() const;  // those given to `install`, in order
    std::size_t in_flight() const;
    std::size_t peak_in_flight() const;

    const std::string& slug() const override { return slug_; }
    runtime::Task<Result<std::vector<ToolDescriptor>>> list_tools() override;
    runtime::Task<Result<ToolResult>> call_tool(std::string name, nlohmann::json arguments) override;
    runtime::Task<Result<void>> check_host() override;
    bool has_host_probe() const override;
    runtime::Task<InstallState> installation(const InstallContext& context) override;
    runtime::Task<Result<std::optional<std::string>>> install(const InstallContext& context) override;
    void stop() override;

private:
    // Counts one operation in flight for as long as it lives (also when the
    // operation is cancelled during its delay).
    class InFlight {
    public:
        explicit InFlight(FakeConnector& owner);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        FakeConnector& owner_;
    };

    runtime::Task<void> pause(runtime::Duration delay);

    std::string slug_;
    mutable std::mutex mutex_;
    Result<std::vector<ToolDescriptor>> tools_;
    Result<ToolResult> default_call_result_;
    std::map<std::string, Result<ToolResult>, std::less<>> call_results_;
    CallHandler call_handler_;
    Result<void> check_host_result_;
    bool has_host_probe_ = false;
    InstallState installation_ = InstallState::not_needed;
    Result<std::optional<std::string>> install_result_;
    std::optional<InstallState> installation_after_install_;
    Delays delays_;
    Counts counts_;
    std::vector<ToolCall> calls_;
    std::vector<InstallContext> install_contexts_;
    std::size_t in_flight_ = 0;
    std::size_t peak_in_flight_ = 0;
};

// A tool descriptor for scripted tool lists.
ToolDescriptor fake_tool(std::string name, std::optional<std::string> description = std::nullopt,
                         nlohmann::json input_schema = nlohmann::json{{"type", "object"}});

}  // namespace drevon_connector_core::testing
