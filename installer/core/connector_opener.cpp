/*
 * Launches the installed program off the main thread and brings the outcome, early refusals
 * included, to finish() through post_to_main. open() raises opening_, builds the path and hands a
 * worker a job that holds copies of what it needs; report() posts the result back. finish() lowers
 * opening_, then calls on_folded or sets the failure message on the model. The posted closures
 * share alive_, so one that runs after destruction touches nothing.
 */
#include "connector_opener.hpp"

#include <system_error>
#include <thread>

#include "texts.hpp"

namespace zelvo_installer {
namespace fs = std::filesystem;

std::optional<fs::path> connector_program(const fs::path& root, const std::string& connector_name) {
    if (connector_name.find('/') != std::string::npos || connector_name == "." || connector_name == "..")
        return std::nullopt;
    return root / "Applications" / (connector_name + ".app") / "Contents" / "MacOS" / std::string(CONNECTOR_PROGRAM);
}

ConnectorOpener::ConnectorOpener(Installation& installation, ConnectorOpenerSeams seams)
    : installation_(installation), seams_(std::move(seams)) {
    if (!seams_.start_worker) {
        seams_.start_worker = [](std::function<void()> job) {
            try {
                std::thread(std::move(job)).detach();
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        };
    }
}

ConnectorOpener::~ConnectorOpener() {
    *alive_ = false;
}

void ConnectorOpener::open() {
    if (opening_) return;
    opening_ = true;
    const auto program = connector_program(seams_.root, installation_.identity().connector_name);
    // The reason a start failed is neither shown nor logged: the message says what to do.
    auto report = [post = seams_.post_to_main, alive = alive_, self = this](bool opened, const std::string&) {
        post([alive, self, opened] {
            if (*alive) self->finish(opened);
        });
    };
    if (!program) {
        report(false, "its name \"" + installation_.identity().connector_name + "\" is not a plain file name");
        return;
    }
    // spawn and argv are copied in, so the worker reads nothing of this object, which may be
    // destroyed while the start is still running.
    auto job = [spawn = seams_.spawn, report, argv = std::vector<std::string>{program->string()}] {
        std::string error;
        const bool opened = spawn ? spawn(argv, error) : false;
        report(opened, error);
    };
    if (!seams_.start_worker(job)) report(false, "no worker thread could be started");
}

void ConnectorOpener::finish(bool opened) {
    // Cleared before on_folded runs, so a call to open() from there is not ignored.
    opening_ = false;
    if (opened) {
        if (seams_.on_folded) seams_.on_folded();
        return;
    }
    installation_.set_message(texts::open_failed());
}

}  // namespace zelvo_installer
