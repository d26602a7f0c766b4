// The installer in a real X session (Xvfb) with a private session bus, driven
// with real key and mouse events (xdotool): the test program installs the real
// connector package into a temporary root and opens the installed connector; a
// second install is refused while that connector runs; idle close and quit
// requests end the program with status 0; while an install runs they do not.
// Run by ctest under `xvfb-run -a dbus-run-session`.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvo_installer::testing::TempFolder;

namespace {

const std::string TESTBED = INSTALLER_TESTBED;
const std::string TOOL = ROOT_TOOL;
const fs::path RESOURCES = INSTALLER_RESOURCES;
const fs::path SCREENSHOTS = SCREENSHOT_DIR;
const std::string CONNECTOR_ID = "com.zelvocad.drevonconnector";
const std::string APP = "Applications/Zelvo Connector.app";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int shell_command(const std::string& command) {
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

struct Child {
    pid_t pid = -1;
    std::optional<int> status;
    fs::path output;

    static Child start(const std::vector<std::string>& arguments, const fs::path& output) {
        Child child;
        child.output = output;
        // Everything that allocates happens before the fork: in the child of a process
        // with other threads running, malloc can wait forever on a lock one of them held.
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        child.pid = fork();
        if (child.pid == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (fd >= 0) ::close(fd);
        return child;
    }
    bool exited() {
        if (status) return true;
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
    bool running() { return !exited(); }
    std::string log() const { return read_text(output); }
    ~Child() {
        if (pid > 0 && !exited()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class InstallerSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
        setenv("HOME", home_.path().c_str(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) unsetenv(name);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        // The opened connector is not paired; no service is needed.
        setenv("DREVON_API_URL", "http://127.0.0.1:9", 1);
        fs::create_directories(SCREENSHOTS);
    }

    Child start_installer(const std::vector<std::string>& seams, const std::string& log_name) {
        std::vector<std::string> arguments = {TESTBED, "--resources", RESOURCES.string(), "--root",
                                              root_.path().string()};
        arguments.insert(arguments.end(), seams.begin(), seams.end());
        return Child::start(arguments, scratch_ / log_name);
    }

    // The installer's window once it is shown.
    std::string window_of(Child& installer) {
        std::string window;
        const bool shown = eventually([&] {
            window = shell_output("xdotool search --onlyvisible --name '^Install Zelvo$' 2>/dev/null | head -1");
            return !window.empty() || !installer.running();
        });
        EXPECT_TRUE(shown && !window.empty()) << installer.log();
        return window;
    }

    // A window found a moment ago may not have drawn its first frame yet: one
    // of a single colour is taken again, so the reviewer sees what it shows.
    void screenshot(const std::string& window, const std::string& name) {
        const auto file = SCREENSHOTS / name;
        fs::remove(file);
        const bool drawn = eventually([&] {
            return shell_command("timeout 20 import -window " + window + " " + quoted(file.string())) == 0 &&
                   shell_output("identify -format %k " + quoted(file.string()) + " 2>/dev/null") != "1";
        });
        EXPECT_TRUE(drawn) << name << " shows a single colour";
    }

    static void keys(const std::string& window, const std::string& keys) {
        shell_command("xdotool windowfocus --sync " + window + " >/dev/null 2>&1; xdotool key " + keys);
    }
    // A click on the window's own close button: the first button, 14 points
    // wide, inside the container at (30, 62) with 6 and 4 points of padding.
    static void click_close_button(const std::string& window) {
        shell_command("xdotool mousemove --sync --window " + window + " 43 73 click 1");
    }

    static bool connector_owns_its_name() {
        return shell_output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                            "--method org.freedesktop.DBus.NameHasOwner " + CONNECTOR_ID + " 2>/dev/null") ==
               "(true,)";
    }
    static pid_t connector_pid() {
        const auto reply = shell_output(
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.GetConnectionUnixProcessID " + CONNECTOR_ID + " 2>/dev/null");
        // "(uint32 1234,)"
        const auto space = reply.find(' ');
        return space == std::string::npos ? -1 : std::atoi(reply.c_str() + space + 1);
    }

    // A connector a test opened does not outlive it.
    void TearDown() override {
        if (!connector_owns_its_name()) return;
        const pid_t connector = connector_pid();
        if (connector <= 0) return;
        kill(connector, SIGTERM);
        if (!eventually([] { return !connector_owns_its_name(); }, 10s)) kill(connector, SIGKILL);
    }

    TempFolder home_;
    TempFolder root_;
    TempFolder scratch_;
};

TEST_F(InstallerSession, InstallsTheRealPackageOpensItAndRefusesASecondInstallWhileItRuns) {
    ASSERT_FALSE(connector_owns_its_name());
    Child installer = start_installer({"--tool", TOOL}, "install.txt");
    const auto window = window_of(installer);
    ASSERT_FALSE(window.empty());
    // 520 x 540, centred on the 1280 x 1024 screen.
    const auto geometry = shell_output("xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Position: 380,242"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 520x540"), std::string::npos) << geometry;
    screenshot(window, "installer-window.png");
    // During the success hold the envelope turns rose; a look for the reviewer only,
    // as the moment depends on the machine's speed.
    std::this_thread::sleep_for(4s);
    shell_command("timeout 20 import -window " + window + " " + quoted((SCREENSHOTS / "installer-installed.png").string()) +
                  " 2>/dev/null");

    // Install, success hold, fold, open the connector, fade, exit 0.
    ASSERT_TRUE(eventually([&] { return installer.exited(); }, 60s)) << installer.log();
    EXPECT_EQ(installer.status, 0) << installer.log();
    const auto program = root_ / APP / "Contents/MacOS/drevon-connector";
    ASSERT_TRUE(fs::exists(program));

    // The connector that was started is the installed one, and it owns its name.
    ASSERT_TRUE(eventually(connector_owns_its_name, 30s)) << installer.log();
    const pid_t connector = connector_pid();
    ASSERT_GT(connector, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(connector) + "/exe"), program);

    // While it runs a second install is refused; Escape answers "Close".
    Child second = start_installer({"--tool", TOOL}, "second.txt");
    const auto second_window = window_of(second);
    ASSERT_TRUE(eventually([&] { return second.log().find("alert: ") != std::string::npos; }, 20s)) << second.log();
    EXPECT_NE(second.log().find("alert: Couldn\u2019t install Zelvo | Quit Zelvo Connector from its menu bar icon, "
                                "then try again."),
              std::string::npos)
        << second.log();
    // The alert is logged before its window is mapped.
    std::string alert;
    ASSERT_TRUE(eventually([&] {
        alert = shell_output("xdotool search --onlyvisible --name '^Couldn' 2>/dev/null | head -1");
        return !alert.empty();
    }));
    screenshot("root", "installer-alert.png");
    keys(alert, "Escape");
    ASSERT_TRUE(eventually([&] { return second.exited(); }, 60s)) << second.log();
    EXPECT_EQ(second.status, 0);

}

// Requests while nothing is installing fold the envelope and end with 0; the
// blocking run is never started.
TEST_F(InstallerSession, IdleRequestsEndWithStatusZero) {
    struct Case {
        const char* what;
        std::function<void(Child&, const std::string&)> request;
    };
    const Case cases[] = {
        {"Ctrl+Q", [](Child&, const std::string& window) { keys(window, "ctrl+q"); }},
        {"SIGTERM", [](Child& installer, const std::string&) { kill(installer.pid, SIGTERM); }},
        {"the close button", [](Child&, const std::string& window) { click_close_button(window); }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool idle_request_made = false;
        for (int attempt = 0; attempt < 3 && !idle_request_made; ++attempt) {
            const auto block = scratch_ / ("block" + std::to_string(index));
            const auto started = block.string() + ".started";
            Child installer = start_installer({"--block", block.string()}, "idle" + std::to_string(index++) + ".txt");
            const auto window = window_of(installer);
            ASSERT_FALSE(window.empty());
            c.request(installer, window);
            ASSERT_TRUE(eventually([&] { return installer.exited() || fs::exists(started); }, 60s)) << installer.log();
            if (!installer.exited()) {
                // On a loaded machine the envelope reached its install (1.5 s after the window showed) before
                // the request arrived, so the request was rightly refused and this attempt says nothing about
                // an idle program: release the run, let the child go and try again.
                std::ofstream(block) << "go";
                continue;
            }
            idle_request_made = true;
            EXPECT_EQ(installer.status, 0) << installer.log();
            EXPECT_FALSE(fs::exists(started));
        }
        EXPECT_TRUE(idle_request_made) << "the install started before the request in every attempt";
    }
}

TEST_F(InstallerSession, StaysWhileAnInstallRunsThenShowsItsOutcome) {
    const auto block = scratch_ / "block";
    Child installer = start_installer({"--block", block.string()}, "blocked.txt");
    const auto window = window_of(installer);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([&] { return fs::exists(block.string() + ".started"); }, 60s)) << installer.log();
    std::this_thread::sleep_for(500ms);
    screenshot(window, "installer-installing.png");

    // Dragging the background (below the envelope) moves the window.
    shell_command("xdotool mousemove --sync --window " + window + " 260 520 mousedown 1 mousemove_relative --sync 100 50 "
                  "sleep 0.2 mouseup 1");
    EXPECT_TRUE(eventually([&] {
        return shell_output("xdotool getwindowgeometry " + window).find("Position: 480,292") != std::string::npos;
    }, 60s)) << shell_output("xdotool getwindowgeometry " + window);

    keys(window, "ctrl+q");
    click_close_button(window);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) kill(installer.pid, signal_number);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(installer.running());

    // The run ends as cancelled: the alert says so, and Escape closes.
    std::ofstream(block) << "go";
    ASSERT_TRUE(eventually([&] { return installer.log().find("alert: ") != std::string::npos; }, 60s))
        << installer.log();
    EXPECT_NE(installer.log().find("alert: Couldn\u2019t install Zelvo | Installation cancelled. Nothing else is "
                                   "needed unless you want to try again."),
              std::string::npos)
        << installer.log();
    EXPECT_TRUE(installer.running());
    const auto alert_window = [] {
        return shell_output("xdotool search --onlyvisible --name '^Couldn' 2>/dev/null | head -1");
    };
    std::string alert;
    ASSERT_TRUE(eventually([&] { return !(alert = alert_window()).empty(); }));

    // Return answers "Try Again": the install runs again (and is cancelled again).
    const auto alerts = [&] {
        const auto log = installer.log();
        std::size_t count = 0;
        for (auto at = log.find("alert: "); at != std::string::npos; at = log.find("alert: ", at + 1)) ++count;
        return count;
    };
    keys(alert, "Return");
    ASSERT_TRUE(eventually([&] { return alerts() == 2; }, 60s)) << installer.log();
    ASSERT_TRUE(eventually([&] { return !(alert = alert_window()).empty(); }));
    keys(alert, "Escape");
    ASSERT_TRUE(eventually([&] { return installer.exited(); }, 60s)) << installer.log();
    EXPECT_EQ(installer.status, 0);
}

// A quit request while the alert is up folds the envelope, and the program ends
// with the fold: "Try Again" pressed then starts no install that would be left
// running with nobody to show its outcome.
TEST_F(InstallerSession, TryAgainAfterAQuitRequestStartsNoInstall) {
    const auto block = scratch_ / "block-quit";
    const auto started = block.string() + ".started";
    Child installer = start_installer({"--block", block.string()}, "quit-then-retry.txt");
    ASSERT_FALSE(window_of(installer).empty());
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 60s)) << installer.log();
    std::ofstream(block) << "go";
    std::string alert;
    ASSERT_TRUE(eventually([&] {
        alert = shell_output("xdotool search --onlyvisible --name '^Couldn' 2>/dev/null | head -1");
        return !alert.empty();
    }, 60s)) << installer.log();

    // A second run would now block until the test let it go.
    fs::remove(block);
    fs::remove(started);
    kill(installer.pid, SIGTERM);
    keys(alert, "Return");
    ASSERT_TRUE(eventually([&] { return installer.exited(); }, 60s)) << installer.log();
    EXPECT_EQ(installer.status, 0);
    EXPECT_FALSE(fs::exists(started)) << "an install started after the quit request";
}

}  // namespace
