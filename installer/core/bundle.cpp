/*
 * Derives the bundle's paths from the running program's own location. Filesystem checks pass an
 * error_code, so a failed lookup gives an empty optional instead of throwing.
 */
#include "bundle.hpp"

namespace zelvo_installer {
namespace fs = std::filesystem;

std::optional<fs::path> program_folder() {
    std::error_code error;
    // The kernel's link names the executable itself, so neither argv[0] nor the working directory
    // affects the result.
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return executable.parent_path();
}

std::optional<fs::path> bundle_resources() {
    const auto folder = program_folder();
    if (!folder) return std::nullopt;
    // From /x/Contents/MacOS this steps up to /x/Contents and gives /x/Contents/Resources.
    auto resources = folder->parent_path() / "Resources";
    std::error_code error;
    if (!fs::is_directory(resources, error)) return std::nullopt;
    return resources;
}

std::optional<fs::path> find_resource(const fs::path& resources, const std::string& base, const std::string& extension) {
    auto path = resources / (base + "." + extension);
    std::error_code error;
    if (!fs::exists(path, error)) return std::nullopt;
    return path;
}

std::optional<fs::path> find_payload(const fs::path& resources) {
    return find_resource(resources, "payload", "pkg");
}

fs::path logo_path(const fs::path& resources, const std::string& logo_extension) {
    return resources / ("installer-logo." + logo_extension);
}

}  // namespace zelvo_installer
