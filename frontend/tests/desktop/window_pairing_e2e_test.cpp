// The real program under Xvfb, pointed at the fake service: a person types a pairing code
// into the window with real key events, the service records the claim, the relay session
// comes up, and the window shows the paired view. Then, in a second case, the person adds
// a local MCP server through the window's dialog and the service's heartbeat lists it as
// connected. Screenshots go to SCREENSHOT_DIR.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "support/fake_mcp_server.hpp"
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
    run("timeout 20 import -window " + window + " '" + (std::filesystem::path(folder) / (name + ".png")).string() + "'");
}

// The program with a temporary HOME, talking to the fake service and relay.
class WindowSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
        relay_.on_text([](dcc::testing::FakeRelay& self, std::size_t connection, const std::string& text) {
            if (text.find(R"("type":"hello")") != std::string::npos)
                self.send_text(R"({"type":"welcome","deviceId":"device-window"})", connection);
        });
        service_.set_relay_url(relay_.url());
    }

    void TearDown() override {
        if (child_) (void)child_->kill();
    }

    void start_program() {
        dcc::platform::ProcessOptions options{
            .program = CONNECTOR_PROGRAM,
            .arguments = {},
            .working_folder = std::nullopt,
            .environment = {{"HOME", home_.path().string()},
                            {"XDG_DATA_HOME", (home_.path() / "data").string()},
                            {"XDG_STATE_HOME", (home_.path() / "state").string()},
                            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                            {"DREVON_API_URL", service_.base_url()},
                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
        };
        auto child = dcc::platform::ChildProcess::spawn(
            io_.get_executor(), options,
            {.in = dcc::platform::Stdio::null(), .out = dcc::platform::Stdio::inherit(), .err = dcc::platform::Stdio::inherit()});
        ASSERT_TRUE(child) << child.error().alternate();
        child_.emplace(std::move(*child));

        // xdotool's own waiting (--sync) gives up at the first X error, such as a window
        // that went away while it looked, so the search is repeated instead; the limit is
        // far above a start on a busy machine.
        ASSERT_TRUE(poll_until([&] {
            window_ = run("xdotool search --onlyvisible --name '^Zelvo Connector$' 2>/dev/null | head -n 1");
            return !window_.empty() || !program_running();
        }, 120s)) << "the window did not appear";
        ASSERT_FALSE(window_.empty()) << "the program ended before its window appeared";
        // Nothing inside the page is in reach, so its picture tells when WebKit has
        // drawn it: an empty view is one colour, the pairing form is not.
        ASSERT_TRUE(poll_until([&] { return contrast() > 0.1; }, 60s)) << "the page was never drawn";
    }

    bool program_running() {
        const auto ended = child_->try_wait();
        return ended && !ended->has_value();
    }

    // The empty code field has the focus; type and press Enter as a person would.
    void type_pairing_code() {
        run("xdotool windowactivate --sync " + window_ + " 2>/dev/null; xdotool windowfocus --sync " + window_);
        run("xdotool type --delay 60 'abcd efgh'");
        run("xdotool key Return");
    }

    bool service_recorded_the_claim() const {
        for (const auto& request : service_.requests()) {
            if (request.target == "/devices/claim" && request.body.find(R"("code":"ABCDEFGH")") != std::string::npos)
                return true;
        }
        return false;
    }

    bool relay_got_a_heartbeat() const {
        for (const auto& text : relay_.texts()) {
            if (text.find(R"("type":"heartbeat")") != std::string::npos) return true;
        }
        return false;
    }

    // The entry named `name` in the newest heartbeat that lists it.
    std::optional<nlohmann::json> heartbeat_entry(const std::string& name) const {
        const auto texts = relay_.texts();
        for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
            const auto message = nlohmann::json::parse(*text, nullptr, false);
            if (!message.is_object() || message.value("type", "") != "heartbeat") continue;
            for (const auto& entry : message.value("connectors", nlohmann::json::array()))
                if (entry.is_object() && entry.value("name", "") == name) return entry;
        }
        return std::nullopt;
    }

    // The window's mean brightness, 0 to 1 (negative when no picture could be taken).
    double brightness() const { return picture_measure("mean"); }
    // How much the window's brightness varies, 0 for a picture of one colour.
    double contrast() const { return picture_measure("standard_deviation"); }
    double picture_measure(const std::string& measure) const {
        const std::string value =
            run("timeout 20 import -window " + window_ + " -colorspace Gray -format '%[fx:" + measure + "]' info:");
        return value.empty() ? -1.0 : std::stod(value);
    }
    // The brightness once two pictures a second apart agree: WebKit has stopped drawing.
    double settled_brightness() const {
        double last = brightness();
        double now = last;
        poll_until([&] {
            std::this_thread::sleep_for(1s);
            now = brightness();
            return std::exchange(last, now) == now;
        }, 60s);
        return now;
    }

    // Tab puts the focus on the page's first control. Shift+Tab from there leaves the
    // page for the window and comes back in at its last control, the "Add an MCP
    // server…" row (the closed dialog's fields are out of reach), after steps that are
    // WebKitGTK's own; so each step is tried with Return until the dialog's scrim
    // darkens the window. Nothing else on the page takes a Return on the way in.
    bool open_the_add_server_dialog() {
        run("xdotool windowactivate --sync " + window_ + " 2>/dev/null; xdotool windowfocus --sync " + window_);
        const double closed = settled_brightness();
        run("xdotool key Tab");
        const auto darkened = [&](double now) { return now < closed - 0.05; };
        for (int step = 0; step < 6; ++step) {
            run("xdotool key shift+Tab Return");
            if (poll_until([&] { return darkened(brightness()); }, 3s)) return true;
            // A busy machine may still be drawing the scrim: the next step must not
            // land in the dialog, so look again once the window has stopped changing.
            if (darkened(settled_brightness())) return true;
        }
        return false;
    }

    // The user's own servers as the program stored them under the temporary HOME.
    std::string stored_connectors() const {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(home_.path(), error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (error) break;
            if (it->path().filename() == "connectors.json") {
                std::ifstream file(it->path());
                return {std::istreambuf_iterator<char>(file), {}};
            }
        }
        return {};
    }

    dcc::testing::TempDir home_;
    dcc::testing::FakeRelay relay_;
    dcc::testing::FakeServiceApi service_;
    boost::asio::io_context io_;
    std::optional<dcc::platform::ChildProcess> child_;
    std::string window_;
};

}  // namespace

using WindowPairing = WindowSession;
using WindowAddServer = WindowSession;

TEST_F(WindowPairing, a_code_typed_into_the_window_pairs_and_the_paired_view_appears) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    screenshot(window_, "window-pairing-form-webkitgtk");

    type_pairing_code();
    ASSERT_TRUE(poll_until([&] { return service_recorded_the_claim(); }, 20s))
        << "the service recorded no claim with the typed code";
    ASSERT_TRUE(poll_until([&] { return relay_got_a_heartbeat(); }, 20s)) << "the relay session did not come up";

    std::this_thread::sleep_for(2s);
    screenshot(window_, "window-paired-view-webkitgtk");
}

TEST_F(WindowAddServer, a_server_added_through_the_dialog_connects_and_the_heartbeat_lists_it) {
    dcc::testing::FakeMcpServer server;
    ASSERT_NO_FATAL_FAILURE(start_program());
    type_pairing_code();
    ASSERT_TRUE(poll_until([&] { return relay_got_a_heartbeat(); }, 20s)) << "the relay session did not come up";

    ASSERT_TRUE(open_the_add_server_dialog()) << "the dialog did not open";
    screenshot(window_, "window-add-server-dialog-webkitgtk");
    // The dialog put the focus on its Name field.
    run("xdotool type --delay 40 'Local tools'");
    run("xdotool key Tab");
    run("xdotool type --delay 20 '" + server.url() + "'");
    run("xdotool key Return");

    ASSERT_TRUE(poll_until([&] { return stored_connectors().find(server.url()) != std::string::npos; }, 10s))
        << "the program stored no server with the typed URL";
    ASSERT_TRUE(poll_until([&] {
        const auto entry = heartbeat_entry("Local tools");
        return entry && entry->value("status", "") == "connected";
    }, 15s)) << "no heartbeat lists the new server as connected; last entry: "
             << heartbeat_entry("Local tools").value_or(nullptr).dump();
    EXPECT_GT(server.count("initialize"), 0u) << "the program never spoke to the server";

    // Give the page its state change to draw the row's Connected pill for the reviewer.
    std::this_thread::sleep_for(1500ms);
    screenshot(window_, "window-added-server-webkitgtk");
}
