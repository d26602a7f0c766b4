/*
 * Runs the relay connection as a loop of rounds until one of them says not to retry. relay_task
 * owns the loop and its waits, while run_round makes one attempt: it reads the stop flag and the
 * credentials, opens the WebSocket, sends the hello, waits for the welcome and then stays in
 * run_session until the session ends. The Next value it returns decides whether the loop sleeps
 * and tries again, ends as disconnected, or ends with the last status left standing. Both share
 * the back-off by reference, so a welcome can reset it.
 */
#include "relay/session.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "api.hpp"
#include "config.hpp"
#include "net/ws_client.hpp"
#include "relay/log_text.hpp"
#include "relay/requests.hpp"
#include "relay/wire.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"
#include "util/log.hpp"

namespace drevon_connector_core::relay {

using runtime::Clock;
using runtime::Duration;
using runtime::Task;
using state::ConnectionStatus;

// Maps an http or https base to ws or wss and appends the device path. Trailing slashes go first,
// so a base ending in "//" still gets a single slash before "device".
std::string session_url(std::string_view relay_url) {
    std::string url(relay_url);
    if (auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
    // This cannot hit an https scheme, where an "s" stands between "http" and the colon.
    if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/device";
    return url;
}

// Doubles the wait up to the cap. Comparing with half the cap before multiplying keeps the
// doubling from overflowing: with a cap of 30, 8 gives 16, and 16 is above 15, so it gives 30.
std::uint64_t next_backoff(std::uint64_t current, std::uint64_t cap) {
    return std::min(current > cap / 2 ? cap : current * 2, cap);
}

// Returns when the time is up or the flag changes, whichever comes first, and does not say which.
// The caller finds out because the next round reads the flag before anything else.
Task<void> sleep_with_shutdown(runtime::WatchReceiver<bool>& relay_stop, Duration duration) {
    auto changed = relay_stop.changed();
    auto limited = runtime::timeout(duration, std::move(changed));
    co_await std::move(limited);
}

namespace {

// What follows a round.
enum class Next {
    back_off,  // wait out the back-off, then the next round
    finish,    // Disconnected, "[relay] task exiting"
    abandon,   // end without a further status change
};

// The state is changed before publishing, because publish_state sends a snapshot of what the state
// holds at that moment.
void set_status(RelayServices& services, ConnectionStatus status) {
    services.state->set_connection_status(std::move(status));
    publish_state(services.state_tx, *services.state);
}

// The welcome's device id, or why the handshake failed. The deadline is fixed
// once; pings and pongs do not extend it.
Task<std::expected<std::string, std::string>> wait_for_welcome(net::WsConnection& connection, Duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) co_return std::unexpected(std::string("No welcome from relay"));
        auto next = connection.next();
        // Each pass gets only the time left: with a limit of 10 s, a ping arriving after 4 s
        // leaves 6 s for the welcome.
        auto limited = runtime::timeout(deadline - now, std::move(next));
        auto event = co_await std::move(limited);
        if (!event) co_return std::unexpected(std::string("No welcome from relay"));
        if (std::holds_alternative<net::WsPing>(*event) || std::holds_alternative<net::WsPong>(*event)) continue;
        if (auto* text = std::get_if<net::WsText>(&*event)) {
            auto reading = read_frame(std::move(text->text));
            auto message = co_await std::move(reading);
            if (message) {
                if (auto* welcome = std::get_if<Welcome>(&*message)) co_return welcome->device_id;
            }
            // Reached for text that cannot be read as well as for a readable message of another
            // kind; the first text frame decides the handshake.
            co_return std::unexpected(std::string("unexpected first message from relay"));
        }
        if (auto* error = std::get_if<net::WsError>(&*event)) co_return std::unexpected(error->message);
        if (std::holds_alternative<net::WsEnd>(*event))
            co_return std::unexpected(std::string("connection closed before welcome"));
        co_return std::unexpected(std::string("unexpected first frame from relay"));
    }
}

// Close code 4003: the pairing this session ran on is gone at the service.
// Cleared only when the stored credentials are still that pairing's; a pairing
// made meanwhile is left alone.
Task<void> forget_pairing(const RelayContext& context, RelayServices& services, const config::Credentials& round) {
    // Lives until the coroutine ends, so the comparison and the clearing below happen under one
    // hold of the pairing lock. It stays empty when the context has no lock.
    std::optional<runtime::AsyncLockGuard> held;
    if (context.pairing_lock) {
        auto locking = context.pairing_lock->lock();
        held.emplace(co_await std::move(locking));
    }
    auto stored = services.state->credentials();
    // A difference in either the id or the token counts as a newer pairing.
    if (!stored || stored->device_id != round.device_id || stored->device_token != round.device_token) {
        log::info(LOG_TARGET,
                  "[relay] old pairing unpaired server-side; newer credentials already active — leaving them");
        co_return;
    }
    log::info(LOG_TARGET, "[relay] device unpaired server-side — clearing credentials");
    auto clear_work = [dir = context.config_dir] { return config::clear(dir); };
    auto clearing = runtime::spawn_blocking(std::move(clear_work));
    auto cleared = co_await std::move(clearing);
    // A failed clear is only logged; the credentials in memory and the connector statuses are
    // still reset below.
    if (!cleared) log::warn(LOG_TARGET, "[relay] failed to clear credentials: {}", cleared.error().alternate());
    services.state->set_credentials(std::nullopt);
    services.state->reset_connector_statuses();
}

// Makes one attempt from the stop check to the end of the session. It sets the error status itself
// before returning back_off or abandon, while finish leaves the final disconnected status to
// relay_task.
Task<Next> run_round(const RelayContext& context, std::shared_ptr<RelayServices> services,
                     std::shared_ptr<runtime::WatchReceiver<bool>> relay_stop, std::uint64_t& backoff) {
    const RelayConfig& config = services->config;
    // A flag whose sender is gone can never be cleared again: that is a shutdown too.
    if (relay_stop->borrow() || relay_stop->is_closed()) {
        log::info(LOG_TARGET, "[relay] exiting: shutdown flag set at loop head");
        co_return Next::finish;
    }
    // Read anew in each round, then kept for all of it: the URL, the token and the later
    // comparison in forget_pairing come from the same pairing.
    auto credentials = services->state->credentials();
    if (!credentials) {
        log::info(LOG_TARGET, "[relay] exiting: no credentials at loop head");
        co_return Next::finish;
    }
    const std::string url = session_url(credentials->relay_url);
    set_status(*services, ConnectionStatus::connecting());

    // The level check spares parsing the URL for a line that would not be written. Only the host
    // is logged.
    if (log::logger(LOG_TARGET)->should_log(spdlog::level::info)) {
        auto address = net::make_ws_request(url);
        log::info(LOG_TARGET, "[relay] connecting to {}", address ? log_text(address->host) : "<invalid relay url>");
    }

    auto request = net::make_ws_request(url, {{"authorization", "Bearer " + credentials->device_token}});
    if (!request) {
        log::error(LOG_TARGET, "[relay] could not build upgrade request: {}", log_text(request.error()));
        set_status(*services, ConnectionStatus::error(std::string(INVALID_CREDENTIALS_MESSAGE)));
        // Returning abandon keeps the error just set visible; finish would replace it with
        // disconnected.
        co_return Next::abandon;
    }
    // The upgrade carries the device token: in clear text only to this machine.
    if (request->scheme == "ws" && !is_loopback_host(request->host)) {
        std::string message = "relay URL must use wss:// unless its host is a loopback address";
        log::warn(LOG_TARGET, "[relay] connection error: {}", message);
        set_status(*services, ConnectionStatus::error(std::move(message)));
        co_return Next::back_off;
    }

    net::WsConfig ws_config;
    ws_config.connect_timeout = config.connect_timeout;
    ws_config.tls = config.tls;
    auto connecting = net::ws_connect(std::move(*request), std::move(ws_config));
    auto connected = co_await std::move(connecting);
    if (!connected) {
        const auto& failure = connected.error();
        if (failure.kind == net::WsConnectError::Kind::timed_out) {
            log::warn(LOG_TARGET, "[relay] connection timed out");
            set_status(*services, ConnectionStatus::error("Connection timed out"));
            co_return Next::back_off;
        }
        // Only these two refusals end the task. Another status, such as 503, falls through to the
        // general error below and is tried again.
        if (failure.kind == net::WsConnectError::Kind::upgrade_refused &&
            (failure.http_status == 401 || failure.http_status == 403)) {
            log::error(LOG_TARGET, "[relay] device token rejected");
            set_status(*services, ConnectionStatus::error(std::string(TOKEN_REJECTED_MESSAGE)));
            co_return Next::abandon;
        }
        log::warn(LOG_TARGET, "[relay] connection error: {}", log_text(failure.message));
        set_status(*services, ConnectionStatus::error(failure.message));
        co_return Next::back_off;
    }
    auto connection = std::make_shared<net::WsConnection>(std::move(*connected));

    auto hello_text = write_message(Hello{context.app_version, context.app_kind, api::PLATFORM});
    auto hello = connection->send_text(std::move(hello_text));
    auto hello_limited = runtime::timeout(config.hello_timeout, std::move(hello));
    auto hello_sent = co_await std::move(hello_limited);
    // Two layers can fail: an empty outer result is the time limit, an inner error is the send
    // itself.
    if (!hello_sent || !*hello_sent) {
        std::string failure = hello_sent ? hello_sent->error() : std::string("send hello timed out");
        log::warn(LOG_TARGET, "[relay] failed to send hello: {}", log_text(failure));
        set_status(*services, ConnectionStatus::error(std::move(failure)));
        co_return Next::back_off;
    }

    auto waiting = wait_for_welcome(*connection, config.welcome_timeout);
    auto welcomed = co_await std::move(waiting);
    if (!welcomed) {
        log::warn(LOG_TARGET, "[relay] handshake failed: {}", log_text(welcomed.error()));
        set_status(*services, ConnectionStatus::error(std::move(welcomed.error())));
        co_return Next::back_off;
    }
    log::info(LOG_TARGET, "[relay] welcomed as device {}", log_text(*welcomed));
    // Reset before the session starts, so a session that later ends with Retry is followed by a
    // wait of one step, however long the waits had grown.
    backoff = 1;
    set_status(*services, ConnectionStatus::connected());

    // The session watches a receiver of its own: a change it took off the
    // channel as it ended is then still unseen for the back-off sleep.
    auto session_stop = std::make_shared<runtime::WatchReceiver<bool>>(*relay_stop);
    auto session = run_session(connection, std::move(session_stop), services);
    SessionEnd end = co_await std::move(session);
    switch (end.kind) {
    case SessionEnd::Kind::Retry:
        log::warn(LOG_TARGET, "[relay] session ended: {}", log_text(end.message));
        set_status(*services, ConnectionStatus::error(std::move(end.message)));
        co_return Next::back_off;
    case SessionEnd::Kind::Permanent:
        log::warn(LOG_TARGET, "[relay] session ended permanently: {}", log_text(end.message));
        set_status(*services, ConnectionStatus::error(std::move(end.message)));
        co_return Next::abandon;
    case SessionEnd::Kind::Unpaired: {
        // Passes the credentials this round connected with, not the current ones, so that a
        // pairing made during the session can be told apart.
        auto forgetting = forget_pairing(context, *services, *credentials);
        co_await std::move(forgetting);
        co_return Next::finish;
    }
    case SessionEnd::Kind::Shutdown:
        break;
    }
    co_return Next::finish;
}

Task<void> relay_task(RelayContext context, runtime::Executor executor) {
    // The dispatch and the two look-ups are moved out of the context here, so from now on they
    // must be reached through services. The context still supplies the pairing lock, the config
    // folder and the hello's fields.
    auto services = std::make_shared<RelayServices>(RelayServices{
        executor, context.state, context.state_tx, std::move(context.dispatch), std::move(context.find_connector),
        std::move(context.can_launch), context.config});
    auto relay_stop = std::make_shared<runtime::WatchReceiver<bool>>(context.relay_stop);
    const RelayConfig& config = services->config;
    std::uint64_t backoff = 1;
    for (;;) {
        auto round = run_round(context, services, relay_stop, backoff);
        const Next next = co_await std::move(round);
        // Leaves without touching the status, so the error set by the round remains.
        if (next == Next::abandon) co_return;
        if (next == Next::finish) {
            set_status(*services, ConnectionStatus::disconnected());
            log::info(LOG_TARGET, "[relay] task exiting");
            co_return;
        }
        if (config.on_backoff) config.on_backoff(backoff);
        auto sleeping = sleep_with_shutdown(*relay_stop, config.backoff_unit * backoff);
        co_await std::move(sleeping);
        // Raised only after the sleep, so the first failed round waits one step and the second
        // waits two.
        backoff = next_backoff(backoff, config.max_backoff);
    }
}

}  // namespace

runtime::JoinHandle<> spawn(runtime::Executor executor, RelayContext context) {
    // Built in a statement of its own because it copies the executor that the next line moves
    // away; within a single call the move could come first.
    auto task = relay_task(std::move(context), executor);
    return runtime::spawn(std::move(executor), std::move(task));
}

}  // namespace drevon_connector_core::relay
