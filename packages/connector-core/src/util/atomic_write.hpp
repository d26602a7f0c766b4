#pragma once
// Replacing a configuration file so that a crash or a failed write never leaves
// a damaged target: the bytes go to a sibling "<stem>.json.tmp" (mode 0600),
// are flushed to disk, and the temporary file is renamed over the target.
#include <expected>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "util/error_chain.hpp"

namespace drevon_connector_core::util {

// The temporary sibling used for `target`: its extension replaced by "json.tmp"
// (credentials.json -> credentials.json.tmp).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` to `target` atomically. Missing folders above the target are
// created with mode 0700; a temporary file left behind by an earlier failed
// write is removed first. On failure the target is unchanged.
std::expected<void, ErrorChain> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The step of `replace_file` that failed, with its errno.
enum class ReplaceStep { create, write, sync, rename };
struct ReplaceError {
    ReplaceStep step;
    int error;
};

// The replacement behind `write_atomic`, for any file and temporary name: a
// leftover `temp` is removed, `temp` is created with exactly `mode` (whatever
// the umask), written, flushed to disk and renamed over `target`, whose folder
// must exist. On failure the target is unchanged and `temp` may remain.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                               std::string_view bytes, mode_t mode);

}  // namespace drevon_connector_core::util
