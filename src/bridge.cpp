/*
 * Turns a command name and its JSON arguments into a typed Command, then runs it against the
 * services. decode looks the name up in a table of decoders, which check the arguments before any
 * command exists. is_inline tells which commands run_inline can answer without waiting; run_task
 * is a coroutine that awaits the others and falls back to run_inline for the rest. Successful
 * answers are text for the page, mostly serialised JSON, and failures are plain messages.
 */
#include "bridge.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "app_context.hpp"
#include "setup_commands.hpp"
#include "util/log.hpp"

namespace drevon_connector_lib::bridge {

namespace core = drevon_connector_core;
namespace log = drevon_connector_core::log;

namespace {

// Typed access to the arguments of one command. It refers to the caller's name and JSON without
// copying them, so it must not outlive the decode call; the strings it returns are copies and may.
class Args {
public:
    Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    // A missing key and a null value fail with different messages: "missing required key" against
    // "expected a string, got null". An empty string is accepted.
    std::expected<std::string, std::string> text(std::string_view key) const {
        const auto* value = find(key);
        if (!value) return std::unexpected(error(key, "missing required key"));
        if (!value->is_string()) return std::unexpected(error(key, fmt::format("expected a string, got {}", value->type_name())));
        return value->get<std::string>();
    }

    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
        const auto* value = find(key);
        // Absent and null both mean "not given", whereas "" comes back as a present, empty string.
        // Other types are still an error.
        if (!value || value->is_null()) return std::optional<std::string>{};
        if (!value->is_string()) return std::unexpected(error(key, fmt::format("expected a string, got {}", value->type_name())));
        return std::optional<std::string>(value->get<std::string>());
    }

private:
    const nlohmann::json* find(std::string_view key) const {
        // Arguments that are not an object, null included, count as having no keys, so a required
        // key is then reported as missing.
        if (!args_.is_object()) return nullptr;
        const auto found = args_.find(key);
        return found == args_.end() ? nullptr : &*found;
    }
    std::string error(std::string_view key, std::string_view failure) const {
        // For pair without a code this reads: invalid args `code` for command `pair`: missing
        // required key.
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, failure);
    }

    std::string_view command_;
    const nlohmann::json& args_;
};

using Decoder = std::function<std::expected<Command, std::string>(const Args&)>;

// Decoder for a command without arguments; whatever the page sends along is ignored.
template <class T>
Decoder none() {
    return [](const Args&) -> std::expected<Command, std::string> { return T{}; };
}

// `make` is captured by value because the returned decoder stays in the static table long after
// this call has ended.
Decoder slug_only(auto make) {
    return [make](const Args& args) -> std::expected<Command, std::string> {
        auto slug = args.text("slug");
        if (!slug) return std::unexpected(slug.error());
        return make(std::move(*slug));
    };
}

const std::vector<std::pair<std::string_view, Decoder>>& decoders() {
    using namespace command;
    // Built on the first call and shared from then on. A new command needs an entry here as well
    // as a branch in run_task or run_inline.
    static const std::vector<std::pair<std::string_view, Decoder>> table{
        {"get_state", none<GetState>()},
        {"get_api_url", none<GetApiUrl>()},
        {"take_pending_pair_code", none<TakePendingPairCode>()},
        {"get_update_state", none<GetUpdateState>()},
        {"pair",
         [](const Args& args) -> std::expected<Command, std::string> {
             auto code = args.text("code");
             if (!code) return std::unexpected(code.error());
             return Pair{std::move(*code)};
         }},
        {"unpair", none<Unpair>()},
        {"add_custom_connector",
         [](const Args& args) -> std::expected<Command, std::string> {
             auto name = args.text("name");
             if (!name) return std::unexpected(name.error());
             auto url = args.text("url");
             if (!url) return std::unexpected(url.error());
             return AddCustomConnector{std::move(*name), std::move(*url)};
         }},
        {"remove_custom_connector", slug_only([](std::string slug) { return RemoveCustomConnector{std::move(slug)}; })},
        {"update_custom_connector",
         [](const Args& args) -> std::expected<Command, std::string> {
             // Fields are checked in this order and the first failure ends the decoding: with both
             // slug and url missing, only slug is reported.
             auto slug = args.text("slug");
             if (!slug) return std::unexpected(slug.error());
             auto name = args.text("name");
             if (!name) return std::unexpected(name.error());
             auto url = args.text("url");
             if (!url) return std::unexpected(url.error());
             return UpdateCustomConnector{std::move(*slug), std::move(*name), std::move(*url)};
         }},
        {"refresh_connectors", none<RefreshConnectors>()},
        {"install_connector", slug_only([](std::string slug) { return InstallConnector{std::move(slug)}; })},
        {"test_connector", slug_only([](std::string slug) { return TestConnector{std::move(slug)}; })},
        {"launch_nx", none<LaunchNx>()},
        {"cae_settings",
         [](const Args& args) -> std::expected<Command, std::string> {
             auto application = args.text("application");
             if (!application) return std::unexpected(application.error());
             auto action = args.text("action");
             if (!action) return std::unexpected(action.error());
             // Only these two may be left out. The outer expected carries a wrong type, the inner
             // optional an absent value, and the optional is handed on as it is.
             auto executable = args.optional_text("executable");
             if (!executable) return std::unexpected(executable.error());
             auto version = args.optional_text("version");
             if (!version) return std::unexpected(version.error());
             return CaeSettings{std::move(*application), std::move(*action), std::move(*executable),
                                std::move(*version)};
         }},
        {"install_rhino_plugin", none<InstallRhinoPlugin>()},
        {"install_fusion_plugin", none<InstallFusionPlugin>()},
        {"get_fusion_setup", none<GetFusionSetup>()},
        {"get_rhino_setup", none<GetRhinoSetup>()},
        {"install_connector_update", none<InstallConnectorUpdate>()},
        {"check_connector_update", none<CheckConnectorUpdate>()},
    };
    return table;
}

// Compact output with non-ASCII text left unescaped. The replace handler turns invalid UTF-8 into
// U+FFFD, where the default handler would throw.
template <class Json>
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::rhino_setup::ShellServices rhino_services(const Services& services) {
    // The folder is copied into the closure, so the closure does not depend on the `services`
    // reference after this function returns.
    return {[resource_dir = services.resource_dir] { return resource_dir; }, services.rhino_setup_changed};
}

// Shared ending for host calls that fail with a CommandError: the error becomes its text, and
// `to_text` sees only a successful value.
template <class T>
Reply answer(const std::expected<T, drevon_connector_core::CommandError>& outcome, auto to_text) {
    if (!outcome) return std::unexpected(outcome.error().text());
    return to_text(*outcome);
}

}  // namespace

// Names match exactly, including case. An unknown name and bad arguments both come back as a
// message, without a Command.
std::expected<Command, std::string> decode(std::string_view name, const nlohmann::json& args) {
    for (const auto& [command, decoder] : decoders()) {
        if (command == name) return decoder(Args(command, args));
    }
    return std::unexpected(fmt::format("Unknown command `{}`.", name));
}

// Must list the same commands that run_inline has branches for; one added only here would get
// run_inline's closing error as its answer.
bool is_inline(const Command& command) {
    return std::holds_alternative<command::GetState>(command) || std::holds_alternative<command::GetApiUrl>(command) ||
           std::holds_alternative<command::TakePendingPairCode>(command) ||
           std::holds_alternative<command::GetUpdateState>(command);
}

Reply run_inline(Services& services, const Command& call) {
    if (std::holds_alternative<command::GetState>(call)) return services.host->snapshot().to_json_text();
    // Goes through dump so that the page receives a quoted JSON string rather than bare text.
    if (std::holds_alternative<command::GetApiUrl>(call)) return dump(nlohmann::json(services.host->api_url()));
    if (std::holds_alternative<command::TakePendingPairCode>(call)) {
        auto code = services.pending->take();
        // Having no pending code is a normal answer, JSON null, and not an error.
        return dump(code ? nlohmann::json(*code) : nlohmann::json(nullptr));
    }
    if (std::holds_alternative<command::GetUpdateState>(call)) return dump(services.updates->snapshot());
    return std::unexpected(std::string("This command does not answer at once."));
}

// Both parameters are taken by value so that they live in the coroutine frame. The get_if pointers
// below point into `call` and are used after the coroutine may have been suspended, which
// references to a caller's objects would not guarantee.
Task<Reply> run_task(Services services, Command call) {
    using namespace command;
    auto& host = *services.host;
    const auto snapshot_text = [](const drevon_connector_core::StateSnapshot& snapshot) { return snapshot.to_json_text(); };

    if (auto* pair = std::get_if<Pair>(&call)) {
        // The task is held in a local, so it stays in the frame while it is awaited. The other
        // awaiting branches follow the same pattern.
        auto running = host.pair(pair->code);
        auto outcome = co_await std::move(running);
        co_return answer(outcome, snapshot_text);
    }
    if (std::holds_alternative<Unpair>(call)) {
        auto running = host.unpair();
        auto outcome = co_await std::move(running);
        co_return answer(outcome, [](const auto& result) { return dump(result.to_json()); });
    }
    if (auto* add = std::get_if<AddCustomConnector>(&call)) {
        auto running = host.add_custom_connector(add->name, add->url);
        auto outcome = co_await std::move(running);
        co_return answer(outcome, snapshot_text);
    }
    if (auto* remove = std::get_if<RemoveCustomConnector>(&call)) {
        auto running = host.remove_custom_connector(remove->slug);
        auto outcome = co_await std::move(running);
        co_return answer(outcome, snapshot_text);
    }
    if (auto* update = std::get_if<UpdateCustomConnector>(&call)) {
        auto running = host.update_custom_connector(update->slug, update->name, update->url);
        auto outcome = co_await std::move(running);
        co_return answer(outcome, snapshot_text);
    }
    if (std::holds_alternative<RefreshConnectors>(call)) {
        auto running = host.refresh_connectors();
        auto snapshot = co_await std::move(running);
        // This call yields a snapshot directly, with no error to translate, so answer is not used.
        co_return snapshot.to_json_text();
    }
    if (auto* install = std::get_if<InstallConnector>(&call)) {
        auto running = host.install_connector(install->slug);
        auto outcome = co_await std::move(running);
        co_return answer(outcome, [](const auto& result) { return dump(result.to_json()); });
    }
    if (auto* test = std::get_if<TestConnector>(&call)) {
        auto running = host.test_connector(test->slug);
        auto outcome = co_await std::move(running);
        // The bare number is itself valid JSON: 7 tools are answered as 7.
        co_return answer(outcome, [](std::uint64_t tools) { return std::to_string(tools); });
    }
    if (std::holds_alternative<LaunchNx>(call)) {
        // Both outcomes are errors and nothing is launched; the resource folder only decides which
        // message the page gets.
        if (!services.resource_dir) co_return std::unexpected(std::string("NX support is unavailable in this build."));
        co_return std::unexpected(std::string("NX requires Windows."));
    }
    if (auto* cae = std::get_if<CaeSettings>(&call)) {
        auto running = host.cae_settings(cae->application, cae->action, cae->executable, cae->version);
        auto outcome = co_await std::move(running);
        if (outcome) co_return dump(*outcome);
        // Logged before the message is chosen, because a chained error is replaced by a general
        // sentence for the page and its details then appear only in the log. Other errors reach
        // the page word for word.
        log::warn(LOG_TARGET, "[cae] setup command failed: {}", outcome.error().text());
        if (outcome.error().is_chain())
            co_return std::unexpected(std::string("Couldn't update the CAE integration. Please try again."));
        co_return std::unexpected(outcome.error().text());
    }
    if (std::holds_alternative<InstallRhinoPlugin>(call)) {
        core::rhino_setup::RhinoSetupConfig config;
        auto running = core::rhino_setup::window_install_rhino_plugin(rhino_services(services), std::move(config));
        auto outcome = co_await std::move(running);
        // The error is passed on as it stands, without the text() call that answer makes on a
        // CommandError.
        if (!outcome) co_return std::unexpected(outcome.error());
        co_return dump(core::rhino_setup::to_json(*outcome));
    }
    if (std::holds_alternative<InstallFusionPlugin>(call)) {
        auto running = setup_commands::install_fusion_plugin({services.resource_dir, services.ask});
        // The setup command's result is already in reply form and is returned without another
        // dump.
        co_return co_await std::move(running);
    }
    if (std::holds_alternative<GetFusionSetup>(call)) {
        auto running = setup_commands::get_fusion_setup({services.resource_dir, services.ask});
        co_return co_await std::move(running);
    }
    if (std::holds_alternative<GetRhinoSetup>(call)) {
        core::rhino_setup::RhinoSetupConfig config;
        auto running = core::rhino_setup::window_get_rhino_setup(rhino_services(services), std::move(config));
        auto setup = co_await std::move(running);
        // The setup state has no failure branch here; whatever it holds is serialised for the
        // page.
        co_return dump(core::rhino_setup::to_json(setup));
    }
    if (std::holds_alternative<InstallConnectorUpdate>(call)) {
        auto running = services.updates->install_command();
        auto state = co_await std::move(running);
        // The update state is the whole answer, so this branch returns no error of its own; the
        // check command below does the same.
        co_return dump(state);
    }
    if (std::holds_alternative<CheckConnectorUpdate>(call)) {
        auto running = services.updates->check_command();
        auto state = co_await std::move(running);
        co_return dump(state);
    }
    // An inline command handed to the task path still gets its answer.
    co_return run_inline(services, call);
}

}  // namespace drevon_connector_lib::bridge
