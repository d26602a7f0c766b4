#pragma once
// NX status: the integration running inside NX keeps a heartbeat file,
// "health.json", in its runtime folder; a fresh heartbeat says whether NX is ready.
#include <chrono>
#include <filesystem>
#include <functional>

#include "connectors/connector.hpp"

namespace drevon_connector_core::connectors::nx {

struct NxConfig {
    // A heartbeat older than this (or dated in the future) is stale.
    std::chrono::seconds fresh_for{15};
    // The wall clock the heartbeat's modification time is compared with.
    std::function<std::chrono::system_clock::time_point()> clock = {};
};

// `ZELVO_NX_ROOT` when set (even empty); else `LOCALAPPDATA` (empty when unset)
// joined with Zelvo/NX/0.1.0. Never fails.
std::filesystem::path runtime_root();

// Success when a fresh heartbeat says "ready" or "busy"; otherwise -32001 with a
// sentence for the user. Reads the file afresh, logs nothing.
Result<void> check_live_host(const std::filesystem::path& runtime_folder, const NxConfig& config = {});

}  // namespace drevon_connector_core::connectors::nx
