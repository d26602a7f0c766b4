/*
 * Holds two test doubles: a WebSocket server that does its own framing, and a call dispatcher
 * whose answers a test can hold back. The server accepts, reads and writes on one thread; calls
 * from tests either change settings under a mutex or are posted to that thread, where each
 * connection has a write queue that keeps bytes in order. Incoming frames are recorded first and
 * answered afterwards according to the current settings. The dispatcher records each call and then
 * answers it directly or suspends it at a named gate until the test releases that gate.
 */
#include "support/fake_relay.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "runtime/shared_result.hpp"
#include "runtime/timeout.hpp"
#include "support/loopback.hpp"

namespace drevon_connector_core::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using runtime::Task;

// A one-byte payload counts as having no code. The bytes 03 E8 give 1000; the casts to unsigned
// char keep E8 from being sign-extended.
std::optional<std::uint16_t> RelayFrame::close_code() const {
    if (payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                      static_cast<unsigned char>(payload[1]));
}

std::string RelayFrame::close_reason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }

std::optional<std::string> RelayUpgrade::header(std::string_view name) const {
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const auto& [key, value] : headers)
        if (same(key, name)) return value;
    return std::nullopt;
}

namespace {

// Builds an unmasked frame, as a server sends it. Sizes up to 125 fit in the second byte; 126
// there announces a 16-bit length and 127 a 64-bit one, both big-endian. A final text frame of 300
// bytes starts 81 7E 01 2C. The combination of opcode and fin is not checked, so tests can send
// frames that break the protocol.
std::string encode_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    const std::uint64_t size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

// Without a code the reason is dropped too, since a close payload has to begin with the code. Code
// 1000 becomes 03 E8.
std::string close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
    if (!code) return {};
    std::string payload;
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload.append(reason);
    return payload;
}

// Takes one complete client frame off the front of `buffer`, if there is one.
std::optional<RelayFrame> take_frame(std::string& buffer) {
    // Nothing is removed from the buffer until the whole frame is there, so a partial frame is
    // parsed again from its start when more bytes arrive. For example, 81 85 means final text,
    // masked, 5 bytes; the mask ends at offset 6, so 11 bytes are needed and then erased.
    if (buffer.size() < 2) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
    RelayFrame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    const bool masked = (byte(1) & 0x80) != 0;
    std::uint64_t size = byte(1) & 0x7F;
    std::size_t pos = 2;
    if (size == 126) {
        if (buffer.size() < 4) return std::nullopt;
        size = (std::uint64_t{byte(2)} << 8) | byte(3);
        pos = 4;
    } else if (size == 127) {
        if (buffer.size() < 10) return std::nullopt;
        size = 0;
        for (std::size_t i = 2; i < 10; ++i) size = (size << 8) | byte(i);
        pos = 10;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
        if (buffer.size() < pos + 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) mask[i] = byte(pos + i);
        pos += 4;
    }
    // Subtracting on the left avoids the overflow that pos + size could give with a huge announced
    // length; the checks above ensure that pos does not exceed the buffer size.
    if (buffer.size() - pos < size) return std::nullopt;
    frame.payload = buffer.substr(pos, size);
    if (masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(mask[i % 4]);
    buffer.erase(0, pos + size);
    return frame;
}

// Computes the Sec-WebSocket-Accept value: the key and the standard's fixed string are joined,
// hashed with SHA-1 and encoded in Base64. The 20-byte digest gives 28 characters, and the
// buffer's 29th byte is for the NUL that EVP_EncodeBlock writes but does not count.
std::string accept_key(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int size = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
}

}  // namespace

// One accepted TCP connection, with exactly one of plain and secure filled in by the constructor.
// The sending state belongs to the relay thread and needs no lock, while the record that tests
// read is under the mutex.
struct RelayConnection {
    RelayConnection(tcp::socket socket, std::size_t index, asio::ssl::context* tls) : index(index) {
        if (tls) {
            secure.emplace(std::move(socket), *tls);
        } else {
            plain.emplace(std::move(socket));
        }
    }
    // Runs `operation` on the connection's stream, whichever kind it is.
    template <class Operation>
    decltype(auto) on_stream(Operation&& operation) {
        if (secure) return operation(*secure);
        return operation(*plain);
    }
    tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }

    std::optional<tcp::socket> plain;
    std::optional<asio::ssl::stream<tcp::socket>> secure;
    std::size_t index;
    // Relay thread only.
    std::deque<std::pair<std::string, bool>> outgoing;  // bytes, close the socket once written
    bool writing = false;
    // Set when the relay queues a close frame, whether as a reply or as the side that starts;
    // handle() then takes the client's close as the answer.
    bool sent_close = false;
    // Guarded by State::mutex.
    std::vector<RelayFrame> frames;
    bool disconnected = false;
};

struct FakeRelay::State {
    enum class Mode { accept, refuse, ignore };

    asio::io_context io;  // first member: destroyed last, after everything that uses it
    tcp::acceptor acceptor{io};
    std::shared_ptr<asio::ssl::context> tls;
    std::thread thread;
    FakeRelay* owner = nullptr;

    mutable std::mutex mutex;
    Mode mode = Mode::accept;
    unsigned refuse_status = 0;
    std::string refuse_body;
    bool answer_pings = true;
    bool answer_close = true;
    bool paused = false;
    TextHandler on_text;
    std::vector<std::shared_ptr<RelayConnection>> connections;
    std::vector<RelayUpgrade> upgrades;

    std::shared_ptr<RelayConnection> find(std::size_t index) {
        std::lock_guard lock(mutex);
        if (connections.empty()) return nullptr;
        // The value of latest is the largest size_t, so it has to be tested before the range
        // check, which would reject it.
        if (index == latest) return connections.back();
        return index < connections.size() ? connections[index] : nullptr;
    }

    // Relay thread: queues bytes behind earlier writes.
    void write(const std::shared_ptr<RelayConnection>& connection, std::string bytes, bool close_after = false) {
        connection->outgoing.emplace_back(std::move(bytes), close_after);
        // A second async_write must not start before the first is done, or their bytes could mix
        // on the wire. If a write is running, its handler picks this entry up.
        if (!connection->writing) write_next(connection);
    }

    void write_next(std::shared_ptr<RelayConnection> connection) {
        if (connection->outgoing.empty()) {
            connection->writing = false;
            return;
        }
        connection->writing = true;
        // The front entry stays in the queue until its write completes, because the buffer points
        // into it; adding to the end of a deque leaves references to its elements valid.
        auto& front = connection->outgoing.front().first;
        auto written = [this, connection](boost::system::error_code error, std::size_t) {
            bool close_after = connection->outgoing.front().second;
            connection->outgoing.pop_front();
            if (error) {
                connection->outgoing.clear();
                connection->writing = false;
                return;
            }
            if (close_after) close_socket(*connection);
            write_next(connection);
        };
        connection->on_stream([&](auto& stream) { asio::async_write(stream, asio::buffer(front), written); });
    }

    static void close_socket(RelayConnection& connection) {
        boost::system::error_code ignored;
        connection.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection.socket().close(ignored);
    }

    // Relay thread: runs `action` on the connection once earlier actions ran.
    void act(std::size_t index, std::function<void(const std::shared_ptr<RelayConnection>&)> action) {
        // The index is resolved here, in the caller's thread, so a connection accepted before the
        // action runs cannot take its place. An unknown connection is ignored silently. Posting
        // moves the action to the relay thread and keeps the order of calls.
        auto connection = find(index);
        if (!connection) return;
        asio::post(io, [connection, action = std::move(action)] { action(connection); });
    }

    Task<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            std::shared_ptr<RelayConnection> connection;
            {
                std::lock_guard lock(mutex);
                connection = std::make_shared<RelayConnection>(std::move(socket), connections.size(), tls.get());
                connections.push_back(connection);
            }
            asio::co_spawn(io, serve(connection), asio::detached);
        }
    }

    // Wraps serve_connection so that each of its returns, whether after a failed TLS handshake, a
    // refusal or a closed socket, marks the connection as disconnected.
    Task<void> serve(std::shared_ptr<RelayConnection> connection) {
        co_await serve_connection(connection);
        std::lock_guard lock(mutex);
        connection->disconnected = true;
    }

    Task<void> serve_connection(std::shared_ptr<RelayConnection> connection) {
        auto use = asio::as_tuple(asio::use_awaitable);
        if (connection->secure) {
            auto [error] = co_await connection->secure->async_handshake(asio::ssl::stream_base::server, use);
            if (error) co_return;
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_error, read_size] = co_await connection->on_stream(
            [&](auto& stream) { return http::async_read(stream, buffer, request, use); });
        (void)read_size;
        if (read_error) co_return;

        Mode mode;
        unsigned status;
        std::string body;
        {
            // The mode is read once per connection, after its request has arrived, so changing it
            // later leaves this connection alone. The request is recorded whichever way it is
            // answered.
            std::lock_guard lock(mutex);
            RelayUpgrade upgrade{connection->index, std::string(request.method_string()),
                                 std::string(request.target()), {}};
            for (const auto& field : request) upgrade.headers.emplace_back(field.name_string(), field.value());
            upgrades.push_back(std::move(upgrade));
            mode = this->mode;
            status = refuse_status;
            body = refuse_body;
        }

        if (mode == Mode::refuse) {
            http::response<http::string_body> response{static_cast<http::status>(status), 11};
            response.set(http::field::connection, "close");
            response.set(http::field::content_type, "text/plain");
            response.body() = body;
            response.prepare_payload();
            co_await connection->on_stream([&](auto& stream) { return http::async_write(stream, response, use); });
            close_socket(*connection);
            co_return;
        }
        if (mode == Mode::ignore) {
            // Reads and throws away what the client sends, so that the end of the connection is
            // still noticed.
            char sink[4096];
            for (;;) {
                auto [error, size] = co_await connection->on_stream(
                    [&](auto& stream) { return stream.async_read_some(asio::buffer(sink), use); });
                (void)size;
                if (error) co_return;
            }
        }

        write(connection, fmt::format("HTTP/1.1 101 Switching Protocols\r\n"
                                      "Upgrade: websocket\r\n"
                                      "Connection: Upgrade\r\n"
                                      "Sec-WebSocket-Accept: {}\r\n\r\n",
                                      accept_key(request[http::field::sec_websocket_key])));
        // The HTTP read may have taken in bytes past the request; frames sent right behind the
        // upgrade would be lost if they were not carried over.
        std::string pending = beast::buffers_to_string(buffer.data());
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            // The pause is polled every 2 ms. A read already waiting when the pause begins can
            // still complete, but its bytes stay in pending until reading resumes.
            while (is_paused()) {
                asio::steady_timer timer(io, std::chrono::milliseconds(2));
                co_await timer.async_wait(use);
            }
            while (auto frame = take_frame(pending)) handle(connection, std::move(*frame));
            auto [error, size] = co_await connection->on_stream(
                [&](auto& stream) { return stream.async_read_some(asio::buffer(chunk), use); });
            if (error) co_return;
            pending.append(chunk.data(), size);
        }
    }

    bool is_paused() const {
        std::lock_guard lock(mutex);
        return paused;
    }

    // Records the frame before any reply is queued, so once a client has its pong, the ping is
    // already in frames(). Settings and handler are copied under the lock and used outside it,
    // because a text handler may call the send functions, which lock the same mutex in find().
    void handle(const std::shared_ptr<RelayConnection>& connection, RelayFrame frame) {
        bool pong = false;
        bool reply_close = false;
        TextHandler handler;
        {
            std::lock_guard lock(mutex);
            connection->frames.push_back(frame);
            pong = answer_pings;
            reply_close = answer_close;
            handler = on_text;
        }
        switch (frame.opcode) {
        case RelayFrame::ping:
            if (pong) write(connection, encode_frame(RelayFrame::pong, true, frame.payload));
            break;
        case RelayFrame::close:
            if (connection->sent_close) {
                // Our close was answered: the handshake is complete.
                close_socket(*connection);
            } else if (reply_close) {
                // The reply repeats the client's code without its reason and ends the connection
                // once written. With answer_close off, the frame is only recorded and the socket
                // stays open.
                connection->sent_close = true;
                write(connection, encode_frame(RelayFrame::close, true, close_payload(frame.close_code(), {})),
                      true);
            }
            break;
        case RelayFrame::text:
            // Fragments are not joined: a text frame with fin unset is handed over as it came, and
            // its continuation frames are only recorded.
            if (handler) handler(*owner, connection->index, frame.payload);
            break;
        default:
            break;
        }
    }
};

FakeRelay::FakeRelay(std::shared_ptr<asio::ssl::context> tls) : state_(std::make_shared<State>()) {
    state_->owner = this;
    state_->tls = std::move(tls);
    port_ = listen_on_loopback(state_->acceptor);
    // Needs the owner, TLS context and listening port set above, and is queued before the thread
    // starts so that run() has work and does not return at once.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeRelay::~FakeRelay() {
    // Posted so that the sockets are closed on the thread that uses them, behind actions posted
    // earlier. The join must finish before the state goes away, because the thread and the posted
    // lambdas hold only a raw pointer to it.
    asio::post(state_->io, [state = state_.get()] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        std::lock_guard lock(state->mutex);
        for (auto& connection : state->connections) State::close_socket(*connection);
        state->io.stop();
    });
    state_->thread.join();
}

std::string FakeRelay::url(std::string_view path, std::string_view host) const {
    return fmt::format("{}://{}:{}{}", state_->tls ? "wss" : "ws", host, port_, path);
}

void FakeRelay::accept_upgrades() {
    std::lock_guard lock(state_->mutex);
    state_->mode = State::Mode::accept;
}

void FakeRelay::refuse_upgrades(unsigned status, std::string body) {
    std::lock_guard lock(state_->mutex);
    state_->mode = State::Mode::refuse;
    state_->refuse_status = status;
    state_->refuse_body = std::move(body);
}

void FakeRelay::ignore_upgrades() {
    std::lock_guard lock(state_->mutex);
    state_->mode = State::Mode::ignore;
}

void FakeRelay::answer_pings(bool answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer_pings = answer;
}

void FakeRelay::answer_close(bool answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer_close = answer;
}

void FakeRelay::pause_reading(bool paused) {
    std::lock_guard lock(state_->mutex);
    state_->paused = paused;
}

void FakeRelay::on_text(TextHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->on_text = std::move(handler);
}

void FakeRelay::send_frame(std::uint8_t opcode, bool fin, std::string payload, std::size_t connection) {
    send_raw(encode_frame(opcode, fin, payload), connection);
}

void FakeRelay::send_text(std::string text, std::size_t connection) {
    send_frame(RelayFrame::text, true, std::move(text), connection);
}

void FakeRelay::send_binary(std::string data, std::size_t connection) {
    send_frame(RelayFrame::binary, true, std::move(data), connection);
}

void FakeRelay::send_ping(std::string payload, std::size_t connection) {
    send_frame(RelayFrame::ping, true, std::move(payload), connection);
}

void FakeRelay::send_pong(std::string payload, std::size_t connection) {
    send_frame(RelayFrame::pong, true, std::move(payload), connection);
}

void FakeRelay::send_close(std::optional<std::uint16_t> code, std::string reason, std::size_t connection) {
    auto bytes = encode_frame(RelayFrame::close, true, close_payload(code, reason));
    state_->act(connection, [state = state_.get(), bytes = std::move(bytes)](const auto& target) {
        // Marked before the frame is written, so the client's answer ends the connection in
        // handle() and does not draw a second close frame.
        target->sent_close = true;
        state->write(target, bytes);
    });
}

void FakeRelay::send_raw(std::string bytes, std::size_t connection) {
    state_->act(connection, [state = state_.get(), bytes = std::move(bytes)](const auto& target) {
        state->write(target, bytes);
    });
}

// Queues an empty entry with the close flag, so the socket is closed when its turn in the write
// queue comes.
void FakeRelay::drop(std::size_t connection) {
    // After what was sent before it.
    state_->act(connection, [state = state_.get()](const auto& target) { state->write(target, {}, true); });
}

std::size_t FakeRelay::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections.size();
}

std::vector<RelayUpgrade> FakeRelay::upgrades() const {
    std::lock_guard lock(state_->mutex);
    return state_->upgrades;
}

std::vector<RelayFrame> FakeRelay::frames(std::size_t connection) const {
    // find() locks the mutex by itself, so it has to run before the lock below; the mutex is not
    // recursive.
    auto target = state_->find(connection);
    if (!target) return {};
    std::lock_guard lock(state_->mutex);
    return target->frames;
}

std::vector<std::string> FakeRelay::texts(std::size_t connection) const {
    std::vector<std::string> out;
    for (auto& frame : frames(connection))
        if (frame.opcode == RelayFrame::text) out.push_back(std::move(frame.payload));
    return out;
}

bool FakeRelay::disconnected(std::size_t connection) const {
    auto target = state_->find(connection);
    // An unknown connection counts as not disconnected, so waiting for the end of one that has not
    // arrived yet does not succeed early.
    if (!target) return false;
    std::lock_guard lock(state_->mutex);
    return target->disconnected;
}

Task<bool> FakeRelay::wait_until(std::function<bool()> condition, runtime::Duration limit) const {
    auto deadline = runtime::Clock::now() + limit;
    for (;;) {
        // Tested before the deadline, so the condition is tried at least once even with a limit of
        // zero.
        if (condition()) co_return true;
        if (runtime::Clock::now() >= deadline) co_return false;
        co_await runtime::sleep_for(std::chrono::milliseconds(2));
    }
}

// Shared by the FakeDispatch and its callbacks, so a callback can outlive the FakeDispatch it came
// from.
struct FakeDispatch::State {
    struct Gate {
        runtime::SharedResult<Outcome> outcome;
        std::size_t waiting = 0;
    };
    mutable std::mutex mutex;
    Answer answer;
    std::vector<Call> calls;
    std::map<std::string, Gate> gates;

    // Creates the gate on first use, from whichever side comes first, so a release can precede the
    // call it is for. The caller must hold the mutex.
    Gate& gate(const std::string& name) { return gates[name]; }
};

FakeDispatch::FakeDispatch() : state_(std::make_shared<State>()) {
    state_->answer = [](const Call& call) -> Outcome {
        return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", call.method}}})}};
    };
}

namespace {

// The state and call are taken by value and so live in the coroutine frame, which keeps them valid
// while the call is suspended at a gate, even if the callback is gone by then.
runtime::Task<FakeDispatch::Outcome> dispatch_call(std::shared_ptr<FakeDispatch::State> state, FakeDispatch::Call call) {
    std::optional<runtime::SharedResult<FakeDispatch::Outcome>> gate;
    FakeDispatch::Answer answer;
    {
        std::lock_guard lock(state->mutex);
        // Recording the call and counting it at the gate happen under one lock, so a test that
        // sees waiting() reach 1 also finds the call in calls().
        state->calls.push_back(call);
        if (call.params.is_object() && call.params.contains("gate") && call.params["gate"].is_string()) {
            auto& entry = state->gate(call.params["gate"].get<std::string>());
            ++entry.waiting;
            gate = entry.outcome;
        } else {
            answer = state->answer;
        }
    }
    // The answer function runs outside the lock, so it may call back into the FakeDispatch.
    if (!gate) co_return answer(call);
    auto waiting = gate->wait();
    auto outcome = co_await std::move(waiting);
    co_return outcome;
}

}  // namespace

FakeDispatch::Callback FakeDispatch::callback() const {
    return [state = state_](std::string slug, std::string method, nlohmann::json params) {
        return dispatch_call(state, Call{std::move(slug), std::move(method), std::move(params)});
    };
}

void FakeDispatch::set_answer(Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer = std::move(answer);
}

void FakeDispatch::release(const std::string& gate, Outcome outcome) {
    runtime::SharedResult<Outcome> result;
    {
        std::lock_guard lock(state_->mutex);
        result = state_->gate(gate).outcome;
    }
    // Set after unlocking, so whatever this wakes does not run under the mutex.
    result.set(std::move(outcome));
}

void FakeDispatch::release_all() {
    std::vector<runtime::SharedResult<Outcome>> results;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [name, gate] : state_->gates) results.push_back(gate.outcome);
    }
    // Gates first named after the copies were taken are not released.
    for (auto& result : results) result.set(nlohmann::json::object());
}

std::vector<FakeDispatch::Call> FakeDispatch::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::size_t FakeDispatch::waiting(const std::string& gate) const {
    std::lock_guard lock(state_->mutex);
    // Looks the gate up without gate(), which would create it.
    auto it = state_->gates.find(gate);
    return it == state_->gates.end() ? 0 : it->second.waiting;
}

}  // namespace drevon_connector_core::testing
