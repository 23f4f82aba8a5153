// The relay's logic without sockets: connected clients, rooms, the messages
// each client is owed and the limits. The network layer (relay_server.h), the
// tests and the fuzzer drive it with what a client sent and the time, and take
// from it what to write to each client. Single-threaded: one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay_server {

// Wire sizes of the relay protocol.
inline constexpr size_t kLargestOutgoing = 16384; // no message the relay sends is larger
inline constexpr size_t kPositionBytes = 12;      // x, y, z floats in front of the packet
inline constexpr size_t kLargestOpus = 1275;
inline constexpr size_t kSmallestFrame = kPositionBytes + 1;
inline constexpr size_t kLargestFrame = kPositionBytes + kLargestOpus;
inline constexpr size_t kRoomKeyDigits = 16;

inline constexpr int64_t kNsPerMs = 1'000'000;
inline constexpr int64_t kNsPerSecond = 1'000'000'000;

// WebSocket close codes the hub asks for when it drops a client; 0 asks for a
// plain close of the socket without a closing handshake.
inline constexpr uint16_t kCloseHard = 0;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kClosePolicy = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;

struct HubLimits {
    // Largest incoming message after reassembly; a larger one drops the client.
    size_t largest_incoming = 4096;
    // Token buckets per client: sustained rate and burst. Going over either
    // drops the client.
    double control_per_second = 5.0;
    double control_burst = 10.0;
    double voice_per_second = 100.0;
    double voice_burst = 100.0;
    // Voice frames waiting for one client, in bytes; over it the oldest go.
    size_t voice_queue_bytes = 32768;
    // Control messages waiting for one client; over it the client is dropped.
    size_t control_queue_messages = 16;
    // Members of one room; a room also never grows past one list message of
    // kLargestOutgoing bytes.
    size_t room_size = 100;
    size_t name_bytes = 64;
    size_t account_bytes = 64;
    // A {"t":"ping"} to a member that was sent nothing for this long.
    int64_t keepalive_ns = 5 * kNsPerSecond;
    // Nothing received (not even a pong) for this long drops the client; a
    // WebSocket ping goes out after half of it.
    int64_t idle_ns = 60 * kNsPerSecond;
    // One write outstanding for this long drops the client.
    int64_t stall_ns = 15 * kNsPerSecond;
};

// What to write to a client. Shared: one relayed frame is one buffer for all
// the members it goes to.
enum class OutKind : uint8_t { Control, Room, Ping, Voice };
struct OutMessage {
    std::shared_ptr<const std::string> bytes;
    OutKind kind = OutKind::Control;
    bool binary() const { return kind == OutKind::Voice; }
};

struct TokenBucket {
    double tokens = 0;
    int64_t last_ns = 0;
};

struct HubClient {
    uint32_t id = 0;
    std::string peer; // the address, for log lines
    // Room and the announced fields; a room key is kept as its 64-bit value.
    bool in_room = false;
    uint64_t room = 0;
    bool echo = false;
    std::string name;
    std::string account;
    uint32_t agent = 0;
    bool muted = false;
    bool deafened = false;
    std::string entry; // this member's object inside a "room" list
    TokenBucket control_bucket;
    TokenBucket voice_bucket;
    int64_t last_received_ns = 0;
    int64_t last_queued_ns = 0;
    bool writing = false;
    int64_t write_started_ns = 0;
    bool ws_ping_sent = false;   // since the last thing received
    bool ws_ping_wanted = false; // the network layer should send one
    std::deque<OutMessage> control_out;
    std::deque<OutMessage> voice_out;
    size_t voice_out_bytes = 0;
    bool close_requested = false;
    uint16_t close_code = kCloseHard;
    std::string close_reason;
    uint64_t frames_lost = 0;    // voice frames dropped from this client's queue
    uint64_t voice_received = 0; // voice frames from it that the relay took
    uint64_t voice_written = 0;  // voice frames handed to the network layer for it
    int64_t last_loss_log_ns = 0;
    bool loss_logged = false;
    // The network layer's hook: called after a hub call that gave this client
    // something to write or asked to close it.
    void (*wake)(void* user) = nullptr;
    void* user = nullptr;
    bool wake_queued = false;
};

struct HubRoom {
    std::vector<HubClient*> members; // in the order they joined
    size_t entry_bytes = 0;          // sum of the members' entries
};

struct HubStats {
    uint64_t frames_in = 0;        // binary messages received
    uint64_t frames_relayed = 0;   // frames queued to a receiver
    uint64_t frames_ignored = 0;   // wrong size or sender in no room
    uint64_t frames_lost = 0;      // dropped from a full queue
    uint64_t messages_written = 0; // messages handed to the network layer
    uint64_t clients_dropped = 0;
};

struct Hub {
    HubLimits limits;
    // Where log lines go; null drops them.
    std::function<void(const std::string&)> log;
    bool quiet = false; // no per-client lines (while stopping)
    std::unordered_map<uint32_t, std::unique_ptr<HubClient>> clients;
    std::unordered_map<uint64_t, HubRoom> rooms;
    uint32_t next_id = 1;
    int64_t now_ns = 0; // the time of the latest call
    std::vector<HubClient*> to_wake;
    std::vector<HubClient*> to_leave; // dropped, still to be taken out of their rooms
    HubStats stats;
};

// A new client after its WebSocket upgrade: gives it an id and queues its
// "welcome" (without calling `wake`: the caller starts writing itself). The
// hub owns the record until hub_disconnect.
HubClient* hub_connect(Hub& hub, std::string peer, int64_t now_ns, void (*wake)(void*) = nullptr,
                       void* user = nullptr);
// The connection ended: leaves the room and forgets the client. `reason`
// is for the log line.
void hub_disconnect(Hub& hub, uint32_t id, std::string_view reason);
// One text or binary message from a client.
void hub_receive_text(Hub& hub, HubClient& client, std::string_view text, int64_t now_ns);
void hub_receive_binary(Hub& hub, HubClient& client, const uint8_t* data, size_t length,
                        int64_t now_ns);
// Any other sign of life (a WebSocket ping or pong).
void hub_note_activity(Hub& hub, HubClient& client, int64_t now_ns);
// A WebSocket ping or pong: a sign of life that counts against the control
// rate. False when the client went over it; nothing else changes and nobody
// is woken (it is called while the frame is read), so the caller drops the
// client with hub_drop afterwards.
bool hub_receive_control_frame(Hub& hub, HubClient& client, int64_t now_ns);
// The text of a drop for going over the control rate.
std::string control_rate_reason(const HubLimits& limits);
// Keep-alive pings, idle and stalled clients; call it often (every 250 ms).
void hub_tick(Hub& hub, int64_t now_ns);
// The next message to write to the client (control messages first), and
// marks a write as outstanding; none while one is or when nothing is queued.
std::optional<OutMessage> hub_next_message(Hub& hub, HubClient& client, int64_t now_ns);
// The write that hub_next_message handed out has finished.
void hub_write_done(Hub& hub, HubClient& client);
// Asks the network layer to close the client, with a log line
// "relay: dropping client {} ({}): {}". It leaves its room at the end of the
// current hub call and receives nothing more.
void hub_drop(Hub& hub, HubClient& client, uint16_t close_code, std::string reason);
// Asks the network layer to close every client (the relay is stopping).
void hub_close_all(Hub& hub, uint16_t close_code, const std::string& reason);
HubClient* hub_find(Hub& hub, uint32_t id);
// "relay: client {} ({}, name \"{}\") voice frames: {} received, {} written",
// logged when a client goes; the relay logs it for every client still there
// when it stops.
void hub_log_voice_tally(Hub& hub, const HubClient& client);

// Helpers, also for tests.
bool parse_room_key(std::string_view text, uint64_t& key);
std::string format_room_key(uint64_t key);
// The room list message for the room, as it would be sent now.
std::string room_list_message(const HubRoom& room);

} // namespace relay_server
