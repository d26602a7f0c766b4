/*
 * Feeds raw server messages to handle_server_message and checks what comes out: the answer on the
 * outgoing queue, the connector's row in the app state, the published snapshot and the log.
 * FakeDispatch stands where requests would be carried out; it holds a call at the gate named in
 * its params until release, or answers at once through set_answer. The usual path is deliver, then
 * a wait until the dispatch holds the call, then release, then next_answer. Requests run on the
 * reactor while the test thread looks on, so the order of waiting and reading matters. The
 * log_text escaping is also tested on its own.
 */
#include "relay/requests.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "relay/log_text.hpp"
#include "runtime/reactor.hpp"
#include "support/fake_relay.hpp"
#include "util/log.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace drevon_connector_core;
using namespace std::chrono_literals;
using connectors::ConnectorError;
using nlohmann::json;
using relay::ClientMessage;
using relay::McpResponse;
using state::ConnectorState;
using state::ConnectorStatus;
using drevon_connector_core::testing::FakeDispatch;
using drevon_connector_core::testing::wait_until;

// A registered connector whose host check answers as told.
class FakeConnector final : public connectors::Connector {
public:
    explicit FakeConnector(std::string slug) : slug_(std::move(slug)) {}
    const std::string& slug() const override { return slug_; }
    connectors::Task<connectors::Result<std::vector<connectors::ToolDescriptor>>> list_tools() override {
        co_return std::vector<connectors::ToolDescriptor>{};
    }
    connectors::Task<connectors::Result<connectors::ToolResult>> call_tool(std::string, json) override {
        co_return connectors::text_result("unused");
    }
    // Counts the call before answering, so a test can tell whether a host check took place. The
    // result is copied under the lock because the test thread changes it between cases.
    connectors::Task<connectors::Result<void>> check_host() override {
        ++checks;
        std::lock_guard lock(mutex);
        co_return host;
    }
    std::mutex mutex;
    // Means a reachable host unless a test stores an error here.
    connectors::Result<void> host;
    std::atomic<int> checks{0};

private:
    std::string slug_;
};

// Building the text through json escapes control characters, so an id with a line break still
// travels as valid JSON.
std::string request_text(std::string_view id, std::string_view slug, std::string_view method, const json& params) {
    return json{{"type", "mcp-request"}, {"id", id}, {"connector", slug}, {"method", method}, {"params", params}}.dump();
}

class RelayRequestsTest : public ::testing::Test {
protected:
    RelayRequestsTest() {
        auto [sender, receiver] = runtime::unbounded_queue<ClientMessage>();
        outgoing_.emplace(std::move(sender));
        answers_.emplace(std::move(receiver));
        connectors_["blender"] = std::make_shared<FakeConnector>("blender");
        connectors_["files"] = std::make_shared<FakeConnector>("files");
        services_ = std::make_shared<relay::RelayServices>(relay::RelayServices{
            reactor_.executor(), state_, state_tx_, dispatch_.callback(),
            [this](std::string_view slug) -> connectors::ConnectorPtr {
                // An unknown slug gives null. The map is read without a lock, which holds as long
                // as no test adds or removes entries once requests are running.
                auto it = connectors_.find(std::string(slug));
                return it == connectors_.end() ? nullptr : it->second;
            },
            {}, {}});
    }
    // Lets go of calls still held at a gate, for instance after a failed assertion, so that no
    // request task is left waiting for a release.
    ~RelayRequestsTest() override { dispatch_.release_all(); }

    void deliver(const std::string& text) { relay::handle_server_message(text, *outgoing_, services_); }

    // Waits for one message and takes it off the queue; the result is empty if none arrives in
    // time. The predicate stores what it takes, because a second try_recv would return the next
    // message. A message of another kind makes std::get throw, which fails the test.
    std::optional<McpResponse> next_answer() {
        std::optional<ClientMessage> message;
        wait_until([&] { return (message = answers_->try_recv()).has_value(); });
        if (!message) return std::nullopt;
        return std::get<McpResponse>(*message);
    }

    // Reads the live state. The other form takes a snapshot, so a test can also look at what was
    // published and compare the two.
    state::ConnectorInfo row(std::string_view slug) const { return row(slug, state_->snapshot()); }
    static state::ConnectorInfo row(std::string_view slug, const state::StateSnapshot& snapshot) {
        for (auto& info : snapshot.connectors)
            if (info.slug == slug) return info;
        // A missing row is recorded as a failure, yet the test goes on with a default row, so
        // later mismatches may only be a consequence of this one.
        ADD_FAILURE() << "no row " << slug;
        return {};
    }

    runtime::Reactor reactor_;  // first: request tasks end before what they use goes
    std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>("https://api.example");
    runtime::WatchSender<state::StateSnapshot> state_tx_{state::StateSnapshot{}};
    FakeDispatch dispatch_;
    std::map<std::string, std::shared_ptr<FakeConnector>> connectors_;
    std::shared_ptr<relay::RelayServices> services_;
    // Both queue ends come out of one call in the constructor body, hence the optionals; they are
    // set before a test starts.
    std::optional<relay::OutgoingSender> outgoing_;
    std::optional<runtime::QueueReceiver<ClientMessage>> answers_;
};

TEST_F(RelayRequestsTest, overlapping_tool_calls_keep_the_connector_busy_until_the_last_ends) {
    auto published = state_tx_.subscribe();
    // Two gates allow the calls to be ended separately, whichever of them started first.
    deliver(request_text("1", "blender", "tools/call", {{"gate", "a"}}));
    deliver(request_text("2", "blender", "tools/call", {{"gate", "b"}}));
    // Both calls have to be under way before the first is released, or the check that one still
    // runs would prove nothing.
    ASSERT_TRUE(wait_until([&] { return dispatch_.waiting("a") == 1 && dispatch_.waiting("b") == 1; }));
    EXPECT_EQ(row("blender").state, ConnectorState::busy);
    EXPECT_TRUE(published.has_changed()) << "raising the count publishes";
    EXPECT_EQ(row("blender", state_tx_.current()).state, ConnectorState::busy);

    dispatch_.release("a", json::object());
    ASSERT_TRUE(next_answer());
    EXPECT_EQ(row("blender").state, ConnectorState::busy) << "one call still runs";

    dispatch_.release("b", json::object());
    ASSERT_TRUE(next_answer());
    // Read without waiting: the count has to be lowered and published before the answer is queued,
    // or a caller that sees the answer could still find the connector busy.
    EXPECT_NE(row("blender").state, ConnectorState::busy);
    EXPECT_NE(row("blender", state_tx_.current()).state, ConnectorState::busy)
        << "the lowered count was published before the answer";
}

TEST_F(RelayRequestsTest, only_the_exact_tools_call_method_counts_as_busy) {
    // Covers another method, different case and a trailing space. The method doubles as the gate
    // name, so each round holds its own call.
    for (std::string method : {"tools/list", "Tools/Call", "tools/call "}) {
        SCOPED_TRACE(method);
        deliver(request_text("x", "blender", method, {{"gate", method}}));
        ASSERT_TRUE(wait_until([&] { return dispatch_.waiting(method) == 1; })) << "it is still dispatched";
        // Checked while the call is still held, when a busy state would show.
        EXPECT_NE(row("blender").state, ConnectorState::busy);
        dispatch_.release(method, json::object());
        ASSERT_TRUE(next_answer());
    }
    auto calls = dispatch_.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].method, "Tools/Call") << "the method is passed on as sent";
}

TEST_F(RelayRequestsTest, the_outcome_is_answered_and_sets_the_connector_status) {
    using Outcome = FakeDispatch::Outcome;
    const json result = {{"content", json::array()}};
    auto fail = [](std::int32_t code, std::string message) -> Outcome {
        return std::unexpected(ConnectorError::make(code, std::move(message)));
    };
    // A success leads to a host check, which can confirm the connection, report the host gone
    // (-32001) or leave the row as it was (-32005). Of the failures, -32001 sets disconnected and
    // -32000 sets error with its message, while -32601, -32602 and -32005 leave the row untouched.
    // The detail "before" surviving is the sign that nothing was written.
    struct Case {
        std::string name;
        std::string slug;
        Outcome outcome;
        connectors::Result<void> host;
        bool checked;
        ConnectorStatus status;  // expected afterwards; the starting value is error "before"
        std::optional<std::string> detail;
    } cases[] = {
        {"success, host reachable", "blender", result, {}, true, ConnectorStatus::connected, std::nullopt},
        {"success, host check outcome unknown", "blender", result,
         std::unexpected(ConnectorError::make(-32005, "slow")), true, ConnectorStatus::error, "before"},
        {"success, host gone", "blender", result, std::unexpected(ConnectorError::make(-32001, "closed")), true,
         ConnectorStatus::disconnected, "closed"},
        {"not running", "blender", fail(-32001, "not running"), {}, false, ConnectorStatus::disconnected,
         std::nullopt},
        {"other failure", "blender", fail(-32000, "boom"), {}, false, ConnectorStatus::error, "boom"},
        {"unknown method", "blender", fail(-32601, "nope"), {}, false, ConnectorStatus::error, "before"},
        {"invalid params", "blender", fail(-32602, "bad"), {}, false, ConnectorStatus::error, "before"},
        {"outcome unknown", "blender", fail(-32005, "timed out"), {}, false, ConnectorStatus::error, "before"},
        {"files is never refreshed", "files", result, {}, false, ConnectorStatus::error, "before"},
        {"unknown connector", "ghost", fail(-32601, "Unknown connector: ghost"), {}, false, ConnectorStatus::error,
         "before"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, since the case before may have overwritten it.
        state_->set_connector_status("blender", ConnectorStatus::error, "before");
        for (auto& [slug, connector] : connectors_) {
            // The host result is read on the reactor, so it is changed only under the connector's
            // lock.
            std::lock_guard lock(connector->mutex);
            connector->host = c.host;
            connector->checks = 0;
        }
        dispatch_.set_answer([&](const FakeDispatch::Call&) { return c.outcome; });
        deliver(request_text("id-" + c.name, c.slug, "tools/call", json::object()));

        auto answer = next_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, "id-" + c.name);
        EXPECT_EQ(answer->outcome, c.outcome) << "a failed host check never reaches the service";
        // "ghost" has no fake of its own, so the blender counter is looked at instead and has to
        // stay at zero.
        const auto& connector = connectors_.count(c.slug) ? connectors_[c.slug] : connectors_["blender"];
        EXPECT_EQ(connector->checks.load(), c.checked ? 1 : 0);
        // Read straight after the answer, so the status has to be settled before the answer is
        // queued.
        auto blender = row("blender");
        EXPECT_EQ(blender.status, c.status);
        EXPECT_EQ(blender.detail, c.detail);
    }
}

TEST_F(RelayRequestsTest, not_running_with_a_missing_plugin_answers_the_install_hint) {
    state_->set_connector_installation("blender", connectors::InstallState::missing);
    dispatch_.set_answer([](const FakeDispatch::Call&) -> FakeDispatch::Outcome {
        return std::unexpected(ConnectorError{-32001, "Blender is not running", json{{"port", 1998}}});
    });
    deliver(request_text("9", "blender", "tools/call", json::object()));

    auto answer = next_answer();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->outcome);
    // The code and the data are passed through; the message alone is replaced by the hint.
    EXPECT_EQ(answer->outcome.error(),
              (ConnectorError{-32001, "Not installed. Open Zelvo Connector and click Install next to Blender.",
                              json{{"port", 1998}}}));
    EXPECT_TRUE(wait_until([&] { return row("blender").status == ConnectorStatus::disconnected; }));
}

TEST_F(RelayRequestsTest, frames_that_are_not_requests_are_dropped_with_at_most_one_warning) {
    log::CaptureSink logs;
    struct Case {
        std::string text;
        std::size_t warnings;
    } cases[] = {
        {"{not json", 1},
        {R"({"type":"mcp-request","id":7,"connector":"blender","method":"tools/list"})", 1},
        {R"({"type":"welcome","deviceId":"dev-1"})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        logs.clear();
        deliver(c.text);
        // Read without waiting, so the warning for a small frame has to be logged before deliver
        // returns. The welcome is a readable message, just not a request, and so causes no
        // warning.
        auto messages = logs.messages(relay::LOG_TARGET);
        ASSERT_EQ(messages.size(), c.warnings);
        if (c.warnings) {
            EXPECT_TRUE(messages[0].starts_with("[relay] dropping unparseable message: ")) << messages[0];
        }
    }
    // The absence of a call cannot be waited for, so a stray request gets a short time to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(dispatch_.calls().empty());
    EXPECT_FALSE(answers_->try_recv()) << "the service hears nothing of them";
}

TEST_F(RelayRequestsTest, an_answer_for_an_ended_session_is_dropped_but_the_state_is_still_kept) {
    deliver(request_text("late", "blender", "tools/call", {{"gate", "g"}}));
    ASSERT_TRUE(wait_until([&] { return dispatch_.waiting("g") == 1; }));
    answers_->close();  // the session ended
    // Set while the call is held, so a later "connected" can only come from the outcome of that
    // call.
    state_->set_connector_status("blender", ConnectorStatus::error, "before");

    dispatch_.release("g", json::object());
    EXPECT_TRUE(wait_until([&] { return row("blender").status == ConnectorStatus::connected; }));
    EXPECT_NE(row("blender").state, ConnectorState::busy);
    EXPECT_FALSE(answers_->try_recv());
}

TEST_F(RelayRequestsTest, request_fields_are_logged_with_control_characters_escaped) {
    log::CaptureSink logs;
    // The id, the slug and the method each carry a control character. The slug is not in the
    // connector map either, and the request is still answered.
    deliver(request_text("a\nb", "blen\x1b[2Jder", "tools/list\r", json::object()));
    ASSERT_TRUE(next_answer());
    EXPECT_EQ(logs.messages(relay::LOG_TARGET),
              std::vector<std::string>{"[relay] mcp-request a\\nb: blen\\x1b[2Jder tools/list\\r"});
}

TEST(RelayLogText, escapes_what_could_forge_or_hide_log_lines) {
    // Printable text beyond ASCII passes through, while control characters become visible escapes.
    // A backslash is doubled, so typed text that looks like an escape differs from a real one. An
    // invalid byte turns into the replacement character. The zero byte case gives its length, 7,
    // because a plain literal would end at the zero.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"tools/call", "tools/call"},
        {"r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93", "r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"c1 \xC2\x9B here", "c1 \\u{9b} here"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {std::string("nul\0end", 7), "nul\\x00end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(relay::log_text(c.in), c.out);
    }
}

}  // namespace

TEST_F(RelayRequestsTest, a_large_frame_is_read_off_the_event_loop_and_served_whole) {
    // The size is what matters here, so the payload is one repeated character and is compared in
    // full at the end.
    const std::string payload(300'000, 'p');
    deliver(request_text("big", "blender", "tools/list", {{"gate", "big"}, {"payload", payload}}));
    ASSERT_TRUE(wait_until([&] { return dispatch_.waiting("big") == 1; }));
    dispatch_.release("big", json::object());
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, "big");
    auto calls = dispatch_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params.at("payload"), payload);

    // A large frame that does not read is dropped like a small one.
    deliver(R"({"type":"mcp-request","id":"broken","params":")" + payload);
    // The frame before this one breaks off inside its params string. A good request behind it
    // shows that the handler still serves.
    deliver(request_text("after", "blender", "tools/list", {{"gate", "after"}}));
    ASSERT_TRUE(wait_until([&] { return dispatch_.waiting("after") == 1; }));
    dispatch_.release("after", json::object());
    answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, "after");
    // Two calls are "big" and "after"; a third would be the broken frame.
    EXPECT_EQ(dispatch_.calls().size(), 2u);
}
