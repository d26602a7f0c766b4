// The window's Fusion add-in commands over a temporary HOME and resource
// folder, with the dialog's answers scripted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/block_on.hpp"
#include "setup_commands.hpp"
#include "support/fusion_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = drevon_connector_core;
using namespace drevon_connector_lib;
using namespace drevon_connector_lib::setup_commands;
using core::testing::ScopedEnv;
using core::testing::TempDir;
using core::testing::write_addin_version;
using nlohmann::json;

// Each test gets a fresh home and a resource folder whose payload is version 1.3.0, and drives the
// setup commands through `services_`, whose callbacks stand in for the dialog and for the lookups
// of running and installed Fusion. The commands are coroutines, so `run` blocks until one finishes
// and hands back its reply. Tests then compare three things: the reply, the questions recorded in
// `questions_`, and the add-in folders on disk under the home.
class SetupCommands : public ::testing::Test {
protected:
    SetupCommands() : home_env_("HOME", (temp_.path() / "home").c_str()) {
        fs::create_directories(temp_.path() / "home");
        write_addin_version(core::testing::payload_in(resources()), "1.3.0");
        services_.resource_dir = resources();
        // `answer_` is read when the question is asked, not when this callback is set, so a test
        // can change it between two runs. The coroutine reaches the fixture through the lambda's
        // captured `this`, so the lambda stored in `services_` must outlive the task.
        services_.ask = [this](dialogs::Question question) -> core::runtime::Task<bool> {
            questions_.push_back(question);
            co_return answer_;
        };
        // An empty list means no Fusion process is running, whatever the machine running the tests
        // has open.
        services_.fusion.running = []() -> core::runtime::Task<core::fusion_setup::ProcessIds> {
            co_return std::vector<std::uint32_t>{};
        };
        services_.fusion.discover = []() -> core::runtime::Task<core::connectors::installations::InstalledApplications> {
            co_return core::connectors::installations::InstalledApplications{};
        };
    }

    fs::path resources() const { return temp_.path() / "resources"; }
    fs::path autodesk() const { return temp_.path() / "home/Library/Application Support/Autodesk"; }
    // The folder an install writes to; the tests read the version there to tell whether one
    // happened.
    fs::path own() const { return autodesk() / "FusionAddins/ZelvoFusion"; }

    bridge::Reply run(core::runtime::Task<bridge::Reply> task) { return core::runtime::block_on(std::move(task)); }

    // Must stay declared before `home_env_`: members are initialised in declaration order, and the
    // HOME value is built from this path.
    TempDir temp_;
    ScopedEnv home_env_;
    FusionServices services_;
    std::vector<dialogs::Question> questions_;
    bool answer_ = false;
};

// Both planted copies are older than the 1.3.0 payload, so a single question has to list them
// together.
TEST_F(SetupCommands, outdated_copies_are_replaced_only_after_the_user_agrees) {
    const auto first = autodesk() / "ApplicationPlugins/ZelvoFusion";
    const auto second = autodesk() / "Autodesk Fusion 360/API/AddIns/ZelvoFusion";
    write_addin_version(first, "1.1.0");
    write_addin_version(second, "1.0.0");

    // Declining is not an error: the reply still holds a value, the setup status as JSON.
    answer_ = false;  // "Cancel"
    const auto refused = run(install_fusion_plugin(services_));
    ASSERT_TRUE(refused) << refused.error();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].title, "Update the Fusion plug-in");
    EXPECT_EQ(questions_[0].accept_label, "Update");
    EXPECT_EQ(questions_[0].cancel_label, "Cancel");
    EXPECT_EQ(questions_[0].message,
              "Version 1.3.0 of the Fusion plug-in replaces:\n\nVersion 1.1.0 in " + first.string() +
                  "\nVersion 1.0.0 in " + second.string() +
                  "\n\nNothing else in Fusion's folders changes. Replaced copies are kept in " +
                  (autodesk() / ".zelvo-fusion-replaced").string() + ". If Fusion is open, restart it afterwards.");
    EXPECT_EQ(json::parse(*refused)["outdated"].size(), 2u) << "the status read before the dialog";
    EXPECT_TRUE(fs::exists(first) && fs::exists(second)) << "nothing moves after Cancel";
    EXPECT_FALSE(fs::exists(own()));

    // The refused run left both copies in place, so this run starts from the same folders and only
    // the answer differs.
    answer_ = true;  // "Update"
    const auto installed = run(install_fusion_plugin(services_));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_FALSE(fs::exists(first) || fs::exists(second)) << "both confirmed copies are moved aside";
    EXPECT_EQ(core::fusion_setup::version(own()), "1.3.0");
    const auto after = json::parse(*installed);
    EXPECT_TRUE(after["outdated"].empty());
    EXPECT_TRUE(after["plugin_installed"].get<bool>());
}

TEST_F(SetupCommands, without_outdated_copies_no_question_is_asked) {
    const auto installed = run(install_fusion_plugin(services_));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(core::fusion_setup::version(own()), "1.3.0");
}

TEST_F(SetupCommands, without_resources_the_install_fails_and_the_status_reports_nothing_bundled) {
    // With no resource folder the install fails before any question, while the status still
    // succeeds with a null `bundled_version`.
    services_.resource_dir.reset();
    EXPECT_EQ(run(install_fusion_plugin(services_)).error(), "This build doesn't include the Fusion plug-in.");
    EXPECT_TRUE(json::parse(*run(get_fusion_setup(services_)))["bundled_version"].is_null());
    EXPECT_TRUE(questions_.empty());
}

TEST(FusionConfirmMessage, without_a_folder_for_replaced_copies_the_sentence_is_left_out) {
    core::fusion_setup::FusionSetup setup;
    // Only the outdated copy is filled in, so the new version is blank and the expected text has
    // two spaces after its first "Version".
    setup.outdated = {{"/a/ZelvoFusion", "1.0"}};
    EXPECT_EQ(confirm_message(setup, std::nullopt),
              "Version  of the Fusion plug-in replaces:\n\nVersion 1.0 in /a/ZelvoFusion\n\n"
              "Nothing else in Fusion's folders changes. If Fusion is open, restart it afterwards.");
}

// The tick receives only the `fusion` services, not `ask`, so it has no dialog to put a question
// through. The first folder was never created and so offers no version, which must leave the home
// without an add-in; the second holds 1.3.0 and is installed.
TEST_F(SetupCommands, automatic_setup_installs_only_with_a_payload_version) {
    core::runtime::block_on(fusion_automatic_setup_tick(temp_.path() / "no-resources", services_.fusion));
    EXPECT_FALSE(fs::exists(own()));
    core::runtime::block_on(fusion_automatic_setup_tick(resources(), services_.fusion));
    EXPECT_EQ(core::fusion_setup::version(own()), "1.3.0");
}

}  // namespace
