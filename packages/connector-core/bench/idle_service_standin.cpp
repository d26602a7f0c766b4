// A local stand-in of the service for measuring the connector at rest while it
// is connected (scripts/measure-idle.sh): the fake API and the fake relay the
// tests use, the relay welcoming every hello. Prints one line,
//   api=<url> relay=<url>
// then serves until it gets SIGTERM or SIGINT.
//   idle_service_standin <device id>
#include <signal.h>

#include <cstdio>
#include <string>

#include "support/fake_relay.hpp"
#include "support/fake_service_api.hpp"

namespace testing = drevon_connector_core::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: idle_service_standin <device id>\n");
        return 2;
    }
    const std::string welcome = std::string(R"({"type":"welcome","deviceId":")") + argv[1] + "\"}";
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    // Blocked before the servers start their threads, so only the wait below takes them.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    testing::FakeServiceApi api;
    testing::FakeRelay relay;
    relay.on_text([welcome](testing::FakeRelay& self, std::size_t connection, const std::string& text) {
        if (text.find(R"("type":"hello")") != std::string::npos) self.send_text(welcome, connection);
    });
    std::printf("api=%s relay=%s\n", api.base_url().c_str(), relay.url("/relay").c_str());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&ending, &signal_number);
    return 0;
}
