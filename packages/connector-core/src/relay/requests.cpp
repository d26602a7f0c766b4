#include "relay/requests.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "relay/log_text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "util/log.hpp"

namespace drevon_connector_core::relay {

namespace codes = connectors::codes;
using connectors::ConnectorError;
using state::ConnectorStatus;

void publish_state(runtime::WatchSender<state::StateSnapshot>& state_tx, const state::AppState& state) {
    state_tx.send(state.snapshot());
}

namespace {

constexpr std::string_view TOOLS_CALL = "tools/call";

// Holds a connector's busy count raised until `release` (which publishes). A
// task that unwinds without getting there (its runtime is torn down) still
// lowers the count, so it cannot stay raised.
class BusyMark {
public:
    BusyMark(std::shared_ptr<RelayServices> services, std::string slug)
        : services_(std::move(services)), slug_(std::move(slug)) {
        services_->state->mark_busy(slug_, true);
        publish_state(services_->state_tx, *services_->state);
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    ~BusyMark() {
        if (!released_) services_->state->mark_busy(slug_, false);
    }
    void release() {
        if (released_) return;
        released_ = true;
        services_->state->mark_busy(slug_, false);
        publish_state(services_->state_tx, *services_->state);
    }

private:
    std::shared_ptr<RelayServices> services_;
    std::string slug_;
    bool released_ = false;
};

// The status (and detail) the outcome of a request gives its connector; none
// when it leaves the status alone.
runtime::Task<std::optional<std::pair<ConnectorStatus, std::optional<std::string>>>> refreshed_status(
    const connectors::ConnectorPtr& connector, const connectors::Result<nlohmann::json>& outcome) {
    using Refresh = std::pair<ConnectorStatus, std::optional<std::string>>;
    if (outcome) {
        auto check = connector->check_host();
        auto reachable = co_await std::move(check);
        if (reachable) co_return Refresh{ConnectorStatus::connected, std::nullopt};
        if (reachable.error().code == codes::OUTCOME_UNKNOWN) co_return std::nullopt;
        co_return Refresh{ConnectorStatus::disconnected, std::move(reachable.error().message)};
    }
    if (outcome.error().code == codes::NOT_RUNNING) co_return Refresh{ConnectorStatus::disconnected, std::nullopt};
    co_return Refresh{ConnectorStatus::error, outcome.error().message};
}

}  // namespace

runtime::Task<void> serve_request(McpRequest request, OutgoingSender outgoing,
                                  std::shared_ptr<RelayServices> services) {
    const std::string& slug = request.connector;
    std::optional<BusyMark> busy;
    if (request.method == TOOLS_CALL) busy.emplace(services, slug);

    auto work = services->dispatch(slug, request.method, std::move(request.params));
    connectors::Result<nlohmann::json> outcome = co_await std::move(work);
    if (busy) busy->release();

    // A connector that cannot run because its plug-in is missing tells the
    // service what the user has to do instead of a bare "not running".
    if (!outcome && outcome.error().code == codes::NOT_RUNNING) {
        auto snapshot = services->state->snapshot();
        for (const auto& row : snapshot.connectors) {
            if (row.slug != slug) continue;
            if (row.state == state::ConnectorState::needs_install && row.detail) outcome.error().message = *row.detail;
            break;
        }
    }

    const bool skip_refresh =
        slug == "files" ||
        (!outcome && (outcome.error().code == codes::METHOD_NOT_FOUND ||
                      outcome.error().code == codes::INVALID_PARAMS ||
                      outcome.error().code == codes::OUTCOME_UNKNOWN));
    if (!skip_refresh) {
        if (auto connector = services->find_connector(slug)) {
            auto refresh = refreshed_status(connector, outcome);
            auto status = co_await std::move(refresh);
            if (status && services->state->set_connector_status(slug, status->first, std::move(status->second)))
                publish_state(services->state_tx, *services->state);
        }
    }

    // Fails only when the session that delivered the request has ended.
    outgoing.send(McpResponse{std::move(request.id), std::move(outcome)});
}

namespace {

// Frames up to this size are read on the reactor thread. Reading a larger one
// there could hold it for seconds and stall every session's heartbeats.
constexpr std::size_t INLINE_FRAME_BYTES = 64 * 1024;

void on_message(std::expected<ServerMessage, std::string> message, const OutgoingSender& outgoing,
                const std::shared_ptr<RelayServices>& services) {
    if (!message) {
        log::warn(LOG_TARGET, "[relay] dropping unparseable message: {}", log_text(message.error()));
        return;
    }
    auto* request = std::get_if<McpRequest>(&*message);
    if (!request) return;  // a late welcome
    if (log::logger(LOG_TARGET)->should_log(spdlog::level::info))
        log::info(LOG_TARGET, "[relay] mcp-request {}: {} {}", log_text(request->id), log_text(request->connector),
                  log_text(request->method));
    runtime::spawn_detached(services->executor, serve_request(std::move(*request), outgoing, services));
}

runtime::Task<void> read_then_serve(std::string text, OutgoingSender outgoing, std::shared_ptr<RelayServices> services) {
    auto reading = read_frame(std::move(text));
    auto message = co_await std::move(reading);
    on_message(std::move(message), outgoing, services);
}

}  // namespace

runtime::Task<std::expected<ServerMessage, std::string>> read_frame(std::string text) {
    if (text.size() <= INLINE_FRAME_BYTES) co_return read_server_message(text);
    auto work = [text = std::move(text)] { return read_server_message(text); };
    auto reading = runtime::spawn_blocking(std::move(work));
    auto message = co_await std::move(reading);
    co_return message;
}

void handle_server_message(std::string text, const OutgoingSender& outgoing,
                           const std::shared_ptr<RelayServices>& services) {
    if (text.size() <= INLINE_FRAME_BYTES) {
        on_message(read_server_message(text), outgoing, services);
        return;
    }
    runtime::spawn_detached(services->executor, read_then_serve(std::move(text), outgoing, services));
}

}  // namespace drevon_connector_core::relay
