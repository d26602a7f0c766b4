#pragma once
// The device's identity towards the service: a stable machine id, a default
// device name, and the slug rule for names the user types.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace drevon_connector_core {

struct IdentityConfig {
    // Files holding the operating system's machine identity, tried in order.
    std::vector<std::filesystem::path> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
};

// The machine identity as 64 lower-case hexadecimal characters: SHA-256 of a
// fixed prefix and the system's identity value. None when no value is found.
// Blocking (reads files).
std::optional<std::string> machine_id(const IdentityConfig& config = {});
// The same on the blocking pool.
runtime::Task<std::optional<std::string>> machine_id_async(IdentityConfig config = {});

// The hash step alone: none when nothing is left of `raw` after trimming white
// space and surrounding double quotes.
std::optional<std::string> machine_id_from_value(std::string_view raw);

// The computer's host name up to its first ".", or "My computer". Blocking.
std::string default_device_name();
runtime::Task<std::string> default_device_name_async();
// The naming rule on a host name as the system reports it (bytes, maybe not UTF-8).
std::string device_name_from_hostname(std::string_view hostname);

// A display name -> slug ("My Server #2" -> "my-server-2"), or the message
// "Name must include at least one letter or number.".
std::expected<std::string, std::string> derive_slug(std::string_view name);

}  // namespace drevon_connector_core
