// A headless engine for end-to-end tests: one ConnectorHost on the given folders
// and API URL, logging to standard output. It pairs with a code from the command
// line, takes "pair <code>", "unpair" and "quit" on standard input, and shuts the
// host down cleanly on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>

#include "host.hpp"
#include "runtime/task.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;
using namespace drevon_connector_core;

namespace {

constexpr std::string_view LOG_TARGET = "engine_harness";

struct Options {
    HostConfig host;
    std::optional<std::string> pair_code;
};

// Goes to standard error, which leaves standard output to the result lines.
void usage() {
    std::cerr << "usage: engine-harness --config-dir DIR --data-dir DIR --resource-dir DIR --api-url URL"
                 " [--app-version V] [--pair CODE]\n";
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    options.host.app_version = "0.0.0-harness";
    options.host.app_kind = "connector";
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Each flag takes a value, so one standing last is refused even before its name is looked
        // at: a final "--pair" with no code yields none.
        if (i + 1 >= argc) return std::nullopt;
        // Steps past the value so that the loop's own increment lands on the next flag. When a
        // flag is repeated, the later value wins.
        const std::string value = argv[++i];
        if (flag == "--config-dir") options.host.config_dir = value;
        else if (flag == "--data-dir") options.host.data_dir = value;
        else if (flag == "--resource-dir") options.host.resource_dir = value;
        else if (flag == "--api-url") options.host.api_url = value;
        else if (flag == "--app-version") options.host.app_version = value;
        else if (flag == "--pair") options.pair_code = value;
        else return std::nullopt;
    }
    // Only emptiness is tested, so a flag given with an empty value counts as missing.
    if (options.host.config_dir.empty() || options.host.data_dir.empty() || options.host.api_url.empty())
        return std::nullopt;
    return options;
}

// Results go to standard output as single lines, for the test to read.
void print_line(const std::string& line) {
    // endl flushes as well. Standard output to a pipe is normally buffered in blocks, so without
    // the flush a waiting test might not see the line.
    std::cout << line << std::endl;
}

// Failure is printed, not thrown, so the command loop goes on after it. The host is held by value
// to keep it alive while the task is suspended.
runtime::Task<void> pair(std::shared_ptr<ConnectorHost> host, std::string code) {
    auto paired = co_await host->pair(std::move(code));
    if (paired) print_line("pair: ok " + paired->to_json_text());
    else print_line("pair: error " + paired.error().text());
}

runtime::Task<void> unpair(std::shared_ptr<ConnectorHost> host) {
    auto unpaired = co_await host->unpair();
    // The dump stays on one line, and bytes that aren't valid UTF-8 are replaced, where the
    // default handling would throw.
    if (unpaired) print_line("unpair: ok " + unpaired->to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    else print_line("unpair: error " + unpaired.error().text());
}

// The host shuts down before the context stops. Stopping makes io.run return in main, which then
// exits with 0.
void stop(asio::io_context& io, const std::shared_ptr<ConnectorHost>& host) {
    host->shutdown();
    log::info(LOG_TARGET, "[harness] stopped");
    io.stop();
}

runtime::Task<void> read_commands(asio::io_context& io, std::shared_ptr<ConnectorHost> host) {
    // The descriptor closes what it owns when it is destroyed, so it gets a duplicate and leaves
    // the process's standard input open.
    asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
    asio::streambuf buffer;
    for (;;) {
        auto [error, size] = co_await asio::async_read_until(input, buffer, '\n', asio::as_tuple(asio::use_awaitable));
        if (error) co_return;  // end of input: keep serving until a signal
        std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
        buffer.consume(size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The prefix is five characters with its space, so "pair ab-12cd" yields the code
        // "ab-12cd".
        if (line.starts_with("pair ")) {
            // Awaited before the next line is read, so commands run one at a time and their
            // results print in the order given.
            co_await pair(host, line.substr(5));
        } else if (line == "unpair") {
            co_await unpair(host);
        } else if (line == "quit") {
            stop(io, host);
            co_return;
        } else {
            // An empty line ends up here too; the loop then goes on reading.
            print_line("error: unknown command");
        }
    }
}

runtime::Task<void> run(asio::io_context& io, std::shared_ptr<ConnectorHost> host, std::optional<std::string> code) {
    host->start();
    print_line("ready");
    // A code from the command line is dealt with before any command is read, so its result comes
    // out ahead of theirs.
    if (code) co_await pair(host, std::move(*code));
    co_await read_commands(io, host);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        usage();
        return 2;
    }
    asio::io_context io;
    auto host = ConnectorHost::create(options->host, io.get_executor());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The references stay valid because main waits in io.run while the handler can fire. An error
    // means the wait was cancelled and no signal came.
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (!error) stop(io, host);
    });
    asio::co_spawn(io, run(io, host, std::move(options->pair_code)), asio::detached);
    // The pending signal wait counts as work, so this keeps running after standard input ends,
    // until stop is called.
    io.run();
    return 0;
}
