// The relay client's record and the pieces its files share. Only the relay
// folder, its tests and its fuzz targets include this, and the tick
// benchmark, which fills the member list without a network.
#pragma once

#include "base/account_identifier.h"
#include "base/clock.h"
#include "base/guard.h"
#include "base/module.h"
#include "base/voice.h"
#include "platform/sha256.h"
#include "platform/websocket.h"
#include "relay/relay.h"
#include "relay/wire.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

enum class RelayPhase : int32_t { Idle = 0, Connecting = 1, Connected = 2, RetryWait = 3 };

// What one connection has learned and queued; forgotten, = {}, whenever it ends.
struct RelayConnection {
    int32_t server = -1; // table index of the open WebSocket; -1 without one
    // What the last "join" or "leave" announced: an intent without its server
    // and position (announced_part). Sender thread.
    std::optional<RelayIntent> announced;
    std::optional<uint32_t> own_id;    // connection thread, from "welcome"
    std::vector<RoomMember> members;   // connection thread; emptied by a "leave"
    std::deque<std::string> voice_out; // at most relay_voice_queue_limit_frames
};

// Everything relay_lock guards; relay_start begins from {}.
struct RelayState {
    bool running = false;
    std::optional<RelayIntent> intent; // from the render thread
    RelayPhase phase = RelayPhase::Idle;
    RelayConnection connection;
    int64_t last_heard_ns = 0;        // steady clock
    int64_t last_control_send_ns = 0; // steady clock
    std::string last_error;           // never cleared while running
    // The transport's failure behind last_error; None for a reason of the
    // client's or the relay's own (an HTTP answer, a close, too long).
    WebSocketFailure last_error_kind = WebSocketFailure::None;
    // When the threads wait for a deadline, its time (steady ns), else 0: lets
    // tests with an injected clock see where a thread stands.
    int64_t sender_deadline_ns = 0;
    int64_t retry_deadline_ns = 0;
};

// The account id's computation, with its cache and hash passed in (account_id
// passes the record's cache and the platform's hash; tests their own).
using Sha256Function = std::optional<Sha256Digest> (*)(std::span<const uint8_t> bytes);

// The last identifier seen (or none) and the id made from it.
struct AccountIdCache {
    std::optional<AccountIdentifier> input;
    std::string result;
};

// The id for the identifier: the cached one while the identifier is what it
// was, else hashed anew (empty when it is absent or the hash fails).
std::string account_id_for(AccountIdCache& cache,
                           const std::optional<AccountIdentifier>& identifier,
                           Sha256Function sha256);

// The relay client of one load, in the module record. state is guarded by
// relay_lock, socket by handle_lock. The two are never held together, and
// neither while the audio side is called.
struct RelayClient {
    std::mutex relay_lock;
    std::condition_variable relay_wakeup;
    RelayState state;
    // Written by relay_start before the threads start, and session by
    // relay_stop after they are joined; status reads session under
    // relay_lock, the threads and the render thread read config.
    std::shared_ptr<WebSocketSession> session;
    RelayConfig config;

    std::mutex handle_lock;
    std::shared_ptr<WebSocket> socket; // the current attempt's connection

    // Started by relay_start, each with this record, and joined by relay_stop
    // (the host's load and unload thread).
    std::thread connection_thread;
    std::thread sender_thread;
    // A failure in either thread ends the connection and leaves both threads
    // idle until the next start, which clears it; relay_stop still joins them.
    FailureGuard guard{"relay"};

    AccountIdCache account_cache; // render thread only
};

// Whether the threads are to go on working: relay_lock held, or from the
// thread that holds it.
inline bool relay_working(const RelayClient& relay) {
    return relay.state.running && !relay.guard.failed.load();
}

// The current module's relay client: for the boundary's functions, which the
// tick, the options panel and the capture chain call without a context. The
// threads have theirs from the start.
inline RelayClient& relay_client() {
    return *current_module()->relay;
}

// The part of an intent that "join" and "leave" announce: all but the
// server and the position, so that walking announces nothing.
inline RelayIntent announced_part(const RelayIntent& intent) {
    RelayIntent part = intent;
    part.server = -1;
    for (float& axis : part.position) axis = 0;
    return part;
}

// Connected, and the last control message joined a room: relay_lock held.
inline bool in_announced_room(const RelayState& state) {
    return state.phase == RelayPhase::Connected && state.connection.announced &&
           !state.connection.announced->room.empty();
}

constexpr size_t relay_voice_queue_limit_frames = 10;
constexpr size_t relay_message_limit_bytes = relay_wire::largest_message_bytes;
constexpr int64_t relay_control_interval_ns = 600'000'000;
constexpr int64_t relay_silence_limit_ns = 20'000'000'000;

// Protocol: the control messages and the rules for what arrives.
std::string write_join(const RelayIntent& announced);
std::string write_leave();
void accept_text(RelayClient& relay, std::string_view text);
void accept_binary(RelayClient& relay, const uint8_t* bytes, size_t count);

// Connection: closes the current attempt's connection, if any (handle_lock).
void close_socket(RelayClient& relay);
// Waits on relay_wakeup until the injected clock reaches deadline() or done()
// holds; a deadline of 0 waits without one. Both are asked again after every
// wake-up, so a deadline may move. The real wait only bounds each sleep: the
// time that counts is steady_now_ns().
template <class Deadline, class Done>
void relay_wait(RelayClient& relay, std::unique_lock<std::mutex>& hold, Deadline deadline,
                Done done) {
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

void connection_thread_main(RelayClient& relay);
void sender_thread_main(RelayClient& relay);

// "ws://host:port" or "wss://host:port" (the port may be left out; an IPv6
// address goes in brackets), labelled with the text after the scheme; nothing
// when the text is not like that.
std::optional<RelayServer> parse_relay_address(std::string_view address);
