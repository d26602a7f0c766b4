#pragma once
// The blocking file work of an installation. Every function returns a
// sentence for the user on failure; the causes go to the log.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "fusion_setup/fusion_setup.hpp"

namespace drevon_connector_core::fusion_setup {

// A copy moved aside: where it was, and where it went.
struct MoveRecord {
    std::filesystem::path from;
    std::filesystem::path to;
    friend bool operator==(const MoveRecord&, const MoveRecord&) = default;
};

// Something is there under that path; a link is not followed, so a dangling
// link counts.
bool present(const std::filesystem::path& path);

// `rename`, or `std::filesystem::rename` when it is empty.
void rename_entry(const RenameFn& rename, const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& error);

// Under the lock file: repairs an interrupted swap, moves the confirmed
// outdated copies aside and installs or updates the own copy. Whether Fusion
// must restart to see the change.
std::expected<bool, std::string> install_files(const std::filesystem::path& payload_dir,
                                               const std::filesystem::path& autodesk,
                                               const std::vector<std::filesystem::path>& confirmed,
                                               const RenameFn& rename = {});

// Replaces the own copy by way of a stage and a backup (nothing when it is
// current). Whether it changed the own copy.
std::expected<bool, std::string> install_own(const std::filesystem::path& payload_dir,
                                             const std::filesystem::path& autodesk, bool own_current,
                                             const RenameFn& rename = {});

// The name a copy gets in the folder of replaced copies: its folder name, a
// blank and its version, made safe to use as one entry name.
std::string moved_name(const Install& copy);
// Moves one copy into the folder of replaced copies; where it went.
std::expected<std::filesystem::path, std::string> move_aside(const Install& copy,
                                                             const std::filesystem::path& autodesk,
                                                             const RenameFn& rename = {});
// Moves the copies in order; on a failure the ones already moved go back.
std::expected<std::vector<MoveRecord>, std::string> move_all_aside(const std::vector<Install>& copies,
                                                                   const std::filesystem::path& autodesk,
                                                                   const RenameFn& rename = {});
// Moves copies back, the last moved first; failures are logged.
void put_back(const std::vector<MoveRecord>& moves, const RenameFn& rename = {});

// Copies a folder of regular files and folders (permissions included) to a new
// folder; anything else in it is an error.
std::expected<void, std::string> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace drevon_connector_core::fusion_setup
