// zelvo-fusion-installer: installs or updates the Fusion add-in from the
// connector's resource folder, then checks that a usable copy is in place.
// Standard output carries exactly one line on success, standard error one
// line on failure; the exit status says which.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "fusion_setup/fusion_setup.hpp"
#include "runtime/reactor.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
using namespace drevon_connector_core;

namespace {

constexpr std::string_view INSTALLED = "Fusion plug-in is installed.";
constexpr std::string_view MISSING_ARGUMENT = "Missing app resources path";
constexpr std::string_view INCOMPLETE = "An existing Fusion plug-in is incomplete. Open Zelvo Connector to update it.";

using Outcome = std::expected<void, std::string>;

// The shared code's log records must not reach standard output, which is this
// program's answer: both the engine's log and spdlog's default logger go nowhere.
void silence_logs() {
    log::configure({}, spdlog::level::off);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

runtime::Task<Outcome> install(fs::path resource_dir) {
    if (fusion_setup::version(fusion_setup::payload(resource_dir))) {
        auto running = fusion_setup::run(resource_dir, {});
        auto installed = co_await std::move(running);
        if (!installed) co_return installed;
    }
    // Without a payload nothing is installed, but a copy already in place is fine.
    auto checking = fusion_setup::get_fusion_setup(resource_dir);
    auto setup = co_await std::move(checking);
    if (!setup.plugin_installed) co_return std::unexpected(std::string(INCOMPLETE));
    co_return Outcome{};
}

// Ends the process at once: the blocking pool may still run a background
// discovery, and nothing it holds needs tearing down.
[[noreturn]] void finish(const Outcome& outcome) {
    if (outcome) {
        std::fputs(INSTALLED.data(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::fprintf(stderr, "Fusion setup failed: %s\n", outcome.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    silence_logs();
    if (argc < 2) finish(std::unexpected(std::string(MISSING_ARGUMENT)));
    // Taken as it is: the path need not be valid text.
    fs::path resource_dir(argv[1]);
    try {
        runtime::Reactor reactor;
        auto outcome = boost::asio::co_spawn(reactor.executor(), install(std::move(resource_dir)),
                                             boost::asio::use_future);
        finish(outcome.get());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelvo-fusion-installer: couldn't run: %s\n", error.what());
        std::fflush(stderr);
        std::_Exit(2);
    }
}
