#pragma once
// An application bundle for launcher tests: <folder>/<name>.app/Contents/MacOS/<name>,
// a script that appends its process id to a launch log each time it is started.
// Either it exits at once (its process is never seen running), or it stays: it
// replaces itself with a copy of `sleep` whose file is also called <name>, so a
// process with the executable's full name runs until the bundle is destroyed.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace drevon_connector_core::testing {

class FakeAppBundle {
public:
    enum class Mode { exits, stays };

    // A name unique to this test process (and longer than 15 characters) is made up.
    explicit FakeAppBundle(Mode mode);
    // Kills every process it started.
    ~FakeAppBundle();
    FakeAppBundle(const FakeAppBundle&) = delete;
    FakeAppBundle& operator=(const FakeAppBundle&) = delete;

    const std::string& name() const { return name_; }
    const std::filesystem::path& bundle() const { return bundle_; }
    // <bundle>/Contents/MacOS/<name>
    const std::filesystem::path& executable() const { return executable_; }
    // The copy of `sleep` a staying bundle runs as; starting it directly gives a
    // process of the application without a launch.
    const std::filesystem::path& resident() const { return resident_; }

    // Process ids, one per start so far.
    std::vector<int> launches() const;
    // Waits up to a few seconds for at least `count` starts; true when they came.
    bool wait_for_launches(std::size_t count) const;

private:
    TempDir folder_;
    std::string name_;
    std::filesystem::path bundle_;
    std::filesystem::path executable_;
    std::filesystem::path resident_;
    std::filesystem::path log_;
};

}  // namespace drevon_connector_core::testing
