#pragma once
// An Installation whose platform pieces are plain values the test sets: the
// running applications, the package, the privileged run's outcome; worker jobs
// and main-thread posts are queued and run when the test says.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installation.hpp"

namespace zelvo_installer::testing {

struct ModelHarness {
    std::vector<RunningApp> running;
    std::optional<std::filesystem::path> package = std::filesystem::path("/bundle/Contents/Resources/payload.pkg");
    RunOutcome outcome{RunOutcome::Kind::exited, 0, {}};
    bool workers_start = true;

    int snapshots = 0;
    int runs = 0;
    std::vector<std::string> errors;
    std::deque<std::function<void()>> workers;
    std::deque<std::function<void()>> posts;
    std::unique_ptr<Installation> model;

    explicit ModelHarness(InstallerIdentity identity = {}) {
        InstallationSeams seams;
        seams.identity = std::move(identity);
        seams.running_apps = [this] {
            ++snapshots;
            return running;
        };
        seams.locate_package = [this] { return package; };
        seams.run_privileged = [this](const std::filesystem::path&) {
            ++runs;
            return outcome;
        };
        seams.post_to_main = [this](std::function<void()> work) { posts.push_back(std::move(work)); };
        seams.start_worker = [this](std::function<void()> job) {
            if (!workers_start) return false;
            workers.push_back(std::move(job));
            return true;
        };
        seams.log_error = [this](const std::string& text) { errors.push_back(text); };
        model = std::make_unique<Installation>(std::move(seams));
    }

    // Runs every queued worker job, then every post, until nothing is left.
    void settle() {
        while (!workers.empty() || !posts.empty()) {
            while (!workers.empty()) {
                auto job = std::move(workers.front());
                workers.pop_front();
                job();
            }
            while (!posts.empty()) {
                auto work = std::move(posts.front());
                posts.pop_front();
                work();
            }
        }
    }
};

}  // namespace zelvo_installer::testing
