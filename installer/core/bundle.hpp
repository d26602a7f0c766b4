#pragma once
// The installer's bundle: "Install Zelvo.app/Contents/MacOS/zelvo-installer" with
// its resources in "Contents/Resources", the same shape as the connector's.
#include <filesystem>
#include <optional>
#include <string>

namespace zelvo_installer {

// Contents/Resources beside the running program's Contents/MacOS, or none.
std::optional<std::filesystem::path> bundle_resources();
// The folder of the running program (Contents/MacOS), or none.
std::optional<std::filesystem::path> program_folder();

// A resource looked up by base name and extension: the path when a file of that
// name exists in `resources`, else none.
std::optional<std::filesystem::path> find_resource(const std::filesystem::path& resources, const std::string& base,
                                                   const std::string& extension);

// The connector package, "payload.pkg".
std::optional<std::filesystem::path> find_payload(const std::filesystem::path& resources);
// The logo, "installer-logo.<logo extension>" (found or not: the view copes).
std::filesystem::path logo_path(const std::filesystem::path& resources, const std::string& logo_extension);

}  // namespace zelvo_installer
