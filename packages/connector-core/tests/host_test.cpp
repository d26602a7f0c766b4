#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config.hpp"
#include "connectors/files.hpp"
#include "host.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace drevon_connector_core;
using drevon_connector_core::testing::FakeConnector;
using drevon_connector_core::testing::TempDir;

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::string_view kCredentials =
    R"({"deviceId":"dev-1","deviceToken":"tok","relayUrl":"wss://relay.example","deviceName":"Studio","apiUrl":"https://api.example")";

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A host over temporary folders with fake built-ins, so nothing reaches the network.
struct Fixture {
    TempDir dir;
    boost::asio::io_context io;

    fs::path config_dir() const { return dir / "config"; }
    HostConfig host_config() const {
        return HostConfig{"https://api.example", "0.1.2289", config_dir(), dir / "data", dir / "resources", "connector"};
    }
    std::shared_ptr<ConnectorHost> create() {
        HostTuning tuning;
        tuning.builtins = [] { return std::vector<connectors::ConnectorPtr>{FakeConnector::make("unreal")}; };
        return ConnectorHost::create(host_config(), io.get_executor(), std::move(tuning));
    }
};

Strings host_lines(const log::CaptureSink& capture) { return capture.messages(HOST_LOG_TARGET); }

}  // namespace

TEST(HostCreate, without_any_file_starts_unpaired_and_logs_only_the_unpaired_line) {
    Fixture fixture;
    log::CaptureSink capture;
    auto host = fixture.create();

    EXPECT_EQ(host_lines(capture), (Strings{"[connector] no credentials \u2014 unpaired"}));
    EXPECT_FALSE(host->is_paired());
    EXPECT_EQ(host->api_url(), "https://api.example");
    EXPECT_TRUE(host->state->custom_connectors().empty());
    EXPECT_EQ(host->registry->slugs(), (Strings{"files", "unreal"}));
    EXPECT_EQ(host->transfer_manager->allowed_files_host(), std::nullopt);
    auto files = std::dynamic_pointer_cast<connectors::FilesConnector>(host->registry->get("files"));
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->transfers(), host->transfer_manager);
    EXPECT_EQ(host->transfer_manager->outbox(), fixture.dir / "data" / "transfers" / "outbox");

    // The channels start with their first values; nothing is running yet.
    EXPECT_EQ(host->subscribe().borrow(), host->snapshot());
    EXPECT_FALSE(host->snapshot().paired);
    EXPECT_EQ(host->subscribe_probes().borrow(), 0u);
    EXPECT_FALSE(host->shutdown_tx.current());
    EXPECT_TRUE(host->probe_gate.available());
    EXPECT_FALSE(host->pairing_lock->is_locked());
    EXPECT_FALSE(host->install_lock.is_locked());
    EXPECT_FALSE(host->started.load());
    EXPECT_TRUE(host->tasks.empty());
    EXPECT_FALSE(host->relay_task.has_value());
}

TEST(HostCreate, broken_files_are_logged_left_alone_and_count_as_absent) {
    struct Case {
        const char* name;
        std::optional<std::string> connectors;   // connectors.json text
        std::optional<std::string> credentials;  // credentials.json text
        bool connectors_is_folder = false;
        Strings lines;  // exact lines, or prefixes ending in "…" (the cause's wording is the reader's)
    };
    const std::string unpaired = "[connector] no credentials \u2014 unpaired";
    const std::vector<Case> cases{
        {"connectors as an object", R"({"slug":"kay","name":"Kay","url":"http://127.0.0.1:9/"})", std::nullopt, false,
         {"[connector] failed to load custom connectors: failed to parse connectors.json: …", unpaired}},
        {"connectors not JSON", "[{", std::nullopt, false,
         {"[connector] failed to load custom connectors: failed to parse connectors.json: …", unpaired}},
        {"connectors a folder", std::nullopt, std::nullopt, true,
         {"[connector] failed to load custom connectors: failed to read connectors from …", unpaired}},
        {"credentials missing deviceToken",
         "[]",
         R"({"deviceId":"dev-1","relayUrl":"wss://r","deviceName":"Studio","apiUrl":"https://api.example"})",
         false,
         {"[connector] failed to load credentials: failed to parse credentials: …"}},
        {"credentials empty", std::nullopt, "", false, {"[connector] failed to load credentials: failed to parse credentials: …"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        const fs::path connectors_path = fixture.config_dir() / "connectors.json";
        const fs::path credentials_path = fixture.config_dir() / "credentials.json";
        if (c.connectors) write_file(connectors_path, *c.connectors);
        if (c.connectors_is_folder) fs::create_directories(connectors_path);
        if (c.credentials) write_file(credentials_path, *c.credentials);

        log::CaptureSink capture;
        auto host = fixture.create();

        auto lines = host_lines(capture);
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& want = c.lines[i];
            if (want.ends_with("…")) {
                const std::string prefix = want.substr(0, want.size() - std::string_view("…").size());
                EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i];
                EXPECT_GT(lines[i].size(), prefix.size()) << "the cause is missing: " << lines[i];
            } else {
                EXPECT_EQ(lines[i], want);
            }
        }
        for (const auto& record : capture.records()) {
            if (record.target == HOST_LOG_TARGET && record.message.find("failed") != std::string::npos) {
                EXPECT_EQ(record.level, spdlog::level::warn) << record.message;
            }
        }
        EXPECT_FALSE(host->is_paired());
        EXPECT_TRUE(host->state->custom_connectors().empty());
        EXPECT_EQ(host->registry->slugs(), (Strings{"files", "unreal"}));
        if (c.connectors) {
            EXPECT_EQ(read_file(connectors_path), *c.connectors);
        }
        if (c.connectors_is_folder) {
            EXPECT_TRUE(fs::is_directory(connectors_path));
        }
        if (c.credentials) {
            EXPECT_EQ(read_file(credentials_path), *c.credentials);
        }
    }
}

TEST(HostCreate, loads_credentials_and_hands_the_files_proxy_host_to_the_transfers) {
    struct Case {
        const char* files_proxy;  // the text after the apiUrl member, before the closing brace
        std::optional<std::string> allowed_host;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {R"(,"filesProxyUrl":null)", std::nullopt},
        {R"(,"filesProxyUrl":"https://Files.Example:8443/proxy")", "files.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files_proxy);
        Fixture fixture;
        write_file(fixture.config_dir() / "credentials.json", std::string(kCredentials) + c.files_proxy + "}");
        log::CaptureSink capture;
        auto host = fixture.create();

        EXPECT_EQ(host_lines(capture), (Strings{"[connector] found credentials for device dev-1"}));
        EXPECT_TRUE(host->is_paired());
        EXPECT_EQ(host->transfer_manager->allowed_files_host(), c.allowed_host);
        const StateSnapshot first = host->subscribe().borrow();
        EXPECT_TRUE(first.paired);
        EXPECT_EQ(first.device_id, "dev-1");
        EXPECT_EQ(first.device_name, "Studio");
    }
}

TEST(HostCreate, registers_the_stored_custom_connectors) {
    Fixture fixture;
    write_file(fixture.config_dir() / "connectors.json",
               R"([{"slug":"kay","name":"Kay","url":"http://127.0.0.1:9000/mcp"},)"
               R"({"slug":"unreal","name":"Taken","url":"http://127.0.0.1:9001/mcp"}])");
    auto host = fixture.create();

    EXPECT_EQ(host->state->custom_connectors().size(), 2u);  // stored whole
    EXPECT_EQ(host->registry->slugs(), (Strings{"files", "kay", "unreal"}));
    EXPECT_NE(std::dynamic_pointer_cast<FakeConnector>(host->registry->get("unreal")), nullptr);
    bool has_kay_row = false;
    for (const auto& row : host->snapshot().connectors) has_kay_row |= row.slug == "kay" && row.custom;
    EXPECT_TRUE(has_kay_row);
}

TEST(HostPublish, replaces_the_value_without_receivers_and_wakes_later_receivers_only_on_new_sends) {
    Fixture fixture;
    auto host = fixture.create();
    auto early = host->subscribe();

    host->state->set_connection_status(state::ConnectionStatus::connecting());
    EXPECT_EQ(host->subscribe().borrow().connection_status, state::ConnectionStatus::disconnected());
    const StateSnapshot published = host->publish();
    EXPECT_EQ(published.connection_status, state::ConnectionStatus::connecting());

    auto late = host->subscribe();
    EXPECT_EQ(late.borrow(), published);
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(early.has_changed());

    host->publish();  // nothing changed, receivers still wake
    EXPECT_TRUE(late.has_changed());
}

TEST(HostInstallContext, carries_the_resource_folder_and_publishes_on_refresh) {
    Fixture fixture;
    auto host = fixture.create();
    const InstallContext context = host->install_context();
    EXPECT_EQ(context.resource_dir, fixture.dir / "resources");
    ASSERT_NE(context.refresh, nullptr);

    auto receiver = host->subscribe();
    host->state->set_connection_status(state::ConnectionStatus::error("gone"));
    (*context.refresh)();
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_EQ(receiver.borrow().connection_status, state::ConnectionStatus::error("gone"));

    // The callback keeps working after the host is gone; the channel stays open.
    host.reset();
    (*context.refresh)();
    EXPECT_FALSE(receiver.is_closed());
}
