/*
 * Routes one MCP request to the application launcher or to a registered connector and turns the
 * outcome into JSON or a coded error. The slug is settled before the method, so a bad slug is
 * reported even when the method is bad too. A tool listing is returned as it stands, while a
 * successful tool call passes through the fitting step before it is serialised. Errors from a
 * connector are handed on unchanged and skip fitting.
 */
#include "connectors/dispatch.hpp"

#include <utility>

#include <fmt/format.h>

#include "connectors/fit.hpp"

namespace drevon_connector_core::connectors {

using nlohmann::json;

namespace {

// The callbacks are made outside the coroutine: g++ 12 mishandles lambdas
// built inside one.
applications::ConnectorLookup make_lookup(std::shared_ptr<ConnectorRegistry> registry) {
    // The callback holds its own share of the registry, so it stays usable however long the
    // launcher keeps it.
    return [registry = std::move(registry)](std::string_view slug) { return registry->get(slug); };
}

fit::StageFn make_stage(std::shared_ptr<ConnectorRegistry> registry) {
    return [registry = std::move(registry)](std::string_view file_name) { return registry->stage(file_name); };
}

Result<json> tools_json(const std::vector<ToolDescriptor>& descriptors) {
    json tools = json::array();
    for (const auto& descriptor : descriptors) tools.push_back(to_json(descriptor));
    json out = json::object();
    out["tools"] = std::move(tools);
    return out;
}

Result<json> call_json(const ToolResult& result) {
    // A JSON exception becomes an INTERNAL_ERROR reply here instead of escaping from the
    // coroutine.
    try {
        return to_json(result);
    } catch (const json::exception& error) {
        return std::unexpected(ConnectorError::make(codes::INTERNAL_ERROR, fmt::format("serialize result: {}", error.what())));
    }
}

}  // namespace

runtime::Task<Result<json>> dispatch_mcp(std::shared_ptr<ConnectorRegistry> registry, std::string slug,
                                         std::string method, json params, applications::LauncherConfig launcher) {
    // Tested before the registry lookup, so a connector registered under this slug would not be
    // reached from here.
    if (slug == APPLICATIONS_SLUG) {
        auto lookup = make_lookup(registry);
        auto launch = registry->applications().call(std::move(lookup), std::move(method), std::move(params),
                                                    std::move(launcher));
        auto answer = co_await std::move(launch);
        co_return answer;
    }

    ConnectorPtr connector = registry->get(slug);
    if (!connector) {
        co_return std::unexpected(ConnectorError::make(codes::METHOD_NOT_FOUND, fmt::format("Unknown connector: {}", slug)));
    }

    if (method == "tools/list") {
        auto listing = connector->list_tools();
        auto listed = co_await std::move(listing);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        co_return tools_json(*listed);
    }
    if (method != "tools/call") {
        co_return std::unexpected(
            ConnectorError::make(codes::METHOD_NOT_FOUND, fmt::format("Unsupported MCP method: {}", method)));
    }

    // Points into `params`, which the coroutine owns, and is copied into `tool` before the first
    // await. A `name` that is not a string leaves it null and is reported as missing.
    const json* name = nullptr;
    if (params.is_object()) {
        auto found = params.find("name");
        if (found != params.end() && found->is_string()) name = &*found;
    }
    if (name == nullptr) {
        co_return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "Missing required 'name' parameter"));
    }
    std::string tool = name->get<std::string>();
    // Missing arguments become `{}`, but a value that is present goes through untouched, even null
    // or an array; judging it is left to the connector.
    json arguments = json::object();
    if (params.is_object()) {
        auto found = params.find("arguments");
        if (found != params.end()) arguments = *found;
    }

    auto calling = connector->call_tool(tool, std::move(arguments));
    auto called = co_await std::move(calling);
    if (!called) co_return std::unexpected(std::move(called.error()));

    auto stage = make_stage(registry);
    auto fitting = fit::fit(slug, tool, std::move(*called), std::move(stage));
    ToolResult fitted = co_await std::move(fitting);
    co_return call_json(fitted);
}

}  // namespace drevon_connector_core::connectors
