// Pairing and unpairing through the host: what is sent, what is stored, what is
// published, and what stays when a step fails.
#include <fstream>

#include <gtest/gtest.h>

#include "config.hpp"
#include "host.hpp"
#include "runtime/block_on.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service_api.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace dcc = drevon_connector_core;
using dcc::ConnectorHost;
using dcc::runtime::block_on;
using dcc::testing::FakeReply;
using dcc::testing::FakeServiceApi;
using namespace std::chrono_literals;

namespace {

// The defaults are values the tests look for later: "old-token" must come back as
// replacesDeviceToken when the device pairs again. The relay address is loopback port 9, so a host
// that starts from these credentials has a relay to try without needing a FakeRelay.
dcc::config::Credentials stored_credentials(std::string api_url, std::string token = "old-token") {
    return {.device_id = "old-device",
            .device_token = std::move(token),
            .relay_url = "ws://127.0.0.1:9",
            .device_name = "Old Name",
            .api_url = std::move(api_url),
            .files_proxy_url = std::nullopt};
}

// Each test gets its own folder, fake API and io context. The io context has no thread of its own:
// the host's coroutines advance only while a test is inside block_on(io, ...).
class PairingTest : public ::testing::Test {
protected:
    // The default machine id path does not exist, so a test that passes no file gets a host
    // without a machine id, whatever the computer running the tests has. Credentials must be
    // written before this call, because the host is expected to be paired as soon as it is
    // created.
    std::shared_ptr<ConnectorHost> make_host(std::optional<std::filesystem::path> machine_id_file = std::nullopt) {
        std::filesystem::create_directories(root / "config");
        dcc::HostConfig config{.api_url = service.base_url(),
                               .app_version = "1.2.3",
                               .config_dir = root / "config",
                               .data_dir = root / "data",
                               .resource_dir = root / "resources",
                               .app_kind = "connector"};
        dcc::HostTuning tuning;
        // An empty connector list keeps these tests to pairing alone.
        tuning.builtins = [] { return std::vector<dcc::connectors::ConnectorPtr>{}; };
        tuning.identity.machine_id_files = {machine_id_file.value_or(root / "no-machine-id")};
        return ConnectorHost::create(std::move(config), io.get_executor(), std::move(tuning));
    }

    // Call this before make_host. ASSERT_TRUE needs a function that returns void, which is why the
    // helper hands back no result.
    void write_credentials(const dcc::config::Credentials& credentials) {
        std::filesystem::create_directories(root / "config");
        ASSERT_TRUE(dcc::config::save(root / "config", credentials));
    }

    // Members are destroyed in reverse order: the io context goes first, with any coroutines still
    // held in it, then the API, and the folder last.
    dcc::testing::TempDir root;
    FakeServiceApi service;
    boost::asio::io_context io;
};

}  // namespace

TEST_F(PairingTest, pairing_stores_the_credentials_starts_the_relay_and_publishes) {
    dcc::testing::FakeRelay relay;
    service.set_relay_url(relay.url());
    // Mixed case, a port and a path are used on purpose: the saved value must equal this text, so
    // any normalising on the way to the file would show.
    service.set_files_proxy_url("https://Files.Example.com:8443/x");
    const auto machine_id_file = root / "machine-id";
    // The temporary stream is closed at the end of the statement, so the id is on disk before the
    // host is created. It holds 32 characters and a line feed, while the request must carry 64
    // characters, so the raw file text is not what is sent.
    std::ofstream(machine_id_file) << "0123456789abcdef0123456789abcdef\n";
    auto host = make_host(machine_id_file);
    // Subscribing before pair makes has_changed below speak about the pairing and not about the
    // initial state.
    auto receiver = host->subscribe();

    auto paired = block_on(io, host->pair("ab-12CD"));
    ASSERT_TRUE(paired) << paired.error().text();
    EXPECT_TRUE(paired->paired);
    EXPECT_EQ(paired->device_id, "device-1");
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_EQ(receiver.borrow(), *paired);

    const auto requests = service.requests();
    // Exactly one request: a first pairing makes the claim and no other API call.
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::ordered_json::parse(requests[0].body);
    EXPECT_EQ(body["code"], "ab-12CD");  // sent exactly as typed
    EXPECT_EQ(body["appVersion"], "1.2.3");
    EXPECT_EQ(body["machineId"].get<std::string>().size(), 64u);
    // With no earlier credentials the key must be missing altogether, not present as null or an
    // empty string.
    EXPECT_FALSE(body.contains("replacesDeviceToken"));

    auto saved = dcc::config::load_credentials(root / "config");
    // The result has two layers: the outer one says whether loading worked, the inner one whether
    // credentials were there at all.
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->device_token, "token-1");
    EXPECT_EQ((*saved)->api_url, service.base_url());
    EXPECT_EQ((*saved)->files_proxy_url, "https://Files.Example.com:8443/x");
    {
        // relay_task is read under its mutex, and the block ends the lock before the io context
        // runs again.
        std::lock_guard lock(host->relay_task_mutex);
        EXPECT_TRUE(host->relay_task.has_value());
    }
    // A stored task does not prove that the relay was reached, so the connection itself is awaited
    // while block_on keeps the io context running.
    EXPECT_TRUE(block_on(io, relay.wait_until([&] { return relay.connection_count() >= 1; })));
    host->shutdown();
}

TEST_F(PairingTest, pairing_again_replaces_the_old_token_and_omits_an_unknown_machine_id) {
    write_credentials(stored_credentials(service.base_url()));
    auto host = make_host();
    ASSERT_TRUE(host->is_paired());

    auto paired = block_on(io, host->pair("code"));
    ASSERT_TRUE(paired) << paired.error().text();
    // at(0) throws if no request was sent, where operator[] would read past the end.
    const auto body = nlohmann::ordered_json::parse(service.requests().at(0).body);
    EXPECT_EQ(body["replacesDeviceToken"], "old-token");
    // make_host was given no machine id file, so the key is left out of the claim.
    EXPECT_FALSE(body.contains("machineId"));
    auto saved = dcc::config::load_credentials(root / "config");
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->device_token, "token-1");
    host->shutdown();
}

// Pairing is all or nothing: after any of these failures the host is unpaired, has published
// nothing and has no relay task.
TEST_F(PairingTest, a_failed_claim_or_save_changes_nothing) {
    struct Case {
        const char* name;
        std::optional<FakeReply> reply;
        bool config_dir_is_a_file;
        const char* error;
    };
    // The first two rows fail at the claim: a 409 whose body is quoted in the error, and a 200
    // without relayUrl. The third keeps the fake API's default reply, so it gets past the claim
    // and fails only when the credentials are written.
    const Case cases[] = {
        {"conflict", FakeReply::text(409, R"({"error":"code already used"})", "application/json"), false,
         R"(claiming pairing code: API returned 409 Conflict: {"error":"code already used"})"},
        {"no relayUrl", FakeReply::text(200, R"({"deviceId":"d","deviceToken":"t"})", "application/json"), false,
         "claiming pairing code: failed to deserialise claim response"},
        {"save fails", std::nullopt, true, "saving connector credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dcc::testing::TempDir folder;
        FakeServiceApi api;
        if (c.reply) api.set_claim_reply(*c.reply);
        // A regular file in place of the config folder means that nothing can be stored below that
        // path.
        if (c.config_dir_is_a_file) std::ofstream(folder / "config") << "not a folder";
        dcc::HostTuning tuning;
        tuning.builtins = [] { return std::vector<dcc::connectors::ConnectorPtr>{}; };
        auto host = ConnectorHost::create({.api_url = api.base_url(),
                                           .app_version = "1",
                                           .config_dir = folder / "config",
                                           .data_dir = folder / "data",
                                           .resource_dir = folder / "resources",
                                           .app_kind = "connector"},
                                          io.get_executor(), tuning);
        auto receiver = host->subscribe();
        auto paired = block_on(io, host->pair("code"));
        ASSERT_FALSE(paired);
        // Only the start is compared, so any detail that follows the given text may vary.
        EXPECT_TRUE(paired.error().text().starts_with(c.error)) << paired.error().text();
        EXPECT_FALSE(host->is_paired());
        EXPECT_FALSE(receiver.has_changed());
        // Declared last in the loop body, the lock is released before the host that owns the mutex
        // is destroyed.
        std::lock_guard lock(host->relay_task_mutex);
        EXPECT_FALSE(host->relay_task.has_value());
    }
}

TEST_F(PairingTest, unpairing_revokes_at_the_stored_api_and_reports_whether_it_worked) {
    struct Case {
        std::optional<std::uint16_t> status;  // none: the API is unreachable
        bool revoked;
    };
    // 401 and 404 count as revoked just like 200, since the API then does not accept the token or
    // does not know the device. A 500 or no answer leaves that open, so revoked is false.
    const Case cases[] = {{200, true}, {401, true}, {404, true}, {500, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.value_or(0));
        dcc::testing::TempDir folder;
        FakeServiceApi stored_api;  // the API the device was paired with
        std::string stored_url = stored_api.base_url();
        if (c.status) stored_api.set_revoke_status(*c.status);
        else stored_url = "http://127.0.0.1:9";  // discard port: nothing listens
        std::filesystem::create_directories(folder / "config");
        ASSERT_TRUE(dcc::config::save(folder / "config", stored_credentials(stored_url, "secret-token")));
        dcc::HostTuning tuning;
        tuning.builtins = [] { return std::vector<dcc::connectors::ConnectorPtr>{}; };
        auto host = ConnectorHost::create({.api_url = service.base_url(),  // a newer API URL than the stored one
                                           .app_version = "1",
                                           .config_dir = folder / "config",
                                           .data_dir = folder / "data",
                                           .resource_dir = folder / "resources",
                                           .app_kind = "connector"},
                                          io.get_executor(), tuning);
        // The sink has to exist before unpair runs, as the log checks below depend on what it
        // captured.
        dcc::log::CaptureSink logs;

        auto unpaired = block_on(io, host->unpair());
        // Unpairing succeeds in all five cases. A failed revocation shows only in the revoked flag
        // and the log, and the local credentials are removed regardless.
        ASSERT_TRUE(unpaired) << unpaired.error().text();
        EXPECT_EQ(unpaired->revoked, c.revoked);
        EXPECT_FALSE(unpaired->snapshot.paired);
        EXPECT_FALSE(host->is_paired());
        EXPECT_FALSE(std::filesystem::exists(folder / "config" / "credentials.json"));
        EXPECT_EQ(logs.contains("[unpair] server-side revocation failed: "), !c.revoked);
        EXPECT_FALSE(logs.contains("secret-token"));
        if (c.status) {
            const auto requests = stored_api.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].method, "DELETE");
            EXPECT_EQ(requests[0].target, "/devices/self");
            EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
        }
        // Comparing an empty optional with 500 gives false, so the unreachable case skips this
        // check.
        if (c.status == 500) {
            EXPECT_TRUE(logs.contains("API returned 500 Internal Server Error"));
        }
    }
    // The fixture's service was the configured API in every round, so no request here means
    // revocation went to the stored URL.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(PairingTest, unpairing_an_unpaired_device_sends_nothing_and_still_removes_a_leftover_file) {
    auto host = make_host();
    // Written after the host was created, so the host knows no credentials. The text is not valid
    // JSON, so removal must not depend on parsing it.
    std::ofstream(root / "config" / "credentials.json") << "{broken";
    auto unpaired = block_on(io, host->unpair());
    ASSERT_TRUE(unpaired) << unpaired.error().text();
    // With no token to revoke, nothing is left valid on the server, and the result counts as
    // revoked.
    EXPECT_TRUE(unpaired->revoked);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(root / "config" / "credentials.json"));
    // The first 12 characters are the opening brace, the quoted key and the colon, so this pins
    // snapshot as the first key of the output.
    EXPECT_EQ(unpaired->to_json().dump().substr(0, 12), R"({"snapshot":)");
}

TEST_F(PairingTest, when_the_credentials_file_cannot_be_removed_the_stopped_relay_is_still_published) {
    write_credentials(stored_credentials(service.base_url()));
    auto host = make_host();
    // A non-empty folder in the file's place cannot be removed as a file.
    std::filesystem::remove(root / "config" / "credentials.json");
    // This happens after the host has loaded the real file, so it is still paired when the removal
    // fails.
    std::filesystem::create_directories(root / "config" / "credentials.json" / "inside");
    auto receiver = host->subscribe();

    auto unpaired = block_on(io, host->unpair());
    ASSERT_FALSE(unpaired);
    EXPECT_TRUE(unpaired.error().text().starts_with("clearing connector credentials: ")) << unpaired.error().text();
    EXPECT_TRUE(host->is_paired());  // still in memory
    // Unpairing returned an error, yet subscribers must still learn that the relay is
    // disconnected.
    ASSERT_TRUE(receiver.has_changed());
    EXPECT_EQ(receiver.borrow().connection_status, dcc::state::ConnectionStatus::disconnected());
}
