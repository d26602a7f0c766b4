// The window at rest, with the program's own page: nothing animates while nothing
// is in progress; closed to the tray it gives its web view (and WebKit's web
// process) up once the page is settled, keeps it while the page holds something a
// rebuild would lose, and opens again on the tab and scroll offset the user left,
// with the events sent meanwhile delivered to the new page.
// Run by ctest under `xvfb-run -a dbus-run-session`.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "assets.hpp"
#include "config.hpp"
#include "host.hpp"
#include "shell.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service_api.hpp"
#include "support/temp_dir.hpp"
#include "evaluate_script.hpp"
#include "window.hpp"

using namespace drevon_connector_lib;
namespace core = drevon_connector_core;
namespace fs = std::filesystem;
using core::testing::FakeRelay;
using core::testing::FakeServiceApi;
using core::testing::TempDir;
using namespace std::chrono_literals;

namespace {

void pump() {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump();
    }
    return true;
}

// WebKit web processes started by this process.
int web_processes() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        const auto open = text.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        const auto name = text.substr(open + 1, close - open - 1);
        int parent = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
        if (parent == getpid() && name.starts_with("WebKitWebProces") && state != 'Z') ++count;
    }
    return count;
}

// Runs `steps` on the main loop once the shell is set up; the application ends after them.
void run_shell(Shell& shell, std::function<void()> steps) {
    shell.on_ready([&shell, steps = std::move(steps)] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>([&shell, steps] {
                struct QuitAtEnd {
                    Shell& shell;
                    ~QuitAtEnd() { shell.quit(); }
                } quit_at_end{shell};
                steps();
            }),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
    char name[] = "window-idle-test";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(shell.run(1, argv), 0);
}

class WindowIdle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
        setenv("HOME", home_.path().c_str(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) unsetenv(name);
        setenv("DREVON_API_URL", api_.base_url().c_str(), 1);
        relay_.on_text([](FakeRelay& self, std::size_t connection, const std::string& text) {
            if (text.find(R"("type":"hello")") != std::string::npos)
                self.send_text(R"({"type":"welcome","deviceId":"device-idle"})", connection);
        });
        core::config::Credentials credentials;
        credentials.device_id = "device-idle";
        credentials.device_token = "token-idle";
        credentials.relay_url = relay_.url("/relay");
        credentials.device_name = "idle machine";
        credentials.api_url = api_.base_url();
        const auto data = home_ / ".local/share" / std::string(IDENTIFIER);
        ASSERT_TRUE(core::config::save(data, credentials));
    }

    ShellOptions options() {
        ShellOptions options;
        options.resource_dir = scratch_.path();
        options.register_desktop_entry = false;
        options.window_tuning.drop_after = 200ms;
        return options;
    }

    FakeServiceApi api_;
    FakeRelay relay_;
    TempDir home_;
    TempDir scratch_;
};

// The connected page has rendered its tabs, and on the applications tab finished its refresh.
bool page_at_rest(Shell& shell) {
    return evaluate(shell.window()->web_view(),
                    "String(document.querySelector('.tabs') !== null"
                    " && document.querySelector('#tab-device .status-dot') === null"
                    " && !document.querySelector('.btn-refresh')?.disabled)") == "true";
}

std::string current_tab(Shell& shell) {
    return evaluate(shell.window()->web_view(), "document.querySelector('.tabs')?.dataset.tab ?? ''");
}

TEST_F(WindowIdle, RestingPageAnimatesNothingAndReopensWhereTheUserLeftIt) {
    auto context = run::inner(assets::embedded_assets());
    ASSERT_TRUE(context);
    Shell shell(std::move(*context), options());
    run_shell(shell, [&] {
        auto& window = *shell.window();
        ASSERT_TRUE(eventually([&] { return window.visible() && page_at_rest(shell); })) << "the page never settled";

        // Nothing is in progress: no animation runs, and none is waiting to.
        const std::string running =
            "String(document.getAnimations().filter(a => a.playState === 'running' &&"
            " a.effect.getComputedTiming().iterations === Infinity).length)";
        EXPECT_TRUE(eventually([&] { return evaluate(window.web_view(), running) == "0"; }, 60s))
            << evaluate(window.web_view(),
                        "document.getAnimations().map(a => a.animationName + ' on ' + a.effect.target.className).join()");

        // The applications list scrolled a little, then the device tab chosen.
        evaluate(window.web_view(), "document.querySelector('.panel-viewport').scrollTop = 30; 'ok'");
        const auto scrolled = evaluate(window.web_view(), "String(document.querySelector('.panel-viewport').scrollTop)");
        evaluate(window.web_view(), "document.querySelector('#tab-device').click(); 'ok'");
        ASSERT_EQ(current_tab(shell), "device");
        ASSERT_EQ(web_processes(), 1);

        // Closed to the tray: the view and its web process go.
        ASSERT_TRUE(window.hide());
        ASSERT_TRUE(eventually([&] { return window.web_view() == nullptr; })) << "the view was kept";
        EXPECT_TRUE(eventually([&] { return web_processes() == 0; })) << "the web process outlived its view";

        // Shown again: the same tab, and the other tab's scroll offset when the user goes back.
        shell.show_main_window();
        ASSERT_NE(window.web_view(), nullptr);
        ASSERT_TRUE(eventually([&] { return page_at_rest(shell); }));
        EXPECT_EQ(current_tab(shell), "device");
        evaluate(window.web_view(), "document.querySelector('#tab-applications').click(); 'ok'");
        EXPECT_TRUE(eventually([&] {
            return evaluate(window.web_view(), "String(document.querySelector('.panel-viewport')?.scrollTop)") ==
                   scrolled;
        }, 60s)) << "scrolled to " << scrolled;

        // An event sent while the new page loads reaches it once it has loaded.
        ASSERT_TRUE(window.hide());
        ASSERT_TRUE(eventually([&] { return window.web_view() == nullptr; }));
        shell.show_main_window();
        shell.emit("show-device-updates", "null");
        EXPECT_TRUE(eventually([&] { return current_tab(shell) == "device"; })) << "the held event was lost";
    });
}

TEST_F(WindowIdle, PageHoldingUnsavedInputKeepsItsView) {
    auto context = run::inner(assets::embedded_assets());
    ASSERT_TRUE(context);
    Shell shell(std::move(*context), options());
    run_shell(shell, [&] {
        auto& window = *shell.window();
        ASSERT_TRUE(eventually([&] { return window.visible() && page_at_rest(shell); }));
        // The add-server dialog, half filled in.
        evaluate(window.web_view(), "document.querySelector('[data-action=\"add-server\"]').click(); 'ok'");
        ASSERT_TRUE(eventually([&] {
            return evaluate(window.web_view(), "String(document.querySelector('.modal[data-open=\"true\"]') !== null)") ==
                   "true";
        }));
        ASSERT_TRUE(window.hide());
        // Several drop delays later the page, and what was typed, are still there.
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) pump();
        EXPECT_NE(window.web_view(), nullptr);
        EXPECT_EQ(web_processes(), 1);
        shell.show_main_window();
        EXPECT_EQ(evaluate(window.web_view(), "String(document.querySelector('.modal[data-open=\"true\"]') !== null)"),
                  "true");
    });
}

// The engine may publish the same state more than once; the page and the tray
// hear of it only when something in it changed.
TEST_F(WindowIdle, AStatePublishedAgainUnchangedIsNotSentAgain) {
    auto context = run::inner(assets::embedded_assets());
    ASSERT_TRUE(context);
    Shell shell(std::move(*context), options());
    run_shell(shell, [&] {
        auto& window = *shell.window();
        ASSERT_TRUE(eventually([&] { return window.visible() && page_at_rest(shell); }));
        std::vector<std::string> sent;
        int tray_updates = 0;
        shell.listen("state-changed", [&](const std::string& payload) { sent.push_back(payload); });
        shell.listen("tray-update", [&](const std::string&) { ++tray_updates; });
        auto host = shell.host();
        ASSERT_NE(host, nullptr);
        // Apart in time, so that the engine's channel does not fold them into one.
        const auto publish_and_wait = [&] {
            host->publish();
            const auto until = std::chrono::steady_clock::now() + 200ms;
            while (std::chrono::steady_clock::now() < until) pump();
        };
        for (int i = 0; i < 3; ++i) publish_and_wait();
        host->state->set_connector_status("kicad", core::state::ConnectorStatus::error, "marker for this test");
        for (int i = 0; i < 3; ++i) publish_and_wait();
        ASSERT_TRUE(eventually([&] {
            return !sent.empty() && sent.back().find("marker for this test") != std::string::npos;
        })) << "the changed state never came";
        for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_TRUE(sent[i] != sent[i - 1]) << "event " << i << " repeats the one before";
        EXPECT_EQ(tray_updates, static_cast<int>(sent.size()));
    });
}

}  // namespace
