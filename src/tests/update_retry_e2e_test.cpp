// The administrator retry end to end, under Xvfb with a private session bus and
// run as root: the installer's root tool puts a test build of the connector into
// a root-owned temporary root, a local HTTPS update host offers a newer release
// signed with a key made here, the person presses the update panel's buttons in
// the window's page, replacing the bundle is refused as for a user who may not
// write Applications, the install is repeated through the stand-in for pkexec
// (which runs the bundle's root helper as root, as pkexec would), the program
// restarts from the same path and its window shows the new version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "package_fixtures.hpp"
#include "platform/process.hpp"
#include "support/fake_files_proxy.hpp"
#include "support/temp_dir.hpp"

namespace dcc = drevon_connector_core;
namespace fs = std::filesystem;
using namespace drevon_connector_lib::updates::testing;
using namespace std::chrono_literals;

namespace {

const std::string APP = "Zelvo Connector.app";

void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A bundle of the test builds at `bundle`: the connector testbed as its program,
// the helper testbed as its root helper, the build's tray icon, and `version`.
void stage_bundle(const fs::path& bundle, const std::string& version) {
    const auto programs = bundle / "Contents/MacOS";
    fs::create_directories(programs);
    fs::create_directories(bundle / "Contents/Resources/icons");
    run_or_throw("strip --strip-debug -o " + quoted(programs / "drevon-connector") + " " + quoted(CONNECTOR_TESTBED));
    run_or_throw("strip --strip-debug -o " + quoted(programs / "zelvo-update-helper") + " " + quoted(HELPER_TESTBED));
    fs::copy_file(fs::path(BUILD_BUNDLE) / "Contents/Resources/icons/tray-icon.png",
                  bundle / "Contents/Resources/icons/tray-icon.png");
    write_text(bundle / "Contents/version.txt", version + "\n");
    for (const auto& path : fs::recursive_directory_iterator(bundle)) {
        const bool program = path.path().parent_path() == programs;
        fs::permissions(path.path(), fs::perms(path.is_directory() || program ? 0755 : 0644));
    }
}

// The program's standard streams: lines it prints are collected by a thread.
class ProgramLines {
public:
    explicit ProgramLines(dcc::platform::PipeStream out) : out_(std::move(out)) {
        reader_ = std::thread([this] {
            std::string pending;
            char buffer[4096];
            for (;;) {
                boost::system::error_code error;
                const auto count = out_.read_some(boost::asio::buffer(buffer), error);
                if (error) break;
                std::cout.write(buffer, static_cast<std::streamsize>(count)).flush();
                pending.append(buffer, count);
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                    changed_.notify_all();
                }
            }
        });
    }
    ~ProgramLines() {
        boost::system::error_code ignored;
        out_.close(ignored);
        if (reader_.joinable()) reader_.join();
    }

    // The first line from `from` on that `accept` takes, waiting at most `limit`.
    std::optional<std::size_t> wait_for(std::size_t from, const std::function<bool(const std::string&)>& accept,
                                        std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, limit, [&] {
            for (auto i = from; i < lines_.size(); ++i)
                if (accept(lines_[i])) return (found = i).has_value();
            return false;
        });
        return found;
    }
    std::string line(std::size_t index) {
        std::lock_guard lock(mutex_);
        return lines_.at(index);
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    dcc::platform::PipeStream out_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class UpdateRetryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
        if (::geteuid() != 0) GTEST_SKIP() << "installs into a root-owned folder: run as root";
        std::string pattern = "/tmp/zelvo-update-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::permissions(root_, fs::perms(0755));
    }
    void TearDown() override {
        if (child_) {
            ::kill(child_->pid(), SIGTERM);
            (void)child_->wait_for(10s);
        }
        // The program goes first (killed when it has not ended): its output then
        // ends, which is what lets the line reader's thread finish.
        child_.reset();
        lines_.reset();
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    // Runs a script in the page and answers its result.
    std::string page(const std::string& script) {
        const auto from = lines_->count();
        const std::string line = script + "\n";
        boost::system::error_code error;
        boost::asio::write(*in_, boost::asio::buffer(line), error);
        if (error) return "(closed)";
        const auto index =
            lines_->wait_for(from, [](const std::string& text) { return text.starts_with("page: "); }, 20s);
        return index ? lines_->line(*index).substr(6) : "(no answer)";
    }
    bool page_until(const std::string& script, const std::string& expected, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (page(script) == expected) return true;
            std::this_thread::sleep_for(300ms);
        }
        return false;
    }

    // Presses the element `selector` names as a person would: the pointer moved
    // over its centre in the window and clicked, through the X server.
    bool press(const std::string& selector) {
        const auto window = output("xdotool search --onlyvisible --name '^Zelvo Connector$' 2>/dev/null | head -1");
        if (window.empty()) return false;
        const auto centre = page("(r => Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2))(" +
                                 selector + ".getBoundingClientRect())");
        return std::system(("xdotool mousemove --window " + window + " " + centre + " click 1").c_str()) == 0;
    }

    // A picture of the window for a reviewer.
    void screenshot(const std::string& name) {
        const auto window = output("xdotool search --onlyvisible --name '^Zelvo Connector$' 2>/dev/null | head -1");
        fs::create_directories(SCREENSHOT_DIR);
        if (!window.empty())
            std::system(("timeout 20 import -window " + window + " " + quoted(fs::path(SCREENSHOT_DIR) / name)).c_str());
    }

    static std::string output(const std::string& command) {
        std::string text;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
            ::pclose(pipe);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

    fs::path root_;
    dcc::testing::TempDir work_;
    boost::asio::io_context io_;
    std::optional<dcc::platform::ChildProcess> child_;
    std::optional<dcc::platform::PipeStream> in_;
    std::unique_ptr<ProgramLines> lines_;
};

const std::string BUTTON = "document.querySelector('[data-connector-updates] button')";
const std::string DESCRIPTION = "document.querySelector('[data-update-description]')";

}  // namespace

TEST_F(UpdateRetryEndToEnd, a_refused_replacement_is_repeated_as_root_and_the_new_version_starts) {
    // The installer's root tool installs the old release.
    stage_bundle(work_ / "old/Applications" / APP, "0.1.2289");
    run_or_throw("tar -czf " + quoted(work_ / "payload.pkg") + " -C " + quoted(work_ / "old") + " Applications");
    ASSERT_EQ(std::system((quoted(PKG_INSTALL) + " -pkg " + quoted(work_ / "payload.pkg") + " -target " + quoted(root_))
                              .c_str()),
              0);
    const auto installed = root_ / "Applications" / APP;
    ASSERT_EQ(read_text(installed / "Contents/version.txt"), "0.1.2289\n");

    // The update host offers a signed newer release.
    stage_bundle(work_ / "new" / APP, "0.1.2290");
    run_or_throw("tar -czf " + quoted(work_ / "update.tar.gz") + " -C " + quoted(work_ / "new") + " " + quoted(fs::path(APP)));
    SodiumKey key;
    const auto signature = key.sign(read_text(work_ / "update.tar.gz"), "timestamp:1 version:0.1.2290", true);
    fs::create_directories(work_ / "host");
    dcc::testing::FakeFilesProxy host(work_ / "host", [&](const dcc::testing::ProxyRequest& request) {
        if (request.target == "/latest.json") {
            const nlohmann::json manifest = {
                {"version", "0.1.2290"},
                {"platforms",
                 {{"linux-x86_64", {{"url", host.url("/update.tar.gz")}, {"signature", signature}}}}}};
            return dcc::testing::FilesReply::bytes(manifest.dump());
        }
        if (request.target == "/update.tar.gz") {
            dcc::testing::FilesReply reply;
            reply.file = work_ / "update.tar.gz";
            return reply;
        }
        return dcc::testing::FilesReply::bytes("", 404);
    });

    // pkexec's stand-in runs the helper as root, telling it who asked, as pkexec does.
    const auto pkexec = work_ / "pkexec";
    write_text(pkexec, "#!/bin/sh\nhelper=\"$1\"\nshift\necho \"$helper\" > " + quoted(work_ / "pkexec-ran") +
                           "\nPKEXEC_UID=$(id -u) exec \"$helper\" --public-key '" + key.public_file_base64() +
                           "' \"$@\"\n");
    fs::permissions(pkexec, fs::perms(0755));

    const auto home = work_ / "home";
    fs::create_directories(home);
    dcc::platform::ProcessOptions options{
        .program = (installed / "Contents/MacOS/drevon-connector").string(),
        .arguments = {},
        .working_folder = std::nullopt,
        .environment = {{"HOME", home.string()},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"XDG_STATE_HOME", (home / "state").string()},
                        {"XDG_CONFIG_HOME", (home / "config").string()},
                        {"DREVON_API_URL", "http://127.0.0.1:9"},
                        {"SSL_CERT_FILE", host.ca_file().string()},
                        {"ZELVO_TESTBED_UPDATE_ENDPOINT", host.url("/latest.json")},
                        {"ZELVO_TESTBED_UPDATE_KEY", key.public_file_base64()},
                        {"ZELVO_TESTBED_PKEXEC", pkexec.string()},
                        {"ZELVO_TESTBED_REFUSE_SWAP", "1"},
                        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
    };
    auto child = dcc::platform::ChildProcess::spawn(
        io_.get_executor(), options,
        {.in = dcc::platform::Stdio::pipe(), .out = dcc::platform::Stdio::pipe(), .err = dcc::platform::Stdio::inherit()});
    ASSERT_TRUE(child) << child.error().alternate();
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    lines_ = std::make_unique<ProgramLines>(*child_->take_stdout());
    auto is_ready = [](const std::string& text) { return text == "ready"; };
    const auto first_start = lines_->wait_for(0, is_ready, 60s);
    ASSERT_TRUE(first_start) << "the installed program did not start";

    // The person checks for updates, then installs the one offered.
    ASSERT_TRUE(page_until(BUTTON + "?.textContent", "Check for updates", 60s)) << "no update panel";
    ASSERT_TRUE(press(BUTTON));
    ASSERT_TRUE(page_until(BUTTON + ".textContent", "Download and install update", 30s)) << page(DESCRIPTION + ".textContent");
    EXPECT_EQ(page(DESCRIPTION + ".textContent"), "Version 0.1.2290 is available. You have 0.1.2289.");
    screenshot("update-offered.png");
    ASSERT_TRUE(press(BUTTON));

    // The retry ran the bundle's own helper, and the program started again from the same path.
    const auto second_start = lines_->wait_for(*first_start + 1, is_ready, 120s);
    ASSERT_TRUE(second_start) << "the program did not restart";
    EXPECT_EQ(read_text(work_ / "pkexec-ran"), (installed / "Contents/MacOS/zelvo-update-helper").string() + "\n");
    EXPECT_TRUE(page_until(DESCRIPTION + ".textContent", "Installed version 0.1.2290", 60s))
        << page(DESCRIPTION + ".textContent");
    screenshot("update-installed.png");
    EXPECT_EQ(read_text(installed / "Contents/version.txt"), "0.1.2290\n");
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(fs::read_symlink("/proc/" + std::to_string(child_->pid()) + "/exe", error),
                               installed / "Contents/MacOS/drevon-connector", error))
        << "the same process runs the new program from the installed path";
    for (const auto& entry : fs::directory_iterator(root_ / "Applications"))
        EXPECT_EQ(entry.path().filename(), APP) << "nothing of the attempt is left beside the bundle";
    struct stat info {};
    ASSERT_EQ(::stat((installed / "Contents/MacOS/drevon-connector").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}
