#pragma once
// Which applications run, and whether one of them stops an install.
//
// On this system an application is one of two kinds of entry: a process of the
// current user, named by its executable's file name (from /proc), or an
// application that owns its identifier as a name on the session bus (the
// connector's GtkApplication does).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity.hpp"

namespace zelvo_installer {

struct RunningApp {
    std::optional<std::string> identifier;
    std::optional<std::string> name;
    friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

inline constexpr std::string_view FUSION_IDENTIFIER = "com.autodesk.fusion360";

// The refusal text for one snapshot, or none when the install may go ahead.
// Fusion (by identifier, or by the exact name "Autodesk Fusion" or "Fusion360")
// is looked for first in the whole snapshot; only without it is the connector
// looked for, by identifier alone.
std::optional<std::string> running_refusal(const std::vector<RunningApp>& snapshot, const InstallerIdentity& identity);

// The effective user id in the text of /proc/<pid>/status, or none.
std::optional<unsigned long> effective_uid_of(std::string_view status);
// The file name of argv[0] in the text of /proc/<pid>/cmdline, or none.
std::optional<std::string> program_name_from_cmdline(std::string_view cmdline);

// The processes of user `uid` under `proc_root`, each named by its executable's
// file name (the exe link, or argv[0] where the link cannot be read), in the
// order the folder lists them. Kernel threads and vanished processes are left out.
std::vector<RunningApp> user_processes(const std::filesystem::path& proc_root, unsigned long uid);

}  // namespace zelvo_installer
