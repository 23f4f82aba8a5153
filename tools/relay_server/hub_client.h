// One connected client as the hub keeps it: a few small records, each with
// a note of who touches it. "The hub" is the calls of relay_hub.h, "the
// network layer" the server's session of the client; both run on the
// server's one thread, so no record has a lock.
#pragma once

#include "join.h"
#include "shared_frame.h"
#include "token_bucket.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace relay_server {

// WebSocket close codes the hub asks for when it drops a client; 0 asks for a
// plain close of the socket without a closing handshake.
inline constexpr uint16_t close_hard = 0;
inline constexpr uint16_t close_going_away = 1001;
inline constexpr uint16_t close_policy = 1008;
inline constexpr uint16_t close_too_big = 1009;

// What to write to a client.
enum class OutKind : uint8_t { Control, Room, Ping, Voice };
struct OutMessage {
    SharedFrame frame;
    OutKind kind = OutKind::Control;
    bool binary() const { return kind == OutKind::Voice; }
    std::string_view payload() const { return frame.payload(); }
};

// What waits to be written to the client, and whether it is to be closed.
// The hub queues and drops; the network layer takes messages with
// hub_next_message and, when woken with close_requested, reads the code and
// reason. Every frame relayed to the client touches the fields up to
// control, which therefore lie side by side at the start of the client.
struct Outbox {
    bool close_requested = false;
    bool wake_queued = false; // in hub.to_wake
    // The network layer's hook: called after a hub call that gave this
    // client something to write or asked to close it.
    void (*wake)(void* user) = nullptr;
    void* user = nullptr;
    std::deque<OutMessage> voice;
    size_t voice_bytes = 0;
    int64_t last_queued_ns = 0;
    uint64_t voice_written = 0; // voice frames handed to the network layer
    std::deque<OutMessage> control;
    uint64_t voice_lost = 0; // voice frames dropped from the full queue
    uint16_t close_code = close_hard;
    std::string close_reason;
};

// The client's room and the fields of its last accepted "join": written by
// the hub's join and leave handling, read for room lists and log lines.
struct Announced {
    bool in_room = false;
    JoinFields fields; // its room is the client's while in_room
    std::string entry; // this member's object inside a "room" list
    // When it came into the room, on a clock that the processes of a
    // cluster share; lists are ordered by it.
    int64_t stamp = 0;
    // A change of its fields waits for a token of buckets.changes (or for a
    // list that another change sends).
    bool change_pending = false;
};

// The rates the client is held to, full at its connection: the hub's
// receive calls take from control, voice and frames, a change of its
// announced fields from changes.
struct ClientBuckets {
    TokenBucket control; // text messages, WebSocket pings and pongs
    TokenBucket voice;   // binary messages
    TokenBucket frames;  // every WebSocket frame, fragments too
    TokenBucket changes; // changes of its fields that send its room a list
};

// Whether the client is still there. The hub's receive calls write
// last_received_ns and clear ws_ping_sent; hub_write_blocked and
// hub_write_done, which the network layer calls, write the blocked fields;
// hub_tick's checks read all of it and ask for a WebSocket ping, which the
// network layer sends and clears ws_ping_wanted for.
struct Liveness {
    int64_t last_received_ns = 0; // the last whole message, or a pong to the relay's ping
    bool write_blocked = false;   // the connection has not taken everything it was given
    int64_t blocked_since_ns = 0;
    bool ws_ping_sent = false;   // since the last thing received
    bool ws_ping_wanted = false; // the network layer should send one
};

// The client's voice counts for its tally line, and when the lines about
// its losses and its rate were last written; the hub's voice handling.
struct VoiceTally {
    uint64_t received = 0;  // voice frames from it that the relay took
    uint64_t over_rate = 0; // voice frames from it dropped for the rate
    int64_t last_loss_log_ns = 0;
    bool loss_logged = false;
    int64_t last_rate_log_ns = 0;
    bool rate_logged = false;
};

struct HubClient {
    Outbox outbox;
    uint32_t id = 0;
    std::string peer; // the address, for log lines
    Announced announced;
    ClientBuckets buckets;
    Liveness liveness;
    VoiceTally tally;
    size_t check_index = 0; // its place in hub.check_groups[id % check_group_count]
};

} // namespace relay_server
