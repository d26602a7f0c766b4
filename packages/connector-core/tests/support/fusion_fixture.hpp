#pragma once
// Fusion add-in fixtures: add-in folders with a manifest and script, a payload
// inside a resource folder, and a stand-in Fusion process.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace drevon_connector_core::testing {

// Writes an add-in folder: ZelvoFusion.manifest with the add-in's id and the
// given "version" (a JSON value's text, e.g. "\"1.2.0\"" or "5"; left out
// when none) and, unless told otherwise, ZelvoFusion.py and a nested file.
void write_addin(const std::filesystem::path& folder, std::optional<std::string_view> version_json,
                 bool with_script = true);
// `write_addin` with a version string.
void write_addin_version(const std::filesystem::path& folder, std::string_view version, bool with_script = true);

// The payload folder inside a resource folder: fusion/ZelvoFusion.bundle/Contents.
std::filesystem::path payload_in(const std::filesystem::path& resource_dir);

// A running process whose executable is a copy of `sleep` named "Fusion360"
// (or the given name); killed when destroyed.
class FakeFusion {
public:
    explicit FakeFusion(std::string_view name = "Fusion360");
    ~FakeFusion();
    FakeFusion(const FakeFusion&) = delete;
    FakeFusion& operator=(const FakeFusion&) = delete;

    pid_t pid() const { return pid_; }

private:
    TempDir folder_;
    pid_t pid_ = -1;
};

}  // namespace drevon_connector_core::testing
