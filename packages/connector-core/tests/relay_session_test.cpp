/*
 * Runs the relay task against a FakeRelay on a local port and follows it through hello, welcome,
 * heartbeats, requests, closing, back-off and stopping. The fixture holds what the task works
 * with, and start() hands it over in a RelayContext, so settings and credentials have to be in
 * place before that call. Results are read from the frames the fake relay received, the app state,
 * the log and the record that on_backoff fills. Tests that loop over cases use one task per round
 * and wait for it to finish before starting the next. The last tests cover the address and
 * back-off helpers without a task.
 */
#include "relay/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config.hpp"
#include "relay/wire.hpp"
#include "runtime/reactor.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace drevon_connector_core;
using namespace std::chrono_literals;
using drevon_connector_core::testing::FakeDispatch;
using drevon_connector_core::testing::FakeRelay;
using drevon_connector_core::testing::RelayFrame;
using drevon_connector_core::testing::TempDir;
using nlohmann::json;
using state::ConnectionStatus;
using state::ConnectorState;
using state::ConnectorStatus;
using drevon_connector_core::testing::wait_until;

std::string request_text(std::string_view id, std::string_view slug, std::string_view method, const json& params) {
    return json{{"type", "mcp-request"}, {"id", id}, {"connector", slug}, {"method", method}, {"params", params}}.dump();
}

// These three tests go by the start of the text, so they depend on the type being the first key
// the task writes.
bool is_hello(const std::string& text) { return text.starts_with(R"({"type":"hello")"); }
bool is_heartbeat(const std::string& text) { return text.starts_with(R"({"type":"heartbeat")"); }
bool is_response(const std::string& text) { return text.starts_with(R"({"type":"mcp-response")"); }

// Takes a plain function pointer, so the is_ functions above can be passed by name.
std::size_t count_if(const std::vector<std::string>& texts, bool (*test)(const std::string&)) {
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), test));
}

// A distinctive text, so that a test can search the log messages for it.
const std::string TOKEN = "tok-secret-1";
const std::string WELCOME = R"({"type":"welcome","deviceId":"dev-1"})";

class RelaySessionTest : public ::testing::Test {
protected:
    RelaySessionTest() {
        credentials_ = config::Credentials{"dev-1", TOKEN, fmt::format("http://127.0.0.1:{}/", relay_.port()),
                                           "Studio", "https://api.example", std::nullopt};
        // The credentials go both into the state and onto disk, because unpairing is expected to
        // clear both.
        state_->set_credentials(credentials_);
        EXPECT_TRUE(config::save(dir_.path(), credentials_));
        // Milliseconds instead of seconds; a heartbeat only at the start unless a test says otherwise.
        config_.connect_timeout = 2s;
        config_.hello_timeout = 2s;
        config_.welcome_timeout = 2s;
        config_.heartbeat_interval = 1h;
        config_.silence_limit = 1h;
        config_.send_timeout = 2s;
        config_.close_timeout = 2s;
        config_.backoff_unit = 1ms;
        // Answers on the connection that said hello, so a reconnect gets its own welcome.
        relay_.on_text([this](FakeRelay& relay, std::size_t connection, const std::string& text) {
            if (is_hello(text) && auto_welcome_) relay.send_text(WELCOME, connection);
        });
    }

    // The task is ended and waited for first, so it does not go on using the fixture while the
    // members are destroyed. Calls still held at a gate are let go after that.
    ~RelaySessionTest() override {
        handle_.abort();
        wait_until([&] { return handle_.is_finished(); });
        dispatch_.release_all();
    }

    // Starts one task with the present settings and credentials. It can be called again in the
    // same test once the earlier task has finished.
    void start() {
        state_->set_connection_status(ConnectionStatus::disconnected());  // as a relay start leaves it
        // The callback keeps its own references, so a test can put a fresh record into backoffs_
        // without a callback from before writing into it.
        auto backoffs = backoffs_;
        auto state = state_;
        config_.on_backoff = [backoffs, state](std::uint64_t steps) {
            std::lock_guard lock(backoffs->mutex);
            // Step and status are stored in one go under the lock, so the same index in both lists
            // belongs to the same back-off.
            backoffs->steps.push_back(steps);
            backoffs->statuses.push_back(state->snapshot().connection_status);
        };
        // The first function finds no connector, so there is none whose host could be checked
        // after a call. The second one picks out blender, and the heartbeat test has to use the
        // same rule to predict the list.
        relay::RelayContext context{"0.1.2289",      "connector", dir_.path(), stop_tx_->subscribe(), state_,
                                    state_tx_,       dispatch_.callback(),
                                    [](std::string_view) { return nullptr; },
                                    [](std::string_view slug) { return slug == "blender"; },
                                    pairing_lock_,   config_};
        // Overwrites the handle of any earlier task. The destructor can end only the task whose
        // handle is stored here.
        handle_ = relay::spawn(reactor_.executor(), std::move(context));
    }

    ConnectionStatus status() const { return state_->snapshot().connection_status; }
    bool connected() const { return status() == ConnectionStatus::connected(); }
    // Returns a copy made under the lock, because the callback may add steps while a test reads.
    std::vector<std::uint64_t> backoff_steps() const {
        std::lock_guard lock(backoffs_->mutex);
        return backoffs_->steps;
    }
    // The connection status shown while the n-th back-off (from 0) was waited out.
    std::optional<ConnectionStatus> status_at_backoff(std::size_t n) const {
        std::lock_guard lock(backoffs_->mutex);
        // Empty when there have been fewer back-offs, so a comparison fails instead of reading
        // past the end.
        if (n >= backoffs_->statuses.size()) return std::nullopt;
        return backoffs_->statuses[n];
    }
    bool finished() const { return wait_until([&] { return handle_.is_finished(); }); }
    state::ConnectorInfo row(std::string_view slug) const {
        for (auto& info : state_->snapshot().connectors)
            if (info.slug == slug) return info;
        // An unknown slug gives a default row without reporting a failure.
        return {};
    }
    // Collects the answers of one connection, by default the latest; the index counts connections
    // from 0.
    std::vector<std::string> responses(std::size_t connection = FakeRelay::latest) const {
        std::vector<std::string> out;
        for (auto& text : relay_.texts(connection))
            if (is_response(text)) out.push_back(text);
        return out;
    }

    struct Backoffs {
        std::mutex mutex;
        std::vector<std::uint64_t> steps;
        std::vector<ConnectionStatus> statuses;
    };

    runtime::Reactor reactor_;
    FakeRelay relay_;
    TempDir dir_;
    log::CaptureSink logs_;
    config::Credentials credentials_;
    std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>("https://api.example");
    runtime::WatchSender<state::StateSnapshot> state_tx_{state::StateSnapshot{}};
    // Optional, so that a test can destroy the sender and thereby close the channel. The flag
    // starts as false.
    std::optional<runtime::WatchSender<bool>> stop_tx_{std::in_place, false};
    // Shared with the task, so a test can take the lock and play the part of a pairing in
    // progress.
    std::shared_ptr<runtime::AsyncMutex> pairing_lock_ = std::make_shared<runtime::AsyncMutex>();
    FakeDispatch dispatch_;
    relay::RelayConfig config_;
    std::shared_ptr<Backoffs> backoffs_ = std::make_shared<Backoffs>();
    std::atomic<bool> auto_welcome_{true};
    runtime::JoinHandle<> handle_;
};

TEST_F(RelaySessionTest, says_hello_then_is_connected_and_sends_a_heartbeat_and_a_ping) {
    start();
    // Frame count and status are awaited separately, since the frames reaching the relay say
    // nothing about when the state is updated.
    ASSERT_TRUE(wait_until([&] { return relay_.frames(0).size() >= 3; }));
    ASSERT_TRUE(wait_until([&] { return connected(); }));

    auto upgrades = relay_.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    // The relay URL ends in a slash, and the target still has just one.
    EXPECT_EQ(upgrades[0].target, "/device");
    EXPECT_EQ(upgrades[0].header("authorization"), "Bearer " + TOKEN);

    auto frames = relay_.frames(0);
    // Compared as text, so the order of the keys counts too. The version and the kind are the ones
    // start() passes in.
    EXPECT_EQ(frames[0].payload, R"({"type":"hello","appVersion":"0.1.2289","appKind":"connector","platform":"macos"})");
    EXPECT_TRUE(is_heartbeat(frames[1].payload)) << frames[1].payload;
    auto heartbeat = json::parse(frames[1].payload);
    EXPECT_EQ(heartbeat["connectors"], json(state_->connector_list([](std::string_view s) { return s == "blender"; })));
    EXPECT_EQ(frames[2].opcode, RelayFrame::ping);
    EXPECT_EQ(frames[2].payload, "");

    EXPECT_EQ(state_tx_.current().connection_status, ConnectionStatus::connected()) << "the status was published";
    EXPECT_TRUE(logs_.contains(fmt::format("[relay] connecting to 127.0.0.1")));
    EXPECT_TRUE(logs_.contains("[relay] welcomed as device dev-1"));
    for (const auto& message : logs_.messages()) EXPECT_EQ(message.find(TOKEN), std::string::npos) << message;
}

TEST_F(RelaySessionTest, serves_requests_and_answers_them_in_the_order_they_finish) {
    start();
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    // An id that is not a string makes the message unreadable as a request. It goes first, to show
    // that the session carries on after it.
    relay_.send_text(R"({"type":"mcp-request","id":7,"connector":"blender","method":"tools/list"})");
    relay_.send_text(request_text("r1", "blender", "tools/call", {{"gate", "a"}}));
    relay_.send_text(request_text("r2", "blender", "tools/call", {{"gate", "b"}}));
    ASSERT_TRUE(wait_until([&] { return dispatch_.waiting("a") == 1 && dispatch_.waiting("b") == 1; }));
    EXPECT_EQ(row("blender").state, ConnectorState::busy);

    // The later request is released first, so answers sent in order of arrival would fail the
    // comparison below.
    dispatch_.release("b", json{{"content", json::array({{{"type", "text"}, {"text", "two"}}})}});
    ASSERT_TRUE(wait_until([&] { return responses().size() == 1; }));
    EXPECT_EQ(row("blender").state, ConnectorState::busy) << "r1 still runs";

    dispatch_.release("a", std::unexpected(connectors::ConnectorError::make(-32000, "one failed")));
    ASSERT_TRUE(wait_until([&] { return responses().size() == 2; }));
    EXPECT_NE(row("blender").state, ConnectorState::busy);
    // The first answer has "text" before "type" because json objects keep their keys sorted.
    EXPECT_EQ(responses(), (std::vector<std::string>{
                               R"({"type":"mcp-response","id":"r2","result":{"content":[{"text":"two","type":"text"}]}})",
                               R"({"type":"mcp-response","id":"r1","error":{"code":-32000,"message":"one failed"}})",
                           }))
        << "the request with a numeric id is never answered";
    // Two calls are r1 and r2; the message with the numeric id was not dispatched.
    EXPECT_EQ(dispatch_.calls().size(), 2u);
}

TEST_F(RelaySessionTest, an_answer_over_the_size_limit_is_replaced_by_an_error_for_the_same_id) {
    const std::size_t limit = config_.max_message_bytes;
    // The size of an answer with an empty string as its result. Each 'x' adds one byte and needs
    // no escaping, so a result of size - overhead characters gives a message of exactly size
    // bytes. The id has to be the same "big" as in the requests, or the sum would be off.
    const std::size_t overhead = relay::write_message(relay::McpResponse{"big", json("")}).size();
    dispatch_.set_answer([&](const FakeDispatch::Call& call) -> FakeDispatch::Outcome {
        return json(std::string(call.params["size"].get<std::size_t>() - overhead, 'x'));
    });
    start();
    ASSERT_TRUE(wait_until([&] { return connected(); }));

    relay_.send_text(request_text("big", "unreal", "tools/call", {{"size", limit}}));
    ASSERT_TRUE(wait_until([&] { return responses().size() == 1; }));
    EXPECT_EQ(responses()[0].size(), limit) << "exactly at the limit passes unchanged";

    // One byte over the limit. The error carries the id, so the caller still gets an answer to its
    // request.
    relay_.send_text(request_text("big", "unreal", "tools/call", {{"size", limit + 1}}));
    ASSERT_TRUE(wait_until([&] { return responses().size() == 2; }));
    // The second raw string needs its own delimiter because the message contains a closing bracket
    // followed by a quote.
    EXPECT_EQ(responses()[1], R"({"type":"mcp-response","id":"big","error":{"code":-32003,)"
                              R"x("message":"MCP result too large to relay (over 1 MiB)"}})x");
}

TEST_F(RelaySessionTest, a_changed_connector_list_brings_the_heartbeat_forward_without_details_when_too_large) {
    auto list_size = relay::write_message(relay::Heartbeat{state_->connector_list([](auto) { return false; })}).size();
    // The 100 spare bytes leave room for a changed status, but not for the 300-character detail
    // set further down.
    config_.max_message_bytes = list_size + 100;
    start();
    ASSERT_TRUE(wait_until([&] { return count_if(relay_.texts(), is_heartbeat) == 1; }));

    // Publishing alone must not bring on a heartbeat; the list has to differ from the one sent
    // before. With an interval of an hour, a second heartbeat can only come from such a change.
    relay::publish_state(state_tx_, *state_);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_if(relay_.texts(), is_heartbeat), 1u) << "an unchanged list sends nothing";

    state_->set_connector_status("blender", ConnectorStatus::error, std::string(300, 'd'));
    relay::publish_state(state_tx_, *state_);
    ASSERT_TRUE(wait_until([&] { return count_if(relay_.texts(), is_heartbeat) == 2; }));
    auto texts = relay_.texts();
    // Searched from the end, so this is the newest heartbeat and not the one from the start.
    auto early = json::parse(*std::find_if(texts.rbegin(), texts.rend(), is_heartbeat));
    ASSERT_EQ(early["connectors"].size(), 5u);
    EXPECT_EQ(early["connectors"][0]["slug"], "blender");
    EXPECT_EQ(early["connectors"][0]["status"], "error");
    EXPECT_FALSE(early["connectors"][0].contains("detail")) << "over the limit, details are left out";
}

TEST_F(RelaySessionTest, a_rejected_token_ends_the_task_and_other_refusals_back_off) {
    for (unsigned code : {401u, 403u}) {
        SCOPED_TRACE(code);
        // A relay of its own for each code, so the connection count below starts at zero.
        FakeRelay refusing;
        refusing.refuse_upgrades(code);
        credentials_.relay_url = refusing.url();
        state_->set_credentials(credentials_);
        start();
        ASSERT_TRUE(finished());
        EXPECT_EQ(status(), ConnectionStatus::error("Device token rejected — unpair and pair again."));
        EXPECT_EQ(refusing.connection_count(), 1u);
        // The record is shared by both rounds, so neither of them may have backed off.
        EXPECT_TRUE(backoff_steps().empty());
        EXPECT_TRUE(logs_.contains("[relay] device token rejected"));
        // A rejected token ends the task by another way than a stop or an unpairing, and that
        // shows in the missing exit line.
        EXPECT_FALSE(logs_.contains("[relay] task exiting"));
    }
}

TEST_F(RelaySessionTest, failed_rounds_back_off_doubling_to_thirty_and_a_welcome_resets_it) {
    relay_.refuse_upgrades(500);
    start();
    ASSERT_TRUE(wait_until([&] { return backoff_steps().size() >= 8; }));
    auto steps = backoff_steps();
    // Doubling gives 1, 2, 4, 8, 16; the next would be 32 and is cut to 30, where it stays. The
    // fixture's unit is a millisecond, so all eight waits together take little time.
    EXPECT_EQ(std::vector<std::uint64_t>(steps.begin(), steps.begin() + 8),
              (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(status_at_backoff(0)->message, "WebSocket upgrade refused with HTTP status 500 Internal Server Error");

    relay_.accept_upgrades();
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    // Taken while connected, when no back-off is running, so this index is the first step after
    // the welcome. The value 1 there shows the reset, since without it the step would still be 30.
    auto before = backoff_steps().size();
    relay_.send_close(1000);
    ASSERT_TRUE(wait_until([&] { return backoff_steps().size() > before; }));
    EXPECT_EQ(backoff_steps()[before], 1u);
    EXPECT_EQ(status_at_backoff(before), ConnectionStatus::error("server closed connection"));
}

TEST_F(RelaySessionTest, handshake_failures_are_retried) {
    // Shortened because two of the cases end only when this limit runs out.
    config_.welcome_timeout = 300ms;
    // What the relay does in place of a welcome, and the failure text expected for it. Pings do
    // not count as a first message, so they end like silence, whereas a request, broken text or a
    // binary frame fails the handshake by itself, even a binary frame with the welcome's own
    // bytes.
    struct Case {
        std::string name;
        std::function<void(FakeRelay&, std::size_t)> answer_hello;
        std::string failure;
    } cases[] = {
        {"silence", [](FakeRelay&, std::size_t) {}, "No welcome from relay"},
        {"pings only",
         [](FakeRelay& relay, std::size_t connection) {
             for (int i = 0; i < 5; ++i) relay.send_ping("p", connection);
         },
         "No welcome from relay"},
        {"request first",
         [](FakeRelay& relay, std::size_t connection) {
             relay.send_text(request_text("1", "blender", "tools/list", nullptr), connection);
         },
         "unexpected first message from relay"},
        {"unreadable first", [](FakeRelay& relay, std::size_t connection) { relay.send_text("{", connection); },
         "unexpected first message from relay"},
        {"binary first", [](FakeRelay& relay, std::size_t connection) { relay.send_binary(WELCOME, connection); },
         "unexpected first frame from relay"},
        {"dropped", [](FakeRelay& relay, std::size_t connection) { relay.drop(connection); },
         "connection closed before welcome"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelay relay;
        // Runs for each retry too, since the task keeps connecting until it is aborted.
        relay.on_text([&](FakeRelay& relay, std::size_t connection, const std::string& text) {
            if (is_hello(text)) c.answer_hello(relay, connection);
        });
        credentials_.relay_url = relay.url();
        state_->set_credentials(credentials_);
        // A new record, so the wait below cannot be satisfied by a back-off from the case before.
        backoffs_ = std::make_shared<Backoffs>();
        start();
        ASSERT_TRUE(wait_until([&] { return !backoff_steps().empty(); }));
        // Retries would go on without end, so the task is aborted once the first back-off has been
        // seen.
        handle_.abort();
        ASSERT_TRUE(finished());
        EXPECT_EQ(status_at_backoff(0), ConnectionStatus::error(c.failure));
        EXPECT_TRUE(logs_.contains("[relay] handshake failed: " + c.failure));
        EXPECT_TRUE(dispatch_.calls().empty()) << "nothing is served before the welcome";
    }
}

TEST_F(RelaySessionTest, silence_ends_the_session_at_a_heartbeat_tick_and_any_traffic_keeps_it) {
    // Silence is looked for at these ticks, so they have to be much closer together than the
    // silence limits below.
    config_.heartbeat_interval = 40ms;
    struct Case {
        bool pongs;
        bool ends;
    } cases[] = {{true, false}, {false, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.pongs);
        // Pongs every 40 ms keep a session whose limit is far above that gap,
        // however late a busy machine delivers them; silence meets a short one.
        config_.silence_limit = c.pongs ? 1s : 300ms;
        FakeRelay relay;
        relay.answer_pings(c.pongs);
        relay.on_text([](FakeRelay& relay, std::size_t connection, const std::string& text) {
            if (is_hello(text)) relay.send_text(WELCOME, connection);
        });
        credentials_.relay_url = relay.url();
        state_->set_credentials(credentials_);
        backoffs_ = std::make_shared<Backoffs>();
        start();
        if (c.ends) {
            ASSERT_TRUE(wait_until([&] { return !backoff_steps().empty(); }));
            EXPECT_EQ(status_at_backoff(0), ConnectionStatus::error("no traffic from relay"));
            // The first heartbeat goes out right after the welcome. About seven ticks of 40 ms fit
            // into 300 ms, but asking for just two leaves room for a slow machine.
            EXPECT_GE(count_if(relay.texts(0), is_heartbeat), 2u) << "heartbeats went out until a tick found the silence";
        } else {
            // Nothing but pongs comes from the relay in this time, so they alone must keep the
            // session alive.
            std::this_thread::sleep_for(3s);  // three times the limit
            EXPECT_TRUE(connected());
            EXPECT_EQ(relay.connection_count(), 1u);
        }
        handle_.abort();
        ASSERT_TRUE(finished());
    }
}

TEST_F(RelaySessionTest, close_codes_end_retry_or_stop_for_good) {
    const auto takeover = ConnectionStatus::error("Another connector instance took over this device's connection.");
    const auto closed = ConnectionStatus::error("server closed connection");
    // Code 4001 stops the task for good and leaves its message on show. Codes 1000 and 4000, or a
    // close without a code, lead to a back-off and a new connection.
    struct Case {
        std::optional<std::uint16_t> code;
        bool right_behind_welcome;  // arrives while the first heartbeat and ping are being sent
        bool reconnects;
        ConnectionStatus shown;
    } cases[] = {
        {4001, false, false, takeover}, {4001, true, false, takeover}, {1000, false, true, closed},
        {1000, true, true, closed},     {std::nullopt, false, true, closed}, {4000, false, true, closed},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.code.value_or(0), c.right_behind_welcome));
        FakeRelay relay;
        // Limits the early close to the first connection. Were the second one closed as well, the
        // reconnect would not stay connected for the check below.
        std::atomic<bool> first{true};
        relay.on_text([&](FakeRelay& relay, std::size_t connection, const std::string& text) {
            if (!is_hello(text)) return;
            relay.send_text(WELCOME, connection);
            if (c.right_behind_welcome && first.exchange(false)) relay.send_close(c.code, {}, connection);
        });
        credentials_.relay_url = relay.url();
        state_->set_credentials(credentials_);
        backoffs_ = std::make_shared<Backoffs>();
        start();
        if (!c.right_behind_welcome) {
            // The close is sent only once the session is up, which makes this the counterpart of
            // the close right behind the welcome.
            ASSERT_TRUE(wait_until([&] { return connected(); }));
            relay.send_close(c.code);
        }
        if (c.reconnects) {
            ASSERT_TRUE(wait_until([&] { return relay.connection_count() == 2 && connected(); }));
            // By now the status is connected again, so the message has to be taken from the record
            // of the back-off.
            EXPECT_EQ(status_at_backoff(0), c.shown);
            handle_.abort();
            ASSERT_TRUE(finished());
        } else {
            ASSERT_TRUE(finished());
            EXPECT_EQ(status(), c.shown);
            EXPECT_EQ(relay.connection_count(), 1u);
            // No back-off and a single connection show that the task did not try again.
            EXPECT_TRUE(backoff_steps().empty());
        }
    }
}

TEST_F(RelaySessionTest, unpaired_at_the_service_clears_only_the_credentials_of_that_pairing) {
    auto file = dir_ / "credentials.json";
    struct Case {
        std::string name;
        bool newer_pairing;
    } cases[] = {{"same pairing", false}, {"paired again meanwhile", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // Restored for each round, because the first round ends with the credentials deleted from
        // the state and the disk.
        state_->set_credentials(credentials_);
        ASSERT_TRUE(config::save(dir_.path(), credentials_));
        state_->set_connector_status("blender", ConnectorStatus::connected, std::nullopt);
        start();
        ASSERT_TRUE(wait_until([&] { return connected(); }));

        // Differs in the token alone, which has to be enough to count as another pairing. The
        // running task was started with the old one.
        auto newer = credentials_;
        newer.device_token = "tok-newer";
        if (c.newer_pairing) {
            state_->set_credentials(newer);
            ASSERT_TRUE(config::save(dir_.path(), newer));
        }
        // Pairing holds the lock while it stores or deletes credentials; the relay waits for it.
        auto pairing = pairing_lock_->try_lock();
        // The lock has to be free here; if the task held it already, the wait below would not be
        // tested.
        ASSERT_TRUE(pairing);
        relay_.send_close(4003);
        // The close has time to arrive, yet the task may neither finish nor touch the credentials
        // while the lock is held.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(handle_.is_finished());
        EXPECT_TRUE(state_->credentials());
        // Gives the lock back, which is what lets the task go on and finish.
        pairing.reset();

        ASSERT_TRUE(finished());
        EXPECT_EQ(status(), ConnectionStatus::disconnected());
        EXPECT_TRUE(logs_.contains("[relay] task exiting"));
        if (c.newer_pairing) {
            // The newer pairing keeps its state, its file and the connector status; just the old
            // task ends.
            EXPECT_EQ(state_->credentials(), newer);
            EXPECT_TRUE(std::filesystem::exists(file));
            EXPECT_EQ(row("blender").status, ConnectorStatus::connected);
            EXPECT_TRUE(logs_.contains(
                "[relay] old pairing unpaired server-side; newer credentials already active — leaving them"));
        } else {
            EXPECT_FALSE(state_->credentials());
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_EQ(row("blender").status, ConnectorStatus::disconnected) << "statuses are reset";
            EXPECT_TRUE(logs_.contains("[relay] device unpaired server-side — clearing credentials"));
        }
    }
}

TEST_F(RelaySessionTest, stopping_ends_the_task_at_once_wherever_it_waits) {
    struct Case {
        std::string name;
        bool in_session;
        bool drop_sender;  // the flag's channel closes instead of being set
    } cases[] = {
        {"flag set during back-off", false, false},
        {"channel closed during back-off", false, true},
        {"flag set during a session", true, false},
        {"channel closed during a session", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // The round before either set the flag or destroyed the sender, so each round needs a new
        // channel for start() to subscribe to.
        stop_tx_.emplace(false);
        FakeRelay relay;
        relay.answer_close(false);  // the close frame is never answered: its own limit ends the wait
        relay.on_text([](FakeRelay& relay, std::size_t connection, const std::string& text) {
            if (is_hello(text)) relay.send_text(WELCOME, connection);
        });
        if (!c.in_session) relay.refuse_upgrades(500);
        credentials_.relay_url = relay.url();
        state_->set_credentials(credentials_);
        // With a unit of an hour a back-off cannot run out during the test, so only the stop can
        // end that wait.
        config_.backoff_unit = 1h;
        config_.close_timeout = 200ms;
        backoffs_ = std::make_shared<Backoffs>();
        start();
        if (c.in_session) {
            ASSERT_TRUE(wait_until([&] { return connected(); }));
        } else {
            // A recorded step means the task has reached its back-off, which is the place where
            // this case wants to stop it.
            ASSERT_TRUE(wait_until([&] { return !backoff_steps().empty(); }));
        }
        if (c.drop_sender) {
            // Destroying the sender closes the channel, which has to count as a stop just like the
            // flag.
            stop_tx_.reset();
        } else {
            stop_tx_->send(true);
        }
        ASSERT_TRUE(finished());
        // Stopping clears the error left by the refused upgrade as well, so the status does not go
        // on showing a failure.
        EXPECT_EQ(status(), ConnectionStatus::disconnected());
        EXPECT_TRUE(logs_.contains("[relay] task exiting"));
        EXPECT_EQ(relay.connection_count(), 1u);
        if (c.in_session) {
            auto frames = relay.frames(0);
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames.back().opcode, RelayFrame::close);
            EXPECT_EQ(frames.back().payload, "") << "a close frame without a code";
        }
    }
}

TEST_F(RelaySessionTest, an_answer_finished_after_its_session_ended_never_reaches_the_next_one) {
    start();
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    relay_.send_text(request_text("old", "blender", "tools/call", {{"gate", "g"}}));
    ASSERT_TRUE(wait_until([&] { return dispatch_.waiting("g") == 1; }));
    // The connection breaks while the call is still held, so its answer belongs to a session that
    // no longer exists.
    relay_.drop(0);
    ASSERT_TRUE(wait_until([&] { return relay_.connection_count() == 2 && connected(); }));

    dispatch_.release("g", json::object());
    // Waits until the old call has been dealt with, so that a stray answer would have its chance
    // before the new request is sent.
    ASSERT_TRUE(wait_until([&] { return row("blender").state != ConnectorState::busy; }));
    relay_.send_text(request_text("new", "blender", "tools/list", nullptr));
    // Connection 1 is the second session. Its one answer has to be for "new".
    ASSERT_TRUE(wait_until([&] { return responses(1).size() == 1; }));
    EXPECT_EQ(json::parse(responses(1)[0])["id"], "new");
    EXPECT_TRUE(responses(0).empty());
}

TEST_F(RelaySessionTest, attempts_that_cannot_be_made_safely_or_at_all) {
    // Two kinds of failure: a relay URL the task will not use leads to a back-off and another try,
    // while a missing host or a token that cannot go into a header ends the task, because trying
    // again could not help.
    struct Case {
        std::string name;
        std::string relay_url;
        std::string token;
        bool ends;  // for good, without the task's exit line
        ConnectionStatus shown;
    } cases[] = {
        {"plain ws to another host", "http://192.0.2.1:9/", TOKEN, false,
         ConnectionStatus::error("relay URL must use wss:// unless its host is a loopback address")},
        {"line break in the token", fmt::format("http://127.0.0.1:{}/", relay_.port()), "tok\nen", true,
         ConnectionStatus::error("Invalid relay credentials — unpair and pair again.")},
        {"no host", "ws:///nowhere", TOKEN, true,
         ConnectionStatus::error("Invalid relay credentials — unpair and pair again.")},
        {"unsupported scheme", fmt::format("ftp://127.0.0.1:{}/", relay_.port()), TOKEN, false,
         ConnectionStatus::error("unsupported URL scheme `ftp`")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        credentials_.relay_url = c.relay_url;
        credentials_.device_token = c.token;
        state_->set_credentials(credentials_);
        backoffs_ = std::make_shared<Backoffs>();
        start();
        if (c.ends) {
            ASSERT_TRUE(finished());
            // The task is over, so the last status stays and can be read directly; the retried
            // cases need the recorded one.
            EXPECT_EQ(status(), c.shown);
        } else {
            ASSERT_TRUE(wait_until([&] { return !backoff_steps().empty(); }));
            EXPECT_EQ(status_at_backoff(0), c.shown);
            handle_.abort();
            ASSERT_TRUE(finished());
        }
        EXPECT_EQ(relay_.connection_count(), 0u) << "the token never left";
    }

    // Loopback names are fine over plain ws.
    credentials_.relay_url = fmt::format("http://localhost:{}", relay_.port());
    // Put back because the last case may have left other credentials, and the relay has to see a
    // normal pairing here.
    credentials_.device_token = TOKEN;
    state_->set_credentials(credentials_);
    start();
    EXPECT_TRUE(wait_until([&] { return connected(); }));
}

TEST_F(RelaySessionTest, a_hello_that_cannot_be_sent_in_time_fails_the_round) {
    relay_.pause_reading(true);
    config_.hello_timeout = 300ms;
    // 16 << 20 is 16,777,216 characters. As the relay does not read, the write stalls and the
    // hello runs into its limit of 300 ms.
    auto version = std::string(16 << 20, 'v');  // far more than the socket buffers hold
    // Built by hand because start() passes a fixed version. The two connector functions stay
    // empty, as the round fails before there is a request to serve or a heartbeat to write.
    relay::RelayContext context{version, "connector", dir_.path(), stop_tx_->subscribe(), state_, state_tx_,
                                dispatch_.callback(), nullptr, nullptr, pairing_lock_, config_};
    // Captures the fixture itself, which works because the destructor waits for the task to end
    // before the members go.
    context.config.on_backoff = [this](std::uint64_t steps) {
        std::lock_guard lock(backoffs_->mutex);
        backoffs_->steps.push_back(steps);
        backoffs_->statuses.push_back(state_->snapshot().connection_status);
    };
    handle_ = relay::spawn(reactor_.executor(), std::move(context));
    ASSERT_TRUE(wait_until([&] { return !backoff_steps().empty(); }));
    EXPECT_EQ(status_at_backoff(0), ConnectionStatus::error("send hello timed out"));
    EXPECT_TRUE(logs_.contains("[relay] failed to send hello: send hello timed out"));
}

TEST(RelayAddress, session_url_from_the_relay_url) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"https://relay.example.com/", "wss://relay.example.com/device"},
        {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/device"},
        {"https://relay.example.com/base///", "wss://relay.example.com/base/device"},
        {"wss://relay.example.com", "wss://relay.example.com/device"},
        {"ws://localhost:1/", "ws://localhost:1/device"},
        {"https://relay.example.com/x/http://y", "wss://relay.example.com/x/ws://y/device"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay::session_url(c.in), c.out) << c.in;
}

TEST(RelayAddress, loopback_hosts) {
    // Accepted are localhost in any case, addresses throughout the 127 range, the IPv6 loopback,
    // and a 127 address written in IPv6-mapped form.
    for (std::string host : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(relay::is_loopback_host(host)) << host;
    // Refused are near misses: a trailing dot, a subdomain of localhost, the neighbouring range, a
    // mapped address that is not loopback, and an empty host.
    for (std::string host : {"localhost.", "sub.localhost", "128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1",
                             "relay.example.com", ""})
        EXPECT_FALSE(relay::is_loopback_host(host)) << host;
}

// Each step is fed back in as the next input, as repeated failures would do: 16 doubles to 32,
// which the cap of 30 cuts.
TEST(RelayBackoff, doubles_up_to_the_cap) {
    std::vector<std::uint64_t> steps{1};
    while (steps.size() < 8) steps.push_back(relay::next_backoff(steps.back(), 30));
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
    // Doubling the largest 64-bit value would wrap around to a smaller number, so the result has
    // to stay at the cap.
    EXPECT_EQ(relay::next_backoff(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

}  // namespace
