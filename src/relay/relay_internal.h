// The relay client's shared state and the pieces its files share. Only the
// relay folder, its tests and its fuzz targets include this, and the tick
// benchmark, which fills the member list without a network.
#pragma once

#include "audio/audio.h"
#include "base/clock.h"
#include "platform/websocket.h"
#include "relay/relay.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

enum class RelayPhase : int32_t { Idle = 0, Connecting = 1, Connected = 2, RetryWait = 3 };

// What the last "join" or "leave" announced: an intent without its server.
struct AnnouncedState {
    std::string room;
    bool echo = false;
    std::string name;
    std::string account;
    uint32_t agent = 0;
    bool muted = false;
    bool deafened = false;
    bool operator==(const AnnouncedState&) const = default;
};

// The one relay client. Everything but socket is guarded by relay_lock;
// socket by handle_lock. The two are never held together, and neither while
// the audio side is called.
struct RelayClient {
    std::mutex relay_lock;
    std::condition_variable relay_wakeup;
    bool running = false;
    // Written by relay_start before the threads start and by relay_stop after
    // they are joined.
    std::shared_ptr<WebSocketSession> session;
    std::optional<RelayIntent> intent; // from the render thread
    RelayPhase phase = RelayPhase::Idle;
    int32_t connected_server = -1;           // -1 without an open WebSocket
    std::optional<AnnouncedState> announced; // sender thread
    std::optional<uint32_t> own_id;          // connection thread, from "welcome"
    std::vector<RoomMember> members;         // connection thread; emptied by a "leave"
    int64_t last_heard = 0;                  // steady ns
    int64_t last_control_send = 0;           // steady ns
    std::string last_error;                  // never cleared while running
    std::deque<std::string> voice_out;       // at most relay_voice_queue_limit frames
    // When the threads wait for a deadline, its time (steady ns), else 0: lets
    // tests with an injected clock see where a thread stands.
    int64_t sender_deadline = 0;
    int64_t retry_deadline = 0;

    std::mutex handle_lock;
    std::shared_ptr<WebSocket> socket; // the current attempt's connection

    std::thread connection_thread;
    std::thread sender_thread;
};
extern RelayClient relay;

// Connected, and the last control message joined a room: relay_lock held.
inline bool in_announced_room() {
    return relay.phase == RelayPhase::Connected && relay.announced &&
           !relay.announced->room.empty();
}

constexpr size_t relay_voice_queue_limit = 10;
constexpr size_t relay_message_limit = 16384;
constexpr int64_t relay_control_interval_ns = 600'000'000;
constexpr int64_t relay_silence_limit_ns = 20'000'000'000;

// Protocol: the control messages and the rules for what arrives.
std::string write_join(const AnnouncedState& state);
std::string write_leave();
void accept_text(std::string_view text);
void accept_binary(const uint8_t* bytes, size_t count);

// Connection: closes the current attempt's connection, if any (handle_lock).
void close_socket();
// Waits on relay_wakeup until the injected clock reaches deadline() or done()
// holds; a deadline of 0 waits without one. Both are asked again after every
// wake-up, so a deadline may move. The real wait only bounds each sleep: the
// time that counts is steady_now_ns().
template <class Deadline, class Done>
void relay_wait(std::unique_lock<std::mutex>& hold, Deadline deadline, Done done) {
    while (!done()) {
        int64_t until = deadline();
        if (until == 0) {
            relay.relay_wakeup.wait(hold);
            continue;
        }
        int64_t now = steady_now_ns();
        if (now >= until) return;
        relay.relay_wakeup.wait_for(hold, std::chrono::nanoseconds(until - now));
    }
}

void connection_thread_main();
void sender_thread_main();

// The server table: the built-in entry, then the one MURMELO_RELAY names.
std::vector<RelayServer> build_relay_servers();
// "ws://host:port" or "wss://host:port" (the port may be left out; an IPv6
// address goes in brackets), labelled with the text after the scheme; nothing
// when the text is not like that.
std::optional<RelayServer> parse_relay_address(std::string_view address);

// The audio side as the relay calls it; tests install their own.
struct RelayAudio {
    void (*push_voice)(uint32_t speaker, VoicePosition position, const uint8_t* packet,
                       size_t length);
    void (*keep_speakers)(const std::vector<uint32_t>& ids);
    void (*remove_all_speakers)();
};
const RelayAudio& relay_audio();
// For tests: null restores the audio engine.
void set_relay_audio_for_testing(const RelayAudio* audio);
// For tests: replaces the server table; only while the client is stopped.
void set_relay_servers_for_testing(const std::vector<RelayServer>& servers);
// For tests with an injected clock: wakes both threads to look at the time.
void wake_relay_for_testing();
