/*
 * Runs a scripted server on its own thread for tests to connect to. The constructor binds a
 * loopback port and starts the accept loop; each accepted socket gets a coroutine that reads a
 * frame, records it, checks the token handshake if one is set, asks the script for an action and
 * carries it out. Accepted sockets are used on that one thread only, while tests change the script
 * and token and read the records under a shared mutex. The script itself runs with the mutex
 * released.
 */
#include "support/fake_plugin.hpp"

#include <array>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback.hpp"

namespace drevon_connector_core::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The limit is 64 MiB and is itself allowed; a longer announced length ends the connection before
// a body is allocated.
constexpr std::uint32_t MAX_BODY = 67'108'864;

// Prefixes the body with its length as four big-endian bytes: a 300-byte body gets 00 00 01 2C.
std::string framed(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + body;
}

json parse_or_null(const std::string& body) {
    try {
        return json::parse(body);
    } catch (const json::exception&) {
        return nullptr;
    }
}
}  // namespace

PluginAction PluginAction::success(const json& result) {
    return frame(json{{"result", result}, {"status", "success"}}.dump());
}
PluginAction PluginAction::frame(const std::string& body) { return raw(framed(body)); }
PluginAction PluginAction::raw(std::string bytes) {
    PluginAction action;
    action.bytes = std::move(bytes);
    return action;
}
PluginAction PluginAction::hang_up() {
    PluginAction action;
    action.close = true;
    return action;
}

struct FakePlugin::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    Script script;
    std::optional<std::string> token;
    std::vector<PluginFrame> frames;
    std::map<std::size_t, std::shared_ptr<tcp::socket>> open;
    FakePlugin* owner = nullptr;

    // Gives nothing on end of stream, a read error or an oversized length, and serve treats all
    // three as the end of the connection. A length of zero is a valid frame whose empty body then
    // parses to null.
    asio::awaitable<std::optional<std::string>> read_frame(tcp::socket& socket) {
        std::array<unsigned char, 4> header{};
        auto [error, n] = co_await asio::async_read(socket, asio::buffer(header), use_tuple);
        (void)n;
        if (error) co_return std::nullopt;
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | header[3];
        if (length > MAX_BODY) co_return std::nullopt;
        std::string body(length, '\0');
        auto [body_error, m] = co_await asio::async_read(socket, asio::buffer(body), use_tuple);
        (void)m;
        if (body_error) co_return std::nullopt;
        co_return body;
    }

    // Waits, writes, then reports whether the connection should go on. The action is held by
    // reference across the awaits and its bytes are written in place, so the caller must keep it
    // alive until this finishes.
    asio::awaitable<bool> perform(tcp::socket& socket, const PluginAction& action) {
        if (action.delay.count() > 0) {
            asio::steady_timer timer(socket.get_executor(), action.delay);
            co_await timer.async_wait(use_tuple);
        }
        if (!action.bytes.empty()) {
            auto [error, n] = co_await asio::async_write(socket, asio::buffer(action.bytes), use_tuple);
            (void)n;
            if (error) co_return false;
        }
        co_return !action.close;
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket, std::size_t connection) {
        bool greeted = false;
        for (;;) {
            auto body = co_await read_frame(*socket);
            if (!body) break;
            json message = parse_or_null(*body);
            Script current;
            std::optional<std::string> expected;
            {
                // The frame is recorded before the token check, so refused ones show up in
                // frames() too. Script and token are copied to leave the lock free during the
                // awaits and the script; a change made by a test applies from the next frame.
                std::lock_guard lock(mutex);
                frames.push_back({connection, *body, message});
                current = script;
                expected = token;
            }
            // The token is checked on each frame until one hello passes; after that, changing it
            // does not affect this connection. With no token set, frames go straight to the
            // script.
            if (expected && !greeted) {
                const bool good = message.is_object() && message.value("type", "") == "hello" &&
                                  message.value("token", "") == *expected;
                // Actions are named before they are awaited: g++ 12 destroys a
                // temporary inside a co_await expression twice.
                if (!good) {
                    const PluginAction refusal = PluginAction::frame(R"({"message":"unauthorized","status":"error"})");
                    co_await perform(*socket, refusal);
                    break;
                }
                greeted = true;
                const PluginAction welcome = PluginAction::success(json::object());
                if (!co_await perform(*socket, welcome)) break;
                continue;
            }
            PluginAction action = current ? current(message, connection) : PluginAction::success(json::object());
            if (!co_await perform(*socket, action)) break;
        }
        boost::system::error_code ignored;
        socket->close(ignored);
        std::lock_guard lock(mutex);
        open.erase(connection);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io);
            auto [error] = co_await acceptor.async_accept(*socket, use_tuple);
            if (error) co_return;
            const std::size_t connection = ++owner->accepted_;
            {
                std::lock_guard lock(mutex);
                open[connection] = socket;
            }
            asio::co_spawn(io, serve(socket, connection), asio::detached);
        }
    }
};

FakePlugin::FakePlugin(std::optional<std::string> token) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->token = std::move(token);
    port_ = listen_on_loopback(impl_->acceptor);
    // The loop is queued before the thread starts, because run() returns at once when there is no
    // work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakePlugin::~FakePlugin() {
    // Pending reads and timers are abandoned, so run() returns without waiting for clients. The
    // join must come before Impl is destroyed, since destroying a joinable std::thread terminates
    // the program.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakePlugin::closed_port() {
    FakePlugin plugin;
    // The port is read before the local plugin is destroyed, and its destruction closes the
    // listener.
    return plugin.port();
}

void FakePlugin::set_script(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

void FakePlugin::set_token(std::optional<std::string> token) {
    std::lock_guard lock(impl_->mutex);
    impl_->token = std::move(token);
}

void FakePlugin::drop_connections() {
    // On the server's own thread, and waited for, so the hang-up has happened
    // when this returns.
    std::promise<void> done;
    // Capturing done by reference works because this function waits for it. It must not be called
    // from a script, as the posted work needs the very thread that would be waiting. Entries stay
    // in open until each serve coroutine removes its own after its read fails.
    asio::post(impl_->io, [this, &done] {
        std::lock_guard lock(impl_->mutex);
        for (auto& [connection, socket] : impl_->open) {
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        done.set_value();
    });
    done.get_future().wait();
}

std::vector<PluginFrame> FakePlugin::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<json> FakePlugin::requests() const {
    std::vector<json> list;
    // frames() takes the lock and returns a copy, so none is taken here. Frames that are not JSON
    // are kept, as null.
    for (const auto& frame : frames())
        if (!(frame.message.is_object() && frame.message.value("type", "") == "hello")) list.push_back(frame.message);
    return list;
}

std::size_t FakePlugin::hellos() const {
    std::size_t count = 0;
    for (const auto& frame : frames())
        if (frame.message.is_object() && frame.message.value("type", "") == "hello") ++count;
    return count;
}

}  // namespace drevon_connector_core::testing
