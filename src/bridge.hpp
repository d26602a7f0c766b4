#pragma once
// The window's commands: the twenty names the page may call, their arguments
// decoded from one JSON object, and the operation behind each. Four answer at
// once on the calling thread; the others run as tasks on the engine thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "bridge_reply.hpp"
#include "deep_link.hpp"
#include "host.hpp"
#include "dialogs.hpp"
#include "runtime/task.hpp"
#include "rhino_setup/window.hpp"
#include "updates/store.hpp"

namespace drevon_connector_lib::bridge {

using drevon_connector_core::runtime::Task;

namespace command {
struct GetState {};
struct GetApiUrl {};
struct TakePendingPairCode {};
struct GetUpdateState {};
struct Pair { std::string code; };
struct Unpair {};
struct AddCustomConnector { std::string name; std::string url; };
struct RemoveCustomConnector { std::string slug; };
struct UpdateCustomConnector { std::string slug; std::string name; std::string url; };
struct RefreshConnectors {};
struct InstallConnector { std::string slug; };
struct TestConnector { std::string slug; };
struct LaunchNx {};
struct CaeSettings {
    std::string application;
    std::string action;
    std::optional<std::string> executable;
    std::optional<std::string> version;
};
struct InstallRhinoPlugin {};
struct InstallFusionPlugin {};
struct GetFusionSetup {};
struct GetRhinoSetup {};
struct InstallConnectorUpdate {};
struct CheckConnectorUpdate {};
}  // namespace command

using Command = std::variant<command::GetState, command::GetApiUrl, command::TakePendingPairCode,
                             command::GetUpdateState, command::Pair, command::Unpair, command::AddCustomConnector,
                             command::RemoveCustomConnector, command::UpdateCustomConnector,
                             command::RefreshConnectors, command::InstallConnector, command::TestConnector,
                             command::LaunchNx, command::CaeSettings, command::InstallRhinoPlugin,
                             command::InstallFusionPlugin, command::GetFusionSetup, command::GetRhinoSetup,
                             command::InstallConnectorUpdate, command::CheckConnectorUpdate>;

// The command and its arguments, or the rejection: an unknown name, or the first
// listed key that is missing or of the wrong type. Keys a command does not list
// are ignored; an optional key that is null counts as absent.
std::expected<Command, std::string> decode(std::string_view name, const nlohmann::json& args);

// The four commands answered on the calling thread.
bool is_inline(const Command& command);

// What the commands reach.
struct Services {
    std::shared_ptr<drevon_connector_core::ConnectorHost> host;
    std::shared_ptr<deep_link::PendingPairCode> pending;
    std::shared_ptr<updates::UpdateStore> updates;
    std::optional<std::filesystem::path> resource_dir;
    // Emits "rhino-setup-changed"; any thread.
    std::function<void()> rhino_setup_changed;
    // Asks the user (the native dialog on the main thread), for the Fusion install.
    dialogs::Ask ask;
};

// An inline command's answer.
Reply run_inline(Services& services, const Command& command);
// A task command's answer; run on the engine thread.
Task<Reply> run_task(Services services, Command command);

}  // namespace drevon_connector_lib::bridge
