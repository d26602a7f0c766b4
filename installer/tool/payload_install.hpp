#pragma once
// The root tool's work: installing the connector package (a gzip tar of
// "Applications/<name>.app/...") into a target root.
//
// It runs as root on a file a user process handed it, so it reads only a private
// copy made once, before anything is read; takes only entries under
// "Applications/"; refuses absolute names, "..", device files, FIFOs, sockets and
// links that leave the target; drops set-id bits; and unpacks into a temporary
// sibling that is renamed into place only when everything unpacked, so a failure
// leaves the previous installation as it was.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo_installer::tool {

// A sealed anonymous memory file holding the payload's bytes as they were when
// copied; the caller owns the descriptor. Fails on a file that is not a regular file.
std::expected<int, std::string> private_copy(const std::filesystem::path& payload);

// Installs the archive read from `payload_fd` (from its start) into
// `target`/Applications. The descriptor stays open.
std::expected<void, std::string> install_payload(int payload_fd, const std::filesystem::path& target);

// Whether an archive entry's name may be installed: relative, under
// "Applications/", no ".." or "." component, not empty.
bool acceptable_name(std::string_view name);
// Whether a symbolic link at `name` (relative to the target) pointing at `link`
// stays inside the target.
bool link_stays_inside(std::string_view name, std::string_view link);

}  // namespace zelvo_installer::tool
