// The user's own MCP servers: adding, editing and removing them from the window.
// Each edit reads the stored list, checks the request against it, writes
// connectors.json and only then puts the new list into effect (state first,
// then the registry). Edits are serialised by the host's custom-connector lock,
// so two edits issued together never build on the same old list.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "host.hpp"
#include "identity.hpp"
#include "runtime/blocking.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core {

using config::CustomConnectorConfig;

namespace {

constexpr std::size_t MAX_NAME_CHARS = 64;

using Edit = std::expected<StateSnapshot, CommandError>;

CommandError plain(std::string text) { return CommandError::message(std::move(text)); }

// The trimmed name, or why it cannot be used.
std::expected<std::string, CommandError> checked_name(std::string_view name) {
    const std::string_view trimmed = util::trim_unicode(name);
    if (trimmed.empty()) return std::unexpected(plain("Enter a name for the connector."));
    if (util::char_count(trimmed) > MAX_NAME_CHARS)
        return std::unexpected(plain("Name must be 64 characters or fewer."));
    return std::string(trimmed);
}

std::expected<std::string, CommandError> checked_url(std::string_view url) {
    auto validated = config::validate_local_mcp_url(url);
    if (!validated) return std::unexpected(plain(std::move(validated.error())));
    return std::move(*validated);
}

std::expected<std::string, CommandError> slug_for(std::string_view name) {
    auto slug = derive_slug(name);
    if (!slug) return std::unexpected(plain(std::move(slug.error())));
    return std::move(*slug);
}

// A slug is taken when it is reserved or any stored entry has it, also one
// that cleaning hides from the window.
bool slug_taken(std::string_view slug, const std::vector<CustomConnectorConfig>& stored) {
    if (state::is_builtin_connector_slug(slug)) return true;
    for (const auto& entry : stored) {
        if (entry.slug == slug) return true;
    }
    return false;
}

CommandError already_exists(std::string_view name) {
    return plain(fmt::format("A connector named \u201c{}\u201d already exists.", name));
}

// Puts the list into effect on the blocking pool (it writes a file). The edit
// lock travels with the work: should the command's task be cancelled
// meanwhile, the next edit still waits until this one is in effect.
runtime::Task<std::expected<void, util::ErrorChain>> apply_off_thread(std::shared_ptr<ConnectorHost> host,
                                                                      std::vector<CustomConnectorConfig> list,
                                                                      runtime::AsyncLockGuard edit) {
    auto work = [host = std::move(host), list = std::move(list), edit = std::move(edit)]() mutable {
        auto applied = host->apply_custom_connectors(std::move(list));
        edit.unlock();
        return applied;
    };
    auto running = runtime::spawn_blocking(std::move(work));
    auto applied = co_await std::move(running);
    co_return applied;
}

}  // namespace

std::expected<void, util::ErrorChain> ConnectorHost::apply_custom_connectors(std::vector<CustomConnectorConfig> list) {
    const std::string text = config::serialize_custom_connectors(list);
    auto written = config::write_atomic(config.config_dir / config::CONNECTORS_FILE, text);
    if (!written) return std::unexpected(std::move(written.error()).context("saving custom connectors"));
    state->set_custom_connectors(list);
    registry->rebuild(list);
    return {};
}

runtime::Task<std::expected<StateSnapshot, CommandError>> ConnectorHost::add_custom_connector(std::string name,
                                                                                             std::string url) {
    auto trimmed = checked_name(name);
    if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
    auto validated = checked_url(url);
    if (!validated) co_return std::unexpected(std::move(validated.error()));
    auto slug = slug_for(*trimmed);
    if (!slug) co_return std::unexpected(std::move(slug.error()));

    auto edit = co_await custom_connectors_lock.lock();
    auto list = state->custom_connectors();
    if (slug_taken(*slug, list)) co_return std::unexpected(already_exists(*trimmed));
    // Only the entries that are shown and registered count against the limit.
    if (state::sanitize_custom_connectors(list).size() >= state::MAX_CUSTOM_CONNECTORS)
        co_return std::unexpected(
            plain(fmt::format("Connector limit reached ({} custom connectors).", state::MAX_CUSTOM_CONNECTORS)));

    list.push_back(CustomConnectorConfig{std::move(*slug), std::move(*trimmed), std::move(*validated)});
    auto applying = apply_off_thread(shared_from_this(), std::move(list), std::move(edit));
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(CommandError::chain(std::move(applied.error())));

    spawn_probe();
    co_return publish();
}

runtime::Task<std::expected<StateSnapshot, CommandError>> ConnectorHost::update_custom_connector(std::string slug,
                                                                                                std::string name,
                                                                                                std::string url) {
    auto trimmed = checked_name(name);
    if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
    auto validated = checked_url(url);
    if (!validated) co_return std::unexpected(std::move(validated.error()));

    auto edit = co_await custom_connectors_lock.lock();
    auto list = state->custom_connectors();
    auto derived = slug_for(*trimmed);
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    if (*derived != slug && slug_taken(*derived, list)) co_return std::unexpected(already_exists(*trimmed));

    auto entry = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.slug == slug; });
    if (entry == list.end()) co_return std::unexpected(plain("Unknown connector."));
    const bool url_changed = entry->url != *validated;
    // The slug stays: the service keeps addressing the connector by it.
    entry->name = std::move(*trimmed);
    entry->url = std::move(*validated);

    auto applying = apply_off_thread(shared_from_this(), std::move(list), std::move(edit));
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(CommandError::chain(std::move(applied.error())));

    // The old server's status says nothing about the new one.
    if (url_changed) state->set_connector_status(slug, state::ConnectorStatus::disconnected, std::nullopt);
    spawn_probe();
    co_return publish();
}

runtime::Task<std::expected<StateSnapshot, CommandError>> ConnectorHost::remove_custom_connector(std::string slug) {
    auto edit = co_await custom_connectors_lock.lock();
    auto list = state->custom_connectors();
    const auto dropped = std::erase_if(list, [&](const auto& entry) { return entry.slug == slug; });
    if (dropped == 0) co_return std::unexpected(plain("Unknown connector."));

    auto applying = apply_off_thread(shared_from_this(), std::move(list), std::move(edit));
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(CommandError::chain(std::move(applied.error())));
    co_return publish();
}

}  // namespace drevon_connector_core
