/*
 * Turns a CAE setup action into a connector tool call and reduces its outcome to one JSON value or
 * a CommandError. tool_call_for picks the tool and its arguments, run_tool_call runs it under a
 * time limit and hands the outcome to structured_result, and failure_reply turns an error into the
 * text to send back. No state is kept between calls.
 */
#include "cae_settings.hpp"

#include <utility>

#include "util/error_chain.hpp"
#include "runtime/timeout.hpp"
#include "util/log.hpp"

namespace drevon_connector_core::cae {

using nlohmann::json;

namespace {

// The choice between plain and chain decides what failure_reply returns: a plain text is passed on
// word for word, a chain is replaced by GENERIC_REPLY and its detail stays in the log.
CommandError plain(std::string_view text) { return CommandError::message(std::string(text)); }

CommandError chain(std::string text) { return CommandError::chain(util::ErrorChain(std::move(text))); }

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The content items of a result flagged as an error, for the log only.
std::string render_items(const std::vector<json>& content) {
    std::string text = "[";
    for (const auto& item : content) {
        if (text.size() > 1) text += ", ";
        text += dump(item);
    }
    text += "]";
    return text;
}

}  // namespace

std::expected<CaeToolCall, CommandError> tool_call_for(std::string_view application, std::string_view action,
                                                       const std::optional<std::string>& executable,
                                                       const std::optional<std::string>& version) {
    // Tested before the action, so a request with both values unknown is answered with the
    // application message.
    if (application != FLUENT) return std::unexpected(plain("Unknown CAE application."));
    const std::string app(application);
    if (action == "diagnose") return CaeToolCall{"cae_diagnose", json::object()};
    if (action == "prepare") return CaeToolCall{"cae_prepare", json{{"application", app}, {"force", true}}};
    if (action == "connections") return CaeToolCall{"cae_connections", json{{"application", app}}};
    if (action == "select_version") {
        // Only this action needs both values; the others ignore them. Presence is all that is
        // tested, so an empty string passes.
        if (!executable || !version) return std::unexpected(plain("Choose an installed release."));
        return CaeToolCall{"cae_select_version",
                           json{{"application", app}, {"executable", *executable}, {"version", *version}}};
    }
    return std::unexpected(plain("Unknown CAE setup action."));
}

std::expected<json, CommandError> structured_result(const connectors::Result<connectors::ToolResult>& outcome) {
    if (!outcome) return std::unexpected(chain("CAE setup failed: " + outcome.error().message));
    // A result without the flag counts as a success.
    if (outcome->is_error.value_or(false))
        return std::unexpected(chain("CAE setup returned an error: " + render_items(outcome->content)));
    for (const auto& item : outcome->content) {
        if (!item.is_object()) continue;
        auto text = item.find("text");
        if (text == item.end() || !text->is_string()) continue;
        // Parsing without exceptions yields a discarded value for ordinary prose, which is
        // skipped. The first text that parses wins, even a bare number such as "42".
        json parsed = json::parse(text->get_ref<const std::string&>(), nullptr, false);
        if (!parsed.is_discarded()) return parsed;
    }
    return std::unexpected(chain("CAE setup returned no structured result"));
}

runtime::Task<std::expected<json, CommandError>> run_tool_call(connectors::ConnectorPtr connector, CaeToolCall call,
                                                               CaeConfig config) {
    auto work = connector->call_tool(std::move(call.tool), std::move(call.arguments));
    auto outcome = co_await runtime::timeout(config.tool_call_limit, std::move(work));
    // The outer layer is empty only for a time-out; a failure of the call itself is inside and is
    // handled by structured_result.
    if (!outcome) co_return std::unexpected(chain("CAE setup timed out: deadline has elapsed"));
    co_return structured_result(*outcome);
}

std::string failure_reply(const CommandError& error) {
    log::warn(COMMAND_LOG_TARGET, "[cae] setup command failed: {}", error.text());
    if (error.is_chain()) return std::string(GENERIC_REPLY);
    return error.text();
}

}  // namespace drevon_connector_core::cae
