// The whole engine in its own process: pair against the fake service, serve a
// tools/call from the fake relay through a custom MCP server, unpair, stop.
#include <csignal>
#include <fstream>
#include <string>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "config.hpp"
#include "platform/process.hpp"
#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"
#include "support/fake_mcp_server.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service_api.hpp"
#include "support/temp_dir.hpp"

namespace dcc = drevon_connector_core;
namespace asio = boost::asio;
using dcc::runtime::Task;
using namespace std::chrono_literals;

namespace {

// Reads the harness's standard output line by line, keeping everything seen.
class OutputReader {
public:
    explicit OutputReader(dcc::platform::PipeStream stream) : stream_(std::move(stream)) {}

    // The first line starting with `prefix`, or none when the output ends or
    // `limit` passes first.
    Task<std::optional<std::string>> line_starting_with(std::string prefix, dcc::runtime::Duration limit) {
        auto search = find(std::move(prefix));
        // There are two layers of optional here: the outer is empty when the limit passes, the
        // inner when the output ends. The caller gets the same empty answer for both and has the
        // transcript to tell them apart.
        auto found = co_await dcc::runtime::timeout(limit, std::move(search));
        co_return found ? *found : std::nullopt;
    }

    // Failed checks print this, so that the harness's output up to that point appears in the test
    // report.
    const std::string& transcript() const { return transcript_; }

private:
    // Lines that don't match are used up and can't be found by a later search, so searches must
    // follow the order in which the harness prints. Looking for "pair: " passes over "ready", for
    // example.
    Task<std::optional<std::string>> find(std::string prefix) {
        for (;;) {
            // as_tuple hands a read error back as a value, so the end of the output is an ordinary
            // result here and not an exception.
            auto [error, size] = co_await asio::async_read_until(stream_, buffer_, '\n', asio::as_tuple(asio::use_awaitable));
            if (error) co_return std::nullopt;
            // The buffer may already hold part of the next line, so only the first size bytes are
            // taken and consumed. With "ready" and the start of another line buffered, size is 6:
            // five letters and the line break.
            std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + size);
            buffer_.consume(size);
            transcript_ += line;
            // A successful read always ends in the line break, so there is one to remove. The
            // transcript got the line before this and keeps its break.
            line.pop_back();
            if (line.starts_with(prefix)) co_return line;
        }
    }

    dcc::platform::PipeStream stream_;
    // Lives as long as the reader, because bytes read past one line are needed by the next search.
    asio::streambuf buffer_;
    std::string transcript_;
};

// The line is taken by value so that it stays in the coroutine's frame while the write is pending.
// The stream is only referred to and must outlive the task.
Task<void> write_line(dcc::platform::PipeStream& stream, std::string line) {
    line += '\n';
    co_await asio::async_write(stream, asio::buffer(line), asio::use_awaitable);
}

}  // namespace

TEST(EngineEndToEnd, pairs_serves_a_tool_call_through_a_custom_connector_and_unpairs) {
    dcc::testing::TempDir root;
    const auto config_dir = root / "config";
    std::filesystem::create_directories(config_dir);
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "resources");

    dcc::testing::FakeMcpServer mcp;
    {
        // The inner scope closes the file, and so writes it out, before the engine starts and
        // reads its folder.
        std::ofstream connectors(config_dir / "connectors.json");
        connectors << dcc::config::serialize_custom_connectors({{"bench-mcp", "Bench MCP", mcp.url()}});
    }

    dcc::testing::FakeRelay relay;
    relay.on_text([](dcc::testing::FakeRelay& self, std::size_t connection, const std::string& text) {
        // A plain text search is enough because the engine sends compact JSON; a space after the
        // colon would stop it from matching. The welcome goes back on the connection that said
        // hello.
        if (text.find(R"("type":"hello")") != std::string::npos)
            self.send_text(R"({"type":"welcome","deviceId":"device-e2e"})", connection);
    });
    dcc::testing::FakeServiceApi service;
    service.set_relay_url(relay.url());

    asio::io_context io;
    dcc::platform::ProcessOptions options{
        .program = ENGINE_HARNESS,
        .arguments = {"--config-dir", config_dir.string(), "--data-dir", (root / "data").string(), "--resource-dir",
                      (root / "resources").string(), "--api-url", service.base_url(), "--pair", "ab-12cd"},
        .working_folder = std::nullopt,
        .environment = {},
    };
    // Commands go in and result lines come out through pipes, while the engine's error output goes
    // straight to the test's own.
    auto child = dcc::platform::ChildProcess::spawn(
        io.get_executor(), options,
        {.in = dcc::platform::Stdio::pipe(), .out = dcc::platform::Stdio::pipe(), .err = dcc::platform::Stdio::inherit()});
    ASSERT_TRUE(child) << child.error().alternate();
    OutputReader output(*child->take_stdout());
    auto input = *child->take_stdin();

    // The prefix leaves out "ok" on purpose: a failed pairing prints a line that also matches, so
    // it is reported at once instead of after the full minute.
    auto paired = dcc::runtime::block_on(io, output.line_starting_with("pair: ", 60s));
    ASSERT_TRUE(paired) << output.transcript();
    ASSERT_TRUE(paired->starts_with("pair: ok ")) << *paired;
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].target, "/devices/claim");
    EXPECT_NE(service.requests()[0].body.find(R"("code":"ab-12cd")"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(config_dir / "credentials.json"));

    // The relay session comes up with the new credentials; the service sends a call.
    ASSERT_TRUE(dcc::runtime::block_on(io, relay.wait_until([&] {
        // The condition looks through everything received so far, so a heartbeat that arrived
        // before the wait began still counts.
        for (const auto& text : relay.texts()) {
            if (text.find(R"("type":"heartbeat")") != std::string::npos) return true;
        }
        return false;
    }, 60s))) << output.transcript();
    const auto upgrades = relay.upgrades();
    ASSERT_FALSE(upgrades.empty());
    // The last upgrade is the newest connection, in case there was more than one attempt.
    EXPECT_EQ(upgrades.back().header("authorization"), "Bearer token-1") ;

    relay.send_text(
        R"({"type":"mcp-request","id":"call-1","connector":"bench-mcp","method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})");
    // Filled in by the wait's condition as a side effect, so it has to live outside the lambda.
    std::optional<nlohmann::json> response;
    ASSERT_TRUE(dcc::runtime::block_on(io, relay.wait_until([&] {
        for (const auto& text : relay.texts()) {
            // Hello and heartbeat messages are in the same list and are passed over.
            if (text.find(R"("type":"mcp-response")") == std::string::npos) continue;
            response = nlohmann::json::parse(text);
            return true;
        }
        return false;
    }, 60s))) << output.transcript();
    // Both sides are parsed, so key order doesn't matter, but an additional key such as isError
    // would fail the comparison.
    EXPECT_EQ(*response, nlohmann::json::parse(
                             R"({"type":"mcp-response","id":"call-1","result":{"content":[{"type":"text","text":"called echo with {\"x\":1}"}]}})"));
    EXPECT_EQ(mcp.count("tools/call"), 1u);

    dcc::runtime::block_on(io, write_line(input, "unpair"));
    auto unpaired = dcc::runtime::block_on(io, output.line_starting_with("unpair: ", 60s));
    ASSERT_TRUE(unpaired) << output.transcript();
    EXPECT_NE(unpaired->find(R"("revoked":true)"), std::string::npos) << *unpaired;
    const auto requests = service.requests();
    // The first request is still the claim from pairing, so unpairing must have added exactly one,
    // at index 1.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, "/devices/self");
    EXPECT_FALSE(std::filesystem::exists(config_dir / "credentials.json"));

    // The command pipe is still open here, so it is the signal that ends the engine.
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status && *status) << output.transcript();
    // Success means the harness returned from main by itself; a process killed by the signal's
    // default action would not count.
    EXPECT_TRUE((*status)->success()) << (*status)->describe();
}
