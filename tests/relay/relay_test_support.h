// What the relay tests share: a captured log, a recording stand-in for the
// audio side, an injected clock, and a scripted WebSocket peer that plays the
// relay (or a broken one) on loopback. The log, the clock and the relay
// client are the current module's: each test makes a fresh one (TestModule).
#pragma once

#include "base/log.h"
#include "relay/relay_internal.h"
#include "test_module.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The current module's host log, kept line by line ("W: ..." or "I: ...").
void capture_log();
std::vector<std::string> logged_lines();
size_t count_logged(const std::string& line);

// What reached the audio side.
struct PushedVoice {
    uint32_t speaker = 0;
    VoicePosition position;
    std::string packet;
};
struct AudioRecord {
    std::vector<PushedVoice> voices;
    std::vector<std::vector<uint32_t>> kept;
    int removed_all = 0;
};
AudioRecord audio_record();
void clear_audio_record();
// A config whose audio side records into audio_record (cleared here).
RelayConfig recording_config(std::vector<RelayServer> servers);

// The current module's clock, injected: starts far from zero, moves only
// when told; moving it wakes the relay's threads.
void use_test_clock(int64_t start_ns = 1'000'000'000'000);
int64_t test_now();
void advance_clock_ms(int64_t milliseconds);
void advance_clock_ns(int64_t nanoseconds);
void use_system_clock();
// Wakes both relay threads to look at the time and the state.
void wake_relay_threads();

// Polls cond every millisecond for up to timeout (real time).
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The current relay client's shared state, read under its lock.
template <class Read>
auto relay_state(Read read) {
    RelayClient& relay = relay_client();
    std::lock_guard hold(relay.relay_lock);
    return read(relay.state);
}

RelayIntent intent_for(std::string room, int32_t server = 0);

// A certificate authority and server certificates made with the openssl
// command in a fresh folder.
struct TestCertificates {
    std::string folder;
    std::string ca_file;
    std::string cert_file; // for "localhost" and 127.0.0.1
    std::string key_file;
};
TestCertificates make_test_certificates();

struct PeerMessage {
    bool text = false;
    std::string data;
    int64_t at = 0;                                // test clock at arrival
    std::chrono::steady_clock::time_point arrived; // real time
};

struct PeerRequest {
    std::string method, target, user_agent;
    bool subprotocol = false;
};

// A WebSocket peer on 127.0.0.1 with a free port. Accepts any number of
// connections; everything is said to and heard from the latest one.
struct ScriptedPeer {
    enum class Mode { WebSocket, Http403, NoAnswer };
    explicit ScriptedPeer(Mode mode = Mode::WebSocket, const TestCertificates* tls = nullptr);
    ~ScriptedPeer();

    uint16_t port() const { return port_number; }
    RelayServer server(const std::string& label = "Test") const;
    size_t connections();
    bool wait_connections(size_t count);
    // NoAnswer: waits until a client has sent its first bytes, so that it
    // waits in its handshake.
    bool wait_request();
    // The next message of the latest connection, waiting up to timeout.
    std::optional<PeerMessage>
    next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when nothing arrives within the time.
    bool quiet_for(std::chrono::milliseconds time);
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    // Drops the latest connection's TCP connection.
    void drop();
    // Sends a WebSocket close frame on the latest connection.
    void close_websocket();
    // Writes bytes as they are on the latest (plain) connection's TCP
    // stream, past the WebSocket: a frame no library would send.
    void send_raw(const std::string& bytes);
    std::vector<PeerRequest> seen_requests();

    struct Connection;
    Mode mode;
    boost::asio::io_context io;
    std::optional<boost::asio::ssl::context> tls_context;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    uint16_t port_number = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Connection>> accepted;
    std::deque<PeerMessage> inbox; // of the latest connection
    std::vector<PeerRequest> requests;
    bool heard_request = false;
    std::thread thread;
};

// A voice frame as the relay forwards it: speaker id, position, packet.
std::string relayed_frame(uint32_t speaker, float x, float y, float z, const std::string& packet);
