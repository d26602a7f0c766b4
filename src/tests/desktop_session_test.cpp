// The desktop program in a real X session (Xvfb) with a private session bus: the
// program itself as a user starts it (window, screenshot, pairing links through
// a second start and through xdg-open, quitting), and the shell in this process
// with a test page that calls the bridge through WebKit and receives events.
// Run by ctest under `xvfb-run -a dbus-run-session`.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <brotli/encode.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "config.hpp"
#include "shell.hpp"
#include "support/fake_relay.hpp"
#include "tray_icon.hpp"
#include "support/fake_service_api.hpp"
#include "support/temp_dir.hpp"
#include "evaluate_script.hpp"
#include "util/log.hpp"
#include "window.hpp"
#include "x11_close_request.hpp"

using namespace drevon_connector_lib;
namespace core = drevon_connector_core;
namespace fs = std::filesystem;
using core::testing::FakeRelay;
using core::testing::FakeServiceApi;
using core::testing::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string PROGRAM = DREVON_CONNECTOR;
const std::string APP_ID(IDENTIFIER);
const std::string OBJECT_PATH = "/com/zelvocad/drevonconnector";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// Polls `condition` (running `pump` between polls) until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s,
                const std::function<void()>& pump = [] { std::this_thread::sleep_for(20ms); }) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump();
    }
    return true;
}

// A child process with its standard output and error in a file.
struct Child {
    pid_t pid = -1;
    std::optional<int> status;

    static Child start(const std::vector<std::string>& arguments, const fs::path& output) {
        Child child;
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
    // True once it has exited; its exit code (or 128 + signal) in `status`.
    bool exited() {
        if (status) return true;
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
    bool running() { return !exited(); }
    ~Child() {
        if (pid > 0 && !exited()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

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

// A private HOME with no XDG overrides, and the service the program talks to.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
        setenv("HOME", home_.path().c_str(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) unsetenv(name);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("DREVON_API_URL", api_.base_url().c_str(), 1);
    }

    fs::path data_dir() const { return home_ / ".local/share" / APP_ID; }
    fs::path log_file() const { return home_ / ".local/state" / APP_ID / "Zelvo Connector.log"; }
    std::string log() const { return read_text(log_file()); }

    std::optional<std::string> visible_window() {
        const auto id = shell_output("xdotool search --onlyvisible --name '^Zelvo Connector$' 2>/dev/null | head -1");
        if (id.empty()) return std::nullopt;
        return id;
    }

    int quit_program() {
        return shell_command("gdbus call --session --dest " + APP_ID + " --object-path " + OBJECT_PATH +
                             " --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null");
    }

    FakeServiceApi api_;
    TempDir home_;
    TempDir scratch_;
};

TEST_F(Session, UninstallEndsAtOnceCreatingNothing) {
    Child child = Child::start({PROGRAM, "--uninstall"}, scratch_ / "out.txt");
    ASSERT_TRUE(eventually([&] { return child.exited(); }, 10s));
    EXPECT_EQ(child.status, 0);
    EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(Session, ProgramShowsItsWindowTakesLinksAndQuits) {
    Child program = Child::start({PROGRAM}, scratch_ / "program.txt");
    std::optional<std::string> window;
    ASSERT_TRUE(eventually([&] { return (window = visible_window()).has_value() || !program.running(); }))
        << read_text(scratch_ / "program.txt");
    ASSERT_TRUE(window) << "the program ended: " << read_text(scratch_ / "program.txt");

    // A screenshot of the window for anyone to look at.
    fs::create_directories(SCREENSHOT_DIR);
    const fs::path screenshot = fs::path(SCREENSHOT_DIR) / "main-window.png";
    fs::remove(screenshot);
    // Taken again until the page has painted: a blank window has a colour or two,
    // the pairing form many.
    const auto page_painted = [&] {
        if (shell_command("timeout 20 import -window " + *window + " " + quoted(screenshot.string())) != 0) return false;
        return std::atoi(shell_output("identify -format %k " + quoted(screenshot.string())).c_str()) > 16;
    };
    EXPECT_TRUE(eventually(page_painted, 20s, [] { std::this_thread::sleep_for(200ms); }))
        << "the window never showed the page";

    // The window's geometry as the user first sees it: 420 x 620.
    const auto geometry = shell_output("xdotool getwindowgeometry " + *window);
    EXPECT_NE(geometry.find("420x620"), std::string::npos) << geometry;

    // "--uninstall" ends at once and leaves the running program alone.
    Child uninstall = Child::start({PROGRAM, "--uninstall"}, scratch_ / "uninstall.txt");
    ASSERT_TRUE(eventually([&] { return uninstall.exited(); }, 10s));
    EXPECT_EQ(uninstall.status, 0);
    EXPECT_TRUE(program.running());

    // The desktop entry makes xdg-open hand a pairing link to the running program
    // (as on a desktop, where xdg-open asks GIO, which reads the quoted Exec path).
    const auto entry = home_ / ".local/share/applications" / (APP_ID + ".desktop");
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); })) << log();
    EXPECT_NE(read_text(entry).find("MimeType=x-scheme-handler/zelvo-drevon;"), std::string::npos);
    EXPECT_EQ(shell_command("XDG_CURRENT_DESKTOP=GNOME timeout 20 xdg-open 'zelvo-drevon://pair?code=ABCD1234'"), 0);
    EXPECT_TRUE(eventually([&] { return count_of(log(), "[deep-link] received pairing code") == 1; })) << log();

    // A second start forwards its links and ends; only one program keeps running.
    Child second = Child::start({PROGRAM, "zelvo-drevon://pair?code=EFGH5678", "--stray", "zelvo-drevon://pair?code=IJKL9012"},
                                scratch_ / "second.txt");
    ASSERT_TRUE(eventually([&] { return second.exited(); }, 20s));
    EXPECT_EQ(second.status, 0) << read_text(scratch_ / "second.txt");
    EXPECT_TRUE(eventually([&] { return count_of(log(), "[deep-link] received pairing code") == 3; })) << log();
    EXPECT_EQ(log().find("ABCD1234"), std::string::npos) << "a pairing code reached the log";

    // Quitting shuts the engine down once and ends with status 0.
    EXPECT_EQ(quit_program(), 0);
    ASSERT_TRUE(eventually([&] { return program.exited(); }, 20s));
    EXPECT_EQ(program.status, 0) << read_text(scratch_ / "program.txt");
    const auto text = log();
    EXPECT_EQ(count_of(text, "[shell] shutting down"), 1u) << text;

    // Every line of the log file has the date, time, level and target in brackets.
    const std::regex line_format(
        R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(ERROR|WARN|INFO|DEBUG)\]\[drevon_connector_(core|lib)[a-z_:]*\] .*$)");
    std::istringstream lines(text);
    std::string line;
    std::size_t checked = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, line_format)) << line;
        ++checked;
    }
    EXPECT_GE(checked, 4u);
}

// Without a desktop environment (a bare window manager, XDG_CURRENT_DESKTOP unset)
// xdg-open does not ask GIO: it reads the registered entry's Exec line itself and
// runs its first word. A pairing link still reaches the running program, and
// starts the program when none runs, although the program's path has a blank.
TEST_F(Session, XdgOpenWithoutADesktopReachesTheProgramAndStartsIt) {
    ASSERT_NE(PROGRAM.find(' '), std::string::npos) << "the program's path must have a blank, as the installed one has";
    const auto xdg_open = [](const std::string& code, const fs::path& output) {
        // No desktop for xdg-open to find, its choice printed, and no browser to fall back on.
        return Child::start({"/usr/bin/env", "-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION", "-u",
                             "KDE_FULL_SESSION", "-u", "GNOME_DESKTOP_SESSION_ID", "-u", "MATE_DESKTOP_SESSION_ID", "-u",
                             "LXQT_SESSION_CONFIG", "XDG_UTILS_DEBUG_LEVEL=2", "BROWSER=false", "xdg-open",
                             "zelvo-drevon://pair?code=" + code},
                            output);
    };
    const std::string received = "[deep-link] received pairing code";
    const auto handler_registered = [&] {
        return read_text(home_ / ".config/mimeapps.list").find("x-scheme-handler/zelvo-drevon=") != std::string::npos;
    };

    // Running: the program started by xdg-open hands the link over and ends.
    {
        Child program = Child::start({PROGRAM}, scratch_ / "program.txt");
        ASSERT_TRUE(eventually([&] { return handler_registered() || !program.running(); })) << log();
        ASSERT_TRUE(program.running()) << read_text(scratch_ / "program.txt");
        Child opening = xdg_open("RUNNING1", scratch_ / "xdg-open-running.txt");
        ASSERT_TRUE(eventually([&] { return opening.exited(); }, 30s));
        const auto said = read_text(scratch_ / "xdg-open-running.txt");
        EXPECT_NE(said.find("Selected DE generic"), std::string::npos) << said;
        EXPECT_EQ(opening.status, 0) << said;
        EXPECT_TRUE(eventually([&] { return count_of(log(), received) == 1; })) << log();
        EXPECT_EQ(quit_program(), 0);
        ASSERT_TRUE(eventually([&] { return program.exited(); }, 20s));
    }

    // Not running: xdg-open starts the program with the link (and waits for it).
    fs::remove(log_file());
    Child opening = xdg_open("STARTED2", scratch_ / "xdg-open-start.txt");
    const bool started = eventually([&] { return count_of(log(), received) == 1 || opening.exited(); });
    EXPECT_TRUE(started && opening.running()) << read_text(scratch_ / "xdg-open-start.txt") << log();
    EXPECT_TRUE(eventually([&] { return visible_window().has_value(); })) << "the started program shows no window";
    // Ending the started program ends xdg-open with its status.
    EXPECT_EQ(quit_program(), 0);
    ASSERT_TRUE(eventually([&] { return opening.exited(); }, 20s));
    EXPECT_EQ(opening.status, 0) << read_text(scratch_ / "xdg-open-start.txt");
}

TEST_F(Session, PairedProgramIgnoresLinksButShowsItsWindowAtStart) {
    FakeRelay relay;
    core::config::Credentials credentials;
    credentials.device_id = "device-1";
    credentials.device_token = "token-1";
    credentials.relay_url = relay.url("/relay");
    credentials.device_name = "test machine";
    credentials.api_url = api_.base_url();
    ASSERT_TRUE(core::config::save(data_dir(), credentials));

    // A start whose only argument is a link still shows the window at ready; the
    // link itself changes nothing while paired.
    Child program = Child::start({PROGRAM, "zelvo-drevon://pair?code=ZZZZ9999"}, scratch_ / "program.txt");
    ASSERT_TRUE(eventually([&] {
        return count_of(log(), "[deep-link] ignoring pairing code \u2014 already paired") == 1 || !program.running();
    })) << log();
    ASSERT_TRUE(program.running()) << read_text(scratch_ / "program.txt");
    EXPECT_TRUE(eventually([&] { return visible_window().has_value(); })) << "no window at a start with a link";
    EXPECT_EQ(count_of(log(), "[deep-link] received pairing code"), 0u);
    EXPECT_EQ(log().find("ZZZZ9999"), std::string::npos);

    EXPECT_EQ(quit_program(), 0);
    ASSERT_TRUE(eventually([&] { return program.exited(); }, 20s));
    EXPECT_EQ(program.status, 0);
}

TEST_F(Session, SignalsEndAnIdleProgramThroughTheOrderedShutdown) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove(log_file());
        Child program = Child::start({PROGRAM}, scratch_ / "program.txt");
        ASSERT_TRUE(eventually([&] { return visible_window().has_value() || !program.running(); }))
            << read_text(scratch_ / "program.txt");
        ASSERT_TRUE(program.running()) << read_text(scratch_ / "program.txt");
        ::kill(program.pid, signal);
        ASSERT_TRUE(eventually([&] { return program.exited(); }, 20s));
        EXPECT_EQ(program.status, 0) << read_text(scratch_ / "program.txt");
        EXPECT_EQ(count_of(log(), "[shell] shutting down"), 1u) << log();
        EXPECT_FALSE(visible_window().has_value());
    }
}

// Where no tray shows (GNOME has no status icons), the launcher's menu holds the
// way out: the registered entry's Quit action, run as GNOME's launcher runs it
// (through GIO), ends the program as the tray's Quit does. The entry as registered,
// its Exec line naming the launcher link, is valid and keeps the action.
TEST_F(Session, TheLaunchersQuitActionEndsTheProgramAsTheTraysQuitDoes) {
    Child program = Child::start({PROGRAM}, scratch_ / "program.txt");
    ASSERT_TRUE(eventually([&] { return visible_window().has_value() || !program.running(); }))
        << read_text(scratch_ / "program.txt");
    ASSERT_TRUE(program.running()) << read_text(scratch_ / "program.txt");
    const auto entry = home_ / ".local/share/applications" / (APP_ID + ".desktop");
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); })) << log();
    EXPECT_EQ(shell_output("desktop-file-validate " + quoted(entry.string()) + " 2>&1; echo status $?"), "status 0");

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_text(entry);
    EXPECT_EQ(fs::path(g_app_info_get_executable(G_APP_INFO(info))), data_dir() / "drevon-connector");
    const gchar* const* actions = g_desktop_app_info_list_actions(info);
    std::vector<std::string> action_ids;
    for (; actions && *actions; ++actions) action_ids.emplace_back(*actions);
    ASSERT_EQ(action_ids, std::vector<std::string>{"Quit"}) << read_text(entry);
    gchar* shown = g_desktop_app_info_get_action_name(info, "Quit");
    EXPECT_STREQ(shown, "Quit");
    g_free(shown);
    g_desktop_app_info_launch_action(info, "Quit", nullptr);
    g_object_unref(info);

    ASSERT_TRUE(eventually([&] { return program.exited(); }, 20s)) << "the Quit action did not end the program";
    EXPECT_EQ(program.status, 0) << read_text(scratch_ / "program.txt");
    EXPECT_EQ(count_of(log(), "[shell] shutting down"), 1u) << log();
    EXPECT_FALSE(visible_window().has_value());
}

TEST_F(Session, ClosingTheWindowHidesItAndASecondStartShowsItAgain) {
    Child program = Child::start({PROGRAM}, scratch_ / "program.txt");
    std::optional<std::string> window;
    ASSERT_TRUE(eventually([&] { return (window = visible_window()).has_value() || !program.running(); }))
        << read_text(scratch_ / "program.txt");
    ASSERT_TRUE(window) << read_text(scratch_ / "program.txt");

    // The close request a window manager sends: the window goes, the program stays.
    ASSERT_TRUE(send_close_request(std::stoul(*window)));
    EXPECT_TRUE(eventually([&] { return !visible_window().has_value(); })) << "the window did not hide";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program.running()) << read_text(scratch_ / "program.txt");
    // The engine is still there: the program answers on the bus with its tray menu's actions.
    EXPECT_EQ(shell_command("gdbus call --session --dest " + APP_ID + " --object-path " + OBJECT_PATH +
                            " --method org.gtk.Actions.List >/dev/null"),
              0);

    Child second = Child::start({PROGRAM}, scratch_ / "second.txt");
    ASSERT_TRUE(eventually([&] { return second.exited(); }, 20s));
    EXPECT_EQ(second.status, 0) << read_text(scratch_ / "second.txt");
    EXPECT_TRUE(eventually([&] { return visible_window().has_value(); })) << "a second start did not show the window";

    EXPECT_EQ(quit_program(), 0);
    ASSERT_TRUE(eventually([&] { return program.exited(); }, 20s));
    EXPECT_EQ(program.status, 0);
}

// Links anyone can send: each at a first start and again handed to the running
// program. The program stays up, no code reaches its log, and each link is either
// taken (valid text) or dropped with a warning.
TEST_F(Session, HostileLinksNeverEndTheProgramNorReachTheLog) {
    struct Case {
        const char* name;
        std::string link;
        bool taken;
    };
    const std::vector<Case> cases{
        {"lone byte", "zelvo-drevon://pair?code=%FF", false},
        {"broken sequence", "zelvo-drevon://pair?code=%C3%28", false},
        {"NUL", "zelvo-drevon://pair?code=%00", true},
        {"control characters", "zelvo-drevon://pair?code=LOGX%01%1B%0A%7FY", true},
        {"100,000 bytes", "zelvo-drevon://pair?code=" + std::string(100'000, 'Q'), true},
    };
    const std::string taken_line = "[deep-link] received pairing code";
    const std::string dropped_line = "[deep-link] ignoring a pairing code that is not valid UTF-8 text";
    const auto no_code_in_log = [&] {
        const auto text = log();
        return text.find("QQQQ") == std::string::npos && text.find("LOGX") == std::string::npos &&
               text.find("%FF") == std::string::npos && text.find("code=") == std::string::npos;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_file());
        const auto& expected_line = c.taken ? taken_line : dropped_line;
        Child program = Child::start({PROGRAM, c.link}, scratch_ / "program.txt");
        ASSERT_TRUE(eventually([&] { return count_of(log(), expected_line) == 1 || !program.running(); }))
            << read_text(scratch_ / "program.txt") << log();
        EXPECT_TRUE(eventually([&] { return visible_window().has_value() || !program.running(); }));
        ASSERT_TRUE(program.running()) << "ended with " << *program.status << ": " << read_text(scratch_ / "program.txt");

        Child second = Child::start({PROGRAM, c.link}, scratch_ / "second.txt");
        ASSERT_TRUE(eventually([&] { return second.exited(); }, 20s));
        EXPECT_EQ(second.status, 0);
        EXPECT_TRUE(eventually([&] { return count_of(log(), expected_line) == 2 || !program.running(); })) << log();
        ASSERT_TRUE(program.running()) << "ended with " << *program.status << ": " << read_text(scratch_ / "program.txt");
        EXPECT_TRUE(no_code_in_log()) << log();

        if (&c == &cases.back()) {
            // Two thousand links in one start, every other one not UTF-8.
            std::vector<std::string> many{PROGRAM};
            for (int i = 0; i < 2000; ++i) many.push_back("zelvo-drevon://pair?code=LOGX" + std::to_string(i) + (i % 2 ? "%FF" : ""));
            Child flood = Child::start(many, scratch_ / "flood.txt");
            ASSERT_TRUE(eventually([&] { return flood.exited(); }, 60s));
            EXPECT_EQ(flood.status, 0) << read_text(scratch_ / "flood.txt");
            // A call on the bus is answered only once the links before it were handled.
            // (Two thousand lines pass the log's 40,000-byte rotation, so they are not counted.)
            EXPECT_EQ(shell_command("timeout 60 gdbus call --session --dest " + APP_ID + " --object-path " +
                                    OBJECT_PATH + " --method org.gtk.Actions.List >/dev/null"),
                      0);
            ASSERT_TRUE(program.running()) << read_text(scratch_ / "program.txt");
            EXPECT_NE(log().find(dropped_line), std::string::npos);
            EXPECT_TRUE(no_code_in_log()) << log();
        }
        EXPECT_EQ(quit_program(), 0);
        ASSERT_TRUE(eventually([&] { return program.exited(); }, 20s));
        EXPECT_EQ(program.status, 0) << read_text(scratch_ / "program.txt");
    }
}

// The tray without a status-notifier host (as here, and on desktops without one):
// the library's stand-in icon runs its checks on the main loop. Rebuilt menus are
// replaced, not left behind, and the icon goes cleanly. (With the icon in an added
// theme folder the stand-in read past the end of GTK's icon search path; in the
// sanitizer build the program tests above then end in a SEGV.)
TEST_F(Session, TrayIconWithoutAStatusNotifierHostRebuildsAndGoesCleanly) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Live menus: each sits in a popup window of its own.
    const auto menus = [] {
        GList* list = gtk_window_list_toplevels();
        unsigned count = 0;
        for (GList* item = list; item; item = item->next) {
            if (GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(item->data)))) ++count;
        }
        g_list_free(list);
        return count;
    };
    const auto run_loop_for = [](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(5ms);
        }
    };
    const auto before = menus();
    std::vector<std::string> chosen;
    {
        fs::create_directories(scratch_ / "icons");
        fs::copy_file(fs::path(DREVON_CONNECTOR).parent_path().parent_path() / "Resources/icons/tray-icon.png",
                      scratch_ / "icons/tray-icon.png");
        TrayIcon tray(APP_ID + ".test", scratch_ / "icons/tray-icon.png",
                      [&](const std::string& item) { chosen.push_back(item); });
        for (int i = 0; i < 20; ++i) {
            tray.set_menu(tray::build_menu(i % 2 == 0, core::state::ConnectionStatus::connected(), "idle"));
            run_loop_for(10ms);
        }
        // The library lets go of replaced menus from the loop, not at once.
        const auto pump = [&] { run_loop_for(20ms); };
        EXPECT_TRUE(eventually([&] { return menus() <= before + 1; }, 10s, pump))
            << menus() - before << " menus live";
        run_loop_for(500ms);
    }
    EXPECT_TRUE(eventually([&] { return menus() == before; }, 10s, [&] { run_loop_for(20ms); }))
        << "the last menu stayed behind";
    EXPECT_TRUE(chosen.empty());
}

// --- the shell in this process, with a page of the test's own ---

std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                          &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

const std::string TEST_PAGE = R"(<!doctype html><html><head><title>loading</title>
<script type="module" src="/assets/test.js"></script>
<script>window.inlineRan = true;</script></head><body><p>bridge test page</p></body></html>)";

const std::string TEST_SCRIPT = R"(
const post = (command, args) => window.webkit.messageHandlers.zelvo.postMessage({command, args});
window.events = [];
window.__zelvoDispatch = (name, payload) => { window.events.push({name, payload}); };
const results = {inline: window.inlineRan === true};
try { results.state = await post("get_state", {}); } catch (e) { results.stateError = String(e); }
try { await post("pair", {code: 42}); results.rejection = null; }
catch (e) { results.rejection = e.message; results.rejectionKind = e.constructor.name; }
window.results = results;
)";

struct RecordedReply final : PageReply {
    explicit RecordedReply(std::shared_ptr<std::optional<std::string>> into) : into(std::move(into)) {}
    void resolve(const std::string& json_text) override { *into = json_text; }
    void reject(const std::string& text) override { *into = "rejected: " + text; }
    std::shared_ptr<std::optional<std::string>> into;
};

void pump_main_loop() {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
}

TEST_F(Session, PageCallsTheBridgeAndHearsPairingLinks) {
    const auto packed_page = brotli(TEST_PAGE);
    const auto packed_script = brotli(TEST_SCRIPT);
    assets::AssetTable table{
        {{"/index.html", {reinterpret_cast<const unsigned char*>(packed_page.data()), packed_page.size()}},
         {"/assets/test.js", {reinterpret_cast<const unsigned char*>(packed_script.data()), packed_script.size()}}},
        {},
        {{"/index.html", {}}}};
    auto context = run::inner(table);
    ASSERT_TRUE(context);
    ShellOptions options;
    options.resource_dir = scratch_.path();
    options.register_desktop_entry = false;
    Shell shell(std::move(*context), options);

    core::log::CaptureSink logs;
    std::vector<std::string> heard_codes;
    shell.listen("deep-link-pair", [&](const std::string& payload) { heard_codes.push_back(payload); });

    shell.on_ready([&] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>([&] {
                // Whatever the steps find, the application ends after them.
                struct QuitAtEnd {
                    Shell& shell;
                    ~QuitAtEnd() { shell.quit(); }
                } quit_at_end{shell};
                WebKitWebView* view = shell.window()->web_view();
                // The page's module script ran, called get_state and got a rejection.
                ASSERT_TRUE(eventually([&] { return evaluate(view, "String(window.results !== undefined)") == "true"; },
                                       20s, pump_main_loop));
                const auto results = nlohmann::json::parse(evaluate(view, "JSON.stringify(window.results)"));
                EXPECT_FALSE(results["inline"].get<bool>()) << "an inline script ran under the policy";
                ASSERT_TRUE(results.contains("state")) << results.dump();
                EXPECT_EQ(results["state"]["paired"], false);
                EXPECT_EQ(results["state"]["api_url"], api_.base_url());
                // WebKit rejects a reply with an Error whose message is the shell's text.
                EXPECT_EQ(results["rejectionKind"], "Error");
                EXPECT_EQ(results["rejection"],
                          "invalid args `code` for command `pair`: expected a string, got number");

                // Hostile codes: the page gets valid text or nothing, never a broken call.
                Child hostile = Child::start({PROGRAM, "zelvo-drevon://pair?code=%FF", "zelvo-drevon://pair?code=%C3%28",
                                              "zelvo-drevon://pair?code=%00", "zelvo-drevon://pair?code=A%01%1B%7FB"},
                                             scratch_ / "hostile.txt");
                ASSERT_TRUE(eventually([&] { return hostile.exited(); }, 20s, pump_main_loop));
                EXPECT_EQ(hostile.status, 0) << read_text(scratch_ / "hostile.txt");
                ASSERT_TRUE(eventually([&] { return heard_codes.size() == 2; }, 20s, pump_main_loop));
                // JSON escapes the C0 controls; DEL stays as it is.
                EXPECT_EQ(heard_codes, (std::vector<std::string>{R"("\u0000")", "\"A\\u0001\\u001b\x7f" "B\""}));
                EXPECT_TRUE(eventually(
                    [&] {
                        return evaluate(view, "JSON.stringify(window.events.filter(e => e.name === 'deep-link-pair')"
                                              ".map(e => e.payload))") == "[\"\\u0000\",\"A\\u0001\\u001b\x7f" "B\"]";
                    },
                    20s, pump_main_loop));
                heard_codes.clear();
                evaluate(view, "window.events = []; 0");

                // Three links in one second start: three events in order, the third code pending.
                Child second = Child::start({PROGRAM, "zelvo-drevon://pair?code=CODE0001",
                                             "zelvo-drevon://pair?code=CODE0002", "zelvo-drevon://pair?code=CODE0003"},
                                            scratch_ / "second.txt");
                ASSERT_TRUE(eventually([&] { return second.exited(); }, 20s, pump_main_loop));
                EXPECT_EQ(second.status, 0) << read_text(scratch_ / "second.txt");
                ASSERT_TRUE(eventually([&] { return heard_codes.size() == 3; }, 20s, pump_main_loop));
                EXPECT_EQ(heard_codes, (std::vector<std::string>{"\"CODE0001\"", "\"CODE0002\"", "\"CODE0003\""}));
                EXPECT_TRUE(eventually(
                    [&] {
                        return evaluate(view, "JSON.stringify(window.events.filter(e => e.name === 'deep-link-pair')"
                                              ".map(e => e.payload))") == R"(["CODE0001","CODE0002","CODE0003"])";
                    },
                    20s, pump_main_loop));
                EXPECT_TRUE(shell.window()->visible());

                // Paired, a link changes nothing: no event, the third code still pending.
                auto paired = std::make_shared<std::optional<std::string>>();
                shell.call("pair", {{"code", "PAIR0001"}}, std::make_unique<RecordedReply>(paired));
                ASSERT_TRUE(eventually([&] { return paired->has_value(); }, 20s, pump_main_loop));
                ASSERT_FALSE(paired->value().starts_with("rejected")) << **paired;
                Child third = Child::start({PROGRAM, "zelvo-drevon://pair?code=CODE0004"}, scratch_ / "third.txt");
                ASSERT_TRUE(eventually([&] { return third.exited(); }, 20s, pump_main_loop))
                    << read_text(scratch_ / "third.txt");
                ASSERT_TRUE(eventually([&] { return logs.contains("ignoring pairing code"); }, 20s, pump_main_loop));
                EXPECT_EQ(heard_codes.size(), 3u);
                auto pending = std::make_shared<std::optional<std::string>>();
                shell.call("take_pending_pair_code", nlohmann::json::object(), std::make_unique<RecordedReply>(pending));
                EXPECT_EQ(*pending, "\"CODE0003\"");
            }),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
    char name[] = "desktop-session-test";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(shell.run(1, argv), 0);
}

}  // namespace
