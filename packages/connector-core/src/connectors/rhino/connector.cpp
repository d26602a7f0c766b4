/*
 * Runs Rhino tool calls and reports whether Rhino and its plug-in are ready. A call is looked up
 * in the embedded tool table, its arguments are rebuilt, and reference questions are answered
 * locally; other calls wait for the link mutex, pass the dry-run check if they ask for a preview,
 * and go over the link. The reply is presented after the mutex is released. The dry-run cache
 * belongs to one connection and shares the link's mutex. Host and installation checks use the
 * functions in the configuration and do not touch the link.
 */
#include "connectors/rhino/connector.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "connectors/plugin_reply.hpp"
#include "connectors/rhino/arguments.hpp"
#include "connectors/rhino/docs.hpp"
#include "rhino_files.hpp"
#include "rhino_setup/install.hpp"
#include "rhino_setup/state.hpp"
#include "rhino_setup/yak.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"

namespace drevon_connector_core::connectors::rhino {

using nlohmann::json;

namespace {

constexpr std::string_view LOG_TARGET = "drevon_connector_core::connectors::rhino";

// `call_tool` returns this text as a tool error, so the caller reads why nothing was sent and can
// choose to retry without the preview.
std::string dry_run_refusal(std::string_view tool) {
    return fmt::format(
        "The installed Rhino plug-in does not report dry_run support for '{}', so a preview would run as the real "
        "operation and could delete the source objects. The command was not sent. Update the plug-in from the Zelvo "
        "connector, or retry without dry_run.",
        tool);
}

}  // namespace

// Built once, on the first call, and kept until the program ends, so references and iterators into
// it stay valid while a coroutine waits.
const std::vector<ToolDescriptor>& tools() {
    static const std::vector<ToolDescriptor> table = [] {
        std::vector<ToolDescriptor> list;
        auto parsed = util::parse_json_strict(embedded::TOOLS_JSON.bytes);
        if (parsed && parsed->is_array()) {
            for (const auto& entry : *parsed) {
                auto tool = read_tool_descriptor(entry);
                if (!tool) {
                    // This assignment destroys the array being iterated, so the loop must leave at
                    // once. It also sends a bad entry down the same path as text that does not
                    // parse.
                    parsed = std::unexpected(tool.error());
                    break;
                }
                list.push_back(std::move(*tool));
            }
        }
        // The table is part of the program: a table that does not read is a build defect.
        if (!parsed || !parsed->is_array()) {
            log::error(LOG_TARGET, "rhino/tools.json is valid: {}", parsed ? "not an array" : parsed.error());
            std::abort();
        }
        return list;
    }();
    return table;
}

namespace {
// Both parameters are taken by value so that they live in the coroutine's frame and last across
// the wait. Only the four facts the connector uses are copied out of the full setup.
Task<SetupFacts> read_setup(std::filesystem::path resource_dir, rhino_setup::RhinoSetupConfig config) {
    auto reading = rhino_setup::get_rhino_setup(std::move(resource_dir), std::move(config));
    auto setup = co_await std::move(reading);
    co_return SetupFacts{setup.rhino_installed, setup.plugin_installed, setup.plugin_version, setup.bundled_version};
}
}  // namespace

SetupFunctions rhino_setup_functions(rhino_setup::RhinoSetupConfig config) {
    SetupFunctions setup;
    // Each returns a task that owns copies of what it needs, never the lambda.
    setup.get_rhino_setup = [config](std::filesystem::path resource_dir) {
        return read_setup(std::move(resource_dir), config);
    };
    // Comparing two versions needs no configuration, so this one is stored directly, while the
    // other three capture their own copy.
    setup.is_current = rhino_setup::is_current;
    setup.rhino_running = [config] { return rhino_setup::rhino_running(config); };
    setup.install = [config](InstallContext context) { return rhino_setup::connector_install(std::move(context), config); };
    return setup;
}

// Members are initialised in the order the class declares them, so `config_` must stay declared
// before `link_`, which reads its port and link settings. The parameter has already been moved
// from by then.
RhinoConnector::RhinoConnector(RhinoConfig config)
    : config_(std::move(config)), link_("Rhino", config_.port, std::nullopt, config_.link) {}

// Copies the static table without using the link, so tools can be listed while Rhino is closed.
Task<Result<std::vector<ToolDescriptor>>> RhinoConnector::list_tools() { co_return tools(); }

Task<bool> RhinoConnector::dry_run_supported(const std::string& tool) {
    // A cached answer holds for one connection only. If it was read at count 3 and the link has
    // since reconnected as 4, the plug-in is asked again, because a restarted Rhino may have
    // loaded a different one.
    const bool valid = link_.connected() && dry_run_cache_ && dry_run_cache_->stamp == link_.connections();
    if (!valid) {
        auto asking = link_.send("describe_capabilities", json::object(), 0);
        auto reply = co_await std::move(asking);
        // No answer counts as no support, so the preview is refused rather than risked as a real
        // run. Nothing is cached, and the next dry run asks again.
        if (!reply || !link_.connected()) co_return false;
        // The count is read after the exchange because the send may itself have opened a new
        // connection.
        DryRunCache cache{link_.connections(), {}};
        // A reply without a list of commands leaves the set empty. That is cached too, so dry runs
        // are refused until the link reconnects.
        if (reply->is_object())
            if (auto commands = reply->find("commands"); commands != reply->end() && commands->is_array())
                for (const auto& command : *commands) {
                    if (!command.is_object()) continue;
                    auto name = command.find("name");
                    auto supports = command.find("supports_dry_run");
                    if (name != command.end() && name->is_string() && supports != command.end() && *supports == true)
                        cache.commands.insert(name->get<std::string>());
                }
        dry_run_cache_ = std::move(cache);
    }
    co_return dry_run_cache_->commands.contains(tool);
}

Task<Result<ToolResult>> RhinoConnector::call_tool(std::string name, json arguments) {
    const auto& table = tools();
    auto tool = std::find_if(table.begin(), table.end(), [&](const ToolDescriptor& t) { return t.name == name; });
    // An unknown tool is a protocol error, whereas the argument failure below comes back as a tool
    // result carrying the error text.
    if (tool == table.end()) co_return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "Unknown tool: " + name));

    auto rebuilt = rebuild_arguments(name, tool->input_schema, arguments);
    if (!rebuilt) co_return plugin_link::error(std::move(rebuilt.error()));
    json params = std::move(*rebuilt);
    if (name == "create_objects") {
        auto reshaped = reshape_create_objects(params);
        if (!reshaped) co_return std::unexpected(std::move(reshaped.error()));
        params = std::move(*reshaped);
    }
    // Answered before the mutex is taken, so a reference question neither waits for a running
    // Rhino command nor needs Rhino to be open.
    if (auto answer = documentation(name, params)) co_return plugin_link::text(*answer);

    plugin_link::LinkResult<json> outcome;
    {
        // Held across both the capability check and the send, so that another call cannot use the
        // link between them. Leaving the block, also by the refusal, releases it.
        auto guard = co_await link_mutex_.lock();
        auto dry_run = params.find("dry_run");
        if (dry_run != params.end() && *dry_run == true) {
            const bool supported = co_await dry_run_supported(name);
            if (!supported) co_return plugin_link::error(dry_run_refusal(name));
        }
        // The last argument is the number of repeat sends: 1 for `get_objects`, 0 for
        // `create_object`. A command that changes the document may already have run when the link
        // broke, and repeating it could apply it twice.
        auto sending = link_.send(name, std::move(params), read_only(name) ? 1 : 0);
        outcome = co_await std::move(sending);
    }
    // The reply may be a capture to shrink: that runs without the link held.
    auto presenting = plugin_link::present_outcome(
        std::move(outcome),
        fmt::format("Could not connect to Rhino at {}:{}. Open Rhino 8 with the connector's plug-in installed; if it "
                    "still doesn't connect, run mcpstart in Rhino.",
                    plugin_link::HOST, config_.port),
        fmt::format("Connection to Rhino was interrupted at {}:{}. Retry the request. If this keeps happening, confirm "
                    "Rhino is open and run the Rhino command `mcpstart`.",
                    plugin_link::HOST, config_.port));
    co_return co_await std::move(presenting);
}

// An open port settles the matter without looking for the Rhino process. Only when the probe fails
// is the process checked, to choose between the two messages; both carry the same error code.
Task<Result<void>> RhinoConnector::check_host() {
    auto probing = plugin_link::accepts(config_.port, config_.probe_timeout);
    if (co_await std::move(probing)) co_return Result<void>{};
    auto checking = config_.setup.rhino_running();
    const bool running = co_await std::move(checking);
    if (running)
        co_return std::unexpected(ConnectorError::make(
            codes::NOT_RUNNING, "Rhino is open but the Zelvo plug-in isn't running. Quit and reopen Rhino."));
    co_return std::unexpected(ConnectorError::make(codes::NOT_RUNNING, "Open Rhino to connect."));
}

Task<InstallState> RhinoConnector::installation(const InstallContext& context) {
    auto reading = config_.setup.get_rhino_setup(context.resource_dir);
    auto setup = co_await std::move(reading);
    // Tested first: without Rhino, or without a bundled plug-in to install, the answer is
    // `not_needed` even if a plug-in is already there.
    if (!setup.rhino_installed || !setup.bundled_version) co_return InstallState::not_needed;
    // An outdated plug-in is reported as `missing`, the same as an absent one, so both lead to an
    // installation.
    if (setup.plugin_installed)
        co_return config_.setup.is_current(setup.plugin_version, setup.bundled_version) ? InstallState::installed
                                                                                         : InstallState::missing;
    co_return InstallState::missing;
}

// The setup function takes its own copy of the context. A custom `SetupFunctions` must fill this
// member, since calling an empty `std::function` throws.
Task<Result<std::optional<std::string>>> RhinoConnector::install(const InstallContext& context) {
    auto installing = config_.setup.install(context);
    co_return co_await std::move(installing);
}

}  // namespace drevon_connector_core::connectors::rhino
