#pragma once
// The program's privileged run: pkexec running the root tool that sits beside
// the installer's program, always into the root folder "/".
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace zelvo_installer {

inline constexpr const char* PKEXEC = "/usr/bin/pkexec";
inline constexpr const char* ROOT_TOOL = "zelvo-pkg-install";

// {tool, "-pkg", package, "-target", target}
std::vector<std::string> root_tool_arguments(const std::filesystem::path& tool, const std::filesystem::path& package,
                                             const std::filesystem::path& target);

// <pkexec> <tool> -pkg <package> -target /, waited for. What pkexec and the tool
// write to standard error is kept for the failure line: where pkexec cannot ask
// (no authentication agent runs), its own words say so.
RunOutcome run_with_pkexec(const std::filesystem::path& pkexec, const std::filesystem::path& tool,
                           const std::filesystem::path& package);

}  // namespace zelvo_installer
