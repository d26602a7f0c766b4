#pragma once
// Opening the installed connector after a successful install: its program
// <root>/Applications/<connector name>.app/Contents/MacOS/drevon-connector is
// started detached. The start runs on a worker thread and its outcome comes
// back to the main thread; while one is outstanding a second open() does nothing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installation.hpp"

namespace zelvo_installer {

inline constexpr std::string_view CONNECTOR_PROGRAM = "drevon-connector";

struct ConnectorOpenerSeams {
    std::filesystem::path root = "/";
    // Starts the program detached; false with a reason when it could not.
    std::function<bool(const std::vector<std::string>& argv, std::string& error)> spawn;
    std::function<void(std::function<void()>)> post_to_main;
    // Empty: a detached std::thread.
    std::function<bool(std::function<void()>)> start_worker;
    std::function<void()> on_folded;
};

// The connector's program under `root`, or none when the name could lead
// elsewhere than one bundle in the Applications folder ("/" in it, "." or "..").
std::optional<std::filesystem::path> connector_program(const std::filesystem::path& root,
                                                       const std::string& connector_name);

class ConnectorOpener {
public:
    ConnectorOpener(Installation& installation, ConnectorOpenerSeams seams);
    ~ConnectorOpener();
    ConnectorOpener(const ConnectorOpener&) = delete;
    ConnectorOpener& operator=(const ConnectorOpener&) = delete;

    // Main thread. Success ends in on_folded(); a failure sets the message
    // "Installed successfully, but the Connector couldn’t open. …".
    void open();
    bool opening() const { return opening_; }

private:
    void finish(bool opened);

    Installation& installation_;
    ConnectorOpenerSeams seams_;
    bool opening_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelvo_installer
