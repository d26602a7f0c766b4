// The real program under Xvfb, pointed at the fake service: a person types a pairing code
// into the window with real key events, the service records the claim, the relay session
// comes up, and the window shows the paired view. Screenshots go to SCREENSHOT_DIR.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service_api.hpp"
#include "support/temp_dir.hpp"

namespace dcc = drevon_connector_core;
using namespace std::chrono_literals;

namespace {

// Runs a helper command (xdotool, import) and returns its standard output.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
        ::pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

bool poll_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

void screenshot(const std::string& window, const std::string& name) {
    const char* folder = std::getenv("SCREENSHOT_DIR");
    if (!folder) return;
    std::filesystem::create_directories(folder);
    run("import -window " + window + " '" + (std::filesystem::path(folder) / (name + ".png")).string() + "'");
}

}  // namespace

TEST(WindowPairing, a_code_typed_into_the_window_pairs_and_the_paired_view_appears) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    dcc::testing::TempDir home;

    dcc::testing::FakeRelay relay;
    relay.on_text([](dcc::testing::FakeRelay& self, std::size_t connection, const std::string& text) {
        if (text.find(R"("type":"hello")") != std::string::npos)
            self.send_text(R"({"type":"welcome","deviceId":"device-window"})", connection);
    });
    dcc::testing::FakeServiceApi service;
    service.set_relay_url(relay.url());

    boost::asio::io_context io;
    dcc::platform::ProcessOptions options{
        .program = CONNECTOR_PROGRAM,
        .arguments = {},
        .working_folder = std::nullopt,
        .environment = {{"HOME", home.path().string()},
                        {"XDG_DATA_HOME", (home.path() / "data").string()},
                        {"XDG_STATE_HOME", (home.path() / "state").string()},
                        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                        {"DREVON_API_URL", service.base_url()},
                        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
    };
    auto child = dcc::platform::ChildProcess::spawn(
        io.get_executor(), options,
        {.in = dcc::platform::Stdio::null(), .out = dcc::platform::Stdio::inherit(), .err = dcc::platform::Stdio::inherit()});
    ASSERT_TRUE(child) << child.error().alternate();

    const std::string window = run("timeout 30 xdotool search --sync --onlyvisible --name '^Zelvo Connector$' | head -n 1");
    ASSERT_FALSE(window.empty()) << "the window did not appear";
    // Nothing outside the page tells when WebKit has drawn it; give it time to.
    std::this_thread::sleep_for(4s);
    screenshot(window, "window-pairing-form-webkitgtk");

    // The empty code field has the focus; type and press Enter as a person would.
    run("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window);
    run("xdotool type --delay 60 'abcd efgh'");
    run("xdotool key Return");

    ASSERT_TRUE(poll_until([&] {
        for (const auto& request : service.requests()) {
            if (request.target == "/devices/claim" && request.body.find(R"("code":"ABCDEFGH")") != std::string::npos)
                return true;
        }
        return false;
    }, 20s)) << "the service recorded no claim with the typed code";

    ASSERT_TRUE(poll_until([&] {
        for (const auto& text : relay.texts()) {
            if (text.find(R"("type":"heartbeat")") != std::string::npos) return true;
        }
        return false;
    }, 20s)) << "the relay session did not come up";

    std::this_thread::sleep_for(2s);
    screenshot(window, "window-paired-view-webkitgtk");
    (void)child->kill();
}
