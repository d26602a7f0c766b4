#include "relay/session_loop.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "relay/requests.hpp"
#include "relay/wire.hpp"
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace drevon_connector_core::relay {

namespace asio = boost::asio;
using runtime::Clock;
using runtime::Duration;
using runtime::Task;

namespace {

constexpr std::uint16_t CLOSE_TAKEOVER = 4001;
constexpr std::uint16_t CLOSE_UNPAIRED = 4003;

// What the loop serves. Small tasks feed the five sources into one queue, so
// the loop waits on one thing and serves events in the order they came.
struct Tick {};
struct SnapshotPublished {};
struct StopChanged {
    bool closed = false;  // the flag's sender is gone
};
struct Inbound {
    net::WsEvent event;
};
struct Answer {
    ClientMessage message;
};
using LoopEvent = std::variant<Tick, SnapshotPublished, StopChanged, Inbound, Answer>;

// The state of one session, shared with its feeding tasks. All of them run on
// the session's own strand.
struct Session {
    Session(runtime::Executor executor, Duration period)
        : ticker(std::move(executor)), next_tick(Clock::now()), period(period) {
        auto [events_sender, events_receiver] = runtime::unbounded_queue<LoopEvent>();
        events_tx.emplace(std::move(events_sender));
        events_rx.emplace(std::move(events_receiver));
        auto [outgoing_sender, outgoing_receiver] = runtime::unbounded_queue<ClientMessage>();
        outgoing_tx.emplace(std::move(outgoing_sender));
        outgoing_rx.emplace(std::move(outgoing_receiver));
    }

    void push(LoopEvent event) { events_tx->send(std::move(event)); }
    // The next heartbeat tick is due now; the one after follows a period later.
    void tick_now() {
        next_tick = Clock::now();
        ticker.cancel();
    }

    std::optional<runtime::QueueSender<LoopEvent>> events_tx;
    std::optional<runtime::QueueReceiver<LoopEvent>> events_rx;
    std::optional<OutgoingSender> outgoing_tx;
    std::optional<runtime::QueueReceiver<ClientMessage>> outgoing_rx;
    asio::steady_timer ticker;
    Clock::time_point next_tick;
    Duration period;
    bool snapshot_pending = false;  // a SnapshotPublished is queued and not yet served
};

Task<void> feed_inbound(std::shared_ptr<Session> session, std::shared_ptr<net::WsConnection> connection) {
    for (;;) {
        auto next = connection->next();
        net::WsEvent event = co_await std::move(next);
        const bool last = std::holds_alternative<net::WsEnd>(event) || std::holds_alternative<net::WsError>(event) ||
                          std::holds_alternative<net::WsClose>(event);
        session->push(Inbound{std::move(event)});
        if (last) co_return;
    }
}

Task<void> feed_answers(std::shared_ptr<Session> session) {
    for (;;) {
        auto recv = session->outgoing_rx->recv();
        auto message = co_await std::move(recv);
        if (!message) co_return;
        session->push(Answer{std::move(*message)});
    }
}

Task<void> feed_stop(std::shared_ptr<Session> session, std::shared_ptr<runtime::WatchReceiver<bool>> relay_stop) {
    for (;;) {
        auto changed = relay_stop->changed();
        const bool open = co_await std::move(changed);
        session->push(StopChanged{!open});
        if (!open) co_return;
    }
}

// Several snapshots published while the loop is busy cost one comparison.
Task<void> feed_snapshots(std::shared_ptr<Session> session, runtime::WatchReceiver<state::StateSnapshot> snapshots) {
    for (;;) {
        auto changed = snapshots.changed();
        if (!co_await std::move(changed)) co_return;
        if (session->snapshot_pending) continue;
        session->snapshot_pending = true;
        session->push(SnapshotPublished{});
    }
}

Task<void> feed_ticks(std::shared_ptr<Session> session) {
    for (;;) {
        session->ticker.expires_at(session->next_tick);
        auto [error] = co_await session->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
        // Cancelled by `tick_now`: wait again for the new time. (An abort of
        // this task ends it at that next wait.)
        if (error) continue;
        session->next_tick += session->period;
        session->push(Tick{});
    }
}

// Ends the feeding tasks and closes the answer queue however the loop ends.
struct SessionGuard {
    std::shared_ptr<Session> session;
    std::vector<runtime::JoinHandle<>> feeders;
    ~SessionGuard() {
        session->outgoing_rx->close();
        for (auto& feeder : feeders) feeder.abort();
    }
};

// One send within the limit; the ending it causes when it fails.
Task<std::optional<SessionEnd>> send_within(Task<std::expected<void, std::string>> send, Duration limit,
                                            std::string_view what) {
    auto limited = runtime::timeout(limit, std::move(send));
    auto sent = co_await std::move(limited);
    if (!sent) co_return SessionEnd::retry(fmt::format("send {} timed out", what));
    if (!*sent) co_return SessionEnd::retry(fmt::format("send {}: {}", what, sent->error()));
    co_return std::nullopt;
}

// What the loop keeps between events.
struct Loop {
    std::shared_ptr<net::WsConnection> connection;
    std::shared_ptr<runtime::WatchReceiver<bool>> relay_stop;
    std::shared_ptr<RelayServices> services;
    std::shared_ptr<Session> session;
    CanLaunch can_launch;
    std::vector<nlohmann::json> last_list;  // as sent in the last heartbeat
    Clock::time_point last_inbound = Clock::now();
};

Task<std::optional<SessionEnd>> on_stop(Loop& loop, StopChanged stop) {
    // A flag whose sender is gone can never be cleared again: that is a shutdown too.
    if (!stop.closed && !loop.relay_stop->borrow()) co_return std::nullopt;
    auto close = loop.connection->close();
    auto limited = runtime::timeout(loop.services->config.close_timeout, std::move(close));
    co_await std::move(limited);
    co_return SessionEnd::shutdown();
}

Task<std::optional<SessionEnd>> on_tick(Loop& loop) {
    const RelayConfig& config = loop.services->config;
    loop.last_list = loop.services->state->connector_list(loop.can_launch);
    Heartbeat heartbeat{loop.last_list};
    std::string text = write_message(heartbeat);
    if (text.size() > config.max_message_bytes) {
        for (auto& entry : heartbeat.connectors)
            if (entry.is_object()) entry.erase("detail");
        text = write_message(heartbeat);
    }
    auto heartbeat_send = send_within(loop.connection->send_text(std::move(text)), config.send_timeout, "heartbeat");
    auto heartbeat_failed = co_await std::move(heartbeat_send);
    if (heartbeat_failed) co_return heartbeat_failed;
    auto ping_send = send_within(loop.connection->send_ping(), config.send_timeout, "ping");
    auto ping_failed = co_await std::move(ping_send);
    co_return ping_failed;
}

Task<std::optional<SessionEnd>> on_answer(Loop& loop, ClientMessage message) {
    const RelayConfig& config = loop.services->config;
    std::string text = write_message(message);
    if (text.size() > config.max_message_bytes) {
        if (auto* response = std::get_if<McpResponse>(&message)) {
            McpResponse replacement{response->id,
                                    std::unexpected(connectors::ConnectorError::make(
                                        connectors::codes::RESULT_TOO_LARGE, std::string(TOO_LARGE_MESSAGE)))};
            text = write_message(replacement);
        }
    }
    auto answer_send = send_within(loop.connection->send_text(std::move(text)), config.send_timeout, "mcp-response");
    auto answer_failed = co_await std::move(answer_send);
    co_return answer_failed;
}

// Whatever came from the service counts as traffic.
std::optional<SessionEnd> on_inbound(Loop& loop, net::WsEvent& inbound) {
    loop.last_inbound = Clock::now();
    if (auto* text = std::get_if<net::WsText>(&inbound)) {
        handle_server_message(std::move(text->text), *loop.session->outgoing_tx, loop.services);
    } else if (auto* close = std::get_if<net::WsClose>(&inbound)) {
        if (close->code == CLOSE_UNPAIRED) return SessionEnd::unpaired();
        if (close->code == CLOSE_TAKEOVER) return SessionEnd::permanent(std::string(TAKEOVER_MESSAGE));
        return SessionEnd::retry("server closed connection");
    } else if (auto* error = std::get_if<net::WsError>(&inbound)) {
        return SessionEnd::retry(error->message);
    } else if (std::holds_alternative<net::WsEnd>(inbound)) {
        return SessionEnd::retry("connection closed");
    }
    // Pings were answered by the connection's reader as they arrived; pongs
    // and binary frames only count as traffic.
    return std::nullopt;
}

void on_snapshot(Loop& loop) {
    loop.session->snapshot_pending = false;
    if (loop.services->state->connector_list(loop.can_launch) != loop.last_list) loop.session->tick_now();
}

// A send fails when the service has just closed the connection (the close
// frame stops further writes), and a failed send drops the connection. What
// the service said last decides the ending then: its close code must not be
// hidden behind the send failure.
Task<SessionEnd> after_failed_send(Loop& loop, SessionEnd failure) {
    const auto deadline = Clock::now() + loop.services->config.send_timeout;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) co_return failure;
        auto recv = loop.session->events_rx->recv();
        auto limited = runtime::timeout(deadline - now, std::move(recv));
        auto event = co_await std::move(limited);
        if (!event || !*event) co_return failure;
        auto* inbound = std::get_if<Inbound>(&**event);
        if (!inbound) continue;
        if (std::holds_alternative<net::WsClose>(inbound->event)) co_return *on_inbound(loop, inbound->event);
        if (std::holds_alternative<net::WsError>(inbound->event) || std::holds_alternative<net::WsEnd>(inbound->event))
            co_return failure;
    }
}

Task<std::optional<SessionEnd>> serve_event(Loop& loop, LoopEvent event) {
    if (auto* stop = std::get_if<StopChanged>(&event)) {
        auto serving = on_stop(loop, *stop);
        auto end = co_await std::move(serving);
        co_return end;
    }
    std::optional<SessionEnd> failed;
    if (std::holds_alternative<Tick>(event)) {
        // Exactly the limit is not yet silence.
        if (Clock::now() - loop.last_inbound > loop.services->config.silence_limit)
            co_return SessionEnd::retry("no traffic from relay");
        auto serving = on_tick(loop);
        failed = co_await std::move(serving);
    } else if (auto* answer = std::get_if<Answer>(&event)) {
        auto serving = on_answer(loop, std::move(answer->message));
        failed = co_await std::move(serving);
    } else if (std::holds_alternative<SnapshotPublished>(event)) {
        on_snapshot(loop);
        co_return std::nullopt;
    } else {
        co_return on_inbound(loop, std::get<Inbound>(event).event);
    }
    if (!failed) co_return std::nullopt;
    auto settling = after_failed_send(loop, std::move(*failed));
    auto end = co_await std::move(settling);
    co_return end;
}

}  // namespace

Task<SessionEnd> run_session(std::shared_ptr<net::WsConnection> connection,
                             std::shared_ptr<runtime::WatchReceiver<bool>> relay_stop,
                             std::shared_ptr<RelayServices> services) {
    auto executor = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>(executor, services->config.heartbeat_interval);
    auto snapshots = services->state_tx.subscribe();

    SessionGuard guard{session, {}};
    guard.feeders.push_back(runtime::spawn(executor, feed_inbound(session, connection)));
    guard.feeders.push_back(runtime::spawn(executor, feed_answers(session)));
    guard.feeders.push_back(runtime::spawn(executor, feed_stop(session, relay_stop)));
    guard.feeders.push_back(runtime::spawn(executor, feed_snapshots(session, std::move(snapshots))));
    guard.feeders.push_back(runtime::spawn(executor, feed_ticks(session)));

    Loop loop{connection, relay_stop, services, session, services->can_launch, {}, Clock::now()};
    if (!loop.can_launch) loop.can_launch = [](std::string_view) { return false; };
    for (;;) {
        auto recv = session->events_rx->recv();
        auto event = co_await std::move(recv);
        // Not reached: the session itself holds a sender of its event queue.
        if (!event) co_return SessionEnd::retry("connection closed");
        auto serving = serve_event(loop, std::move(*event));
        auto end = co_await std::move(serving);
        if (end) co_return std::move(*end);
    }
}

}  // namespace drevon_connector_core::relay
