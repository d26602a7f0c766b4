/*
 * Builds the root tool's argument vector, puts pkexec in front of it and runs the result
 * synchronously, so the calling thread blocks until the child ends, with standard error kept for
 * the outcome.
 */
#include "privileged_runner.hpp"

namespace zelvo_installer {

std::vector<std::string> root_tool_arguments(const std::filesystem::path& tool, const std::filesystem::path& package,
                                             const std::filesystem::path& target) {
    return {tool.string(), "-pkg", package.string(), "-target", target.string()};
}

RunOutcome run_with_pkexec(const std::filesystem::path& pkexec, const std::filesystem::path& tool,
                           const std::filesystem::path& package) {
    auto argv = root_tool_arguments(tool, package, "/");
    argv.insert(argv.begin(), pkexec.string());
    return run_program(argv, ChildErrors::kept);
}

}  // namespace zelvo_installer
