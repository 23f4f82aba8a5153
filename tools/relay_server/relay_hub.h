// The relay's logic without sockets: connected clients, rooms, the messages
// each client is owed and the limits. The network layer (relay_server.h), the
// tests and the fuzzer drive it with what a client sent and the time, and take
// from it what to write to each client. Single-threaded: one caller at a time.
// Its records: a client (hub_client.h), a room and its list (room_list.h), a
// join as read (join.h); the wire's layout is relay/wire.h.
//
// In a cluster (cluster.h joins the processes through NATS) the hub also
// keeps the members that the other processes hold in each of its rooms, from
// their room states, and hands the network layer what the others must hear:
// its own room states and its talkers' frames (cluster_wire.h).
#pragma once

#include "cluster_wire.h"
#include "hub_client.h"
#include "relay/wire.h"
#include "room_list.h"
#include "token_bucket.h"

#include <array>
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

inline constexpr int64_t ns_per_ms = 1'000'000;
inline constexpr int64_t ns_per_second = 1'000'000'000;

// Clients are checked (keep-alive, idle, stalled) in this many groups, one
// group after the other over one check interval, so that clients that came
// together are not all pinged together.
inline constexpr int64_t check_group_count = 64;

struct HubLimits {
    // Largest incoming message after reassembly; a larger one drops the client.
    size_t largest_incoming = 4096;
    // Token buckets per client: sustained rate and burst. Going over the
    // control rate drops the client.
    double control_per_second = 5.0;
    double control_burst = 10.0;
    // Voice frames over this rate are dropped and counted; the burst covers
    // the frames that a network stall of a few seconds holds back and then
    // delivers at once.
    double voice_per_second = 100.0;
    double voice_burst = 300.0;
    // Every WebSocket frame (fragments and control frames too) counts here;
    // a client far beyond any honest one is dropped.
    double frames_per_second = 1000.0;
    double frames_burst = 2000.0;
    // Changes of a member's announced fields that send its room a new list;
    // further changes are kept and shown with the next list.
    double changes_per_second = 1.0;
    double changes_burst = 5.0;
    // A room gets at most one list per interval, with the latest state (a
    // list to a room of 100 is 100 writes of 9 KiB).
    int64_t list_interval_ns = 500 * ns_per_ms;
    // Voice frames waiting for one client, in bytes; over it the oldest go.
    size_t voice_queue_bytes = 32768;
    // Control messages waiting for one client; over it the client is dropped.
    size_t control_queue_messages = 16;
    // Members of one room; a room also never grows past one list message of
    // relay_wire::largest_message_bytes bytes.
    size_t room_size = 100;
    size_t name_bytes = 64;
    size_t account_bytes = 64;
    // A {"t":"ping"} to a client that was sent nothing for about this long
    // (within half a check interval either way).
    int64_t keepalive_ns = 5 * ns_per_second;
    // Nothing received (no message, no pong to the relay's ping) for this
    // long drops the client; a WebSocket ping goes out after half of it.
    int64_t idle_ns = 60 * ns_per_second;
    // Bytes that the connection did not take for this long drop the client.
    int64_t stall_ns = 15 * ns_per_second;
    // Every client is looked at once per interval (keep-alive, idle, stall).
    int64_t check_interval_ns = 1 * ns_per_second;
    // Per-event log lines: sustained rate and burst; above it the lines are
    // counted and summarised every log_summary_ns.
    double log_per_second = 100.0;
    double log_burst = 1000.0;
    int64_t log_summary_ns = 10 * ns_per_second;
};

struct HubStats {
    uint64_t frames_in = 0;        // binary messages received
    uint64_t frames_relayed = 0;   // frames queued to a receiver
    uint64_t frames_ignored = 0;   // wrong size or sender in no room
    uint64_t frames_over_rate = 0; // above a sender's voice rate
    uint64_t frames_lost = 0;      // dropped from a full queue
    uint64_t lists_sent = 0;       // room lists built (each to every member)
    uint64_t messages_written = 0; // messages handed to the network layer
    uint64_t frames_written = 0;   // of them voice frames
    uint64_t clients_dropped = 0;
    uint64_t log_lines_left_out = 0;
    // Cluster only.
    uint64_t frames_from_cluster = 0; // voice frames of other processes' talkers taken
    uint64_t frames_to_cluster = 0;   // own talkers' frames handed to the cluster
    uint64_t frames_unknown = 0;      // from a talker or for a room this process does not know
    uint64_t states_sent = 0;
    uint64_t states_received = 0;
    uint64_t nodes_lost = 0;      // processes that went silent or came back as new ones
    uint64_t members_evicted = 0; // local members past a room's cap once the others' came in
};

// Kinds of per-event log lines, for the summary of those left out.
enum class LogKind : uint8_t {
    Connected,
    Joined,
    Refused,
    Dropped,
    SlowReader,
    OverRate,
    Tally,
    Disconnected,
    Handshake,
    Http,
    Count
};

struct LogBudget {
    TokenBucket bucket;
    bool started = false;
    int64_t window_start_ns = 0;
    std::array<uint64_t, static_cast<size_t>(LogKind::Count)> left_out{};
    uint64_t left_out_total = 0;
};

// What the hub asks of the cluster's network side; each call is made on the
// hub's thread, in order.
struct ClusterHooks {
    void* user = nullptr;
    // The room got its first member of this process (true) or lost its last:
    // hear the room's messages from now on, or no more.
    void (*subscribe)(void* user, uint64_t room, bool on) = nullptr;
    // A message for the other processes in the room (encoded, cluster_wire.h);
    // voice may be dropped on the way, a room state may not.
    void (*publish)(void* user, uint64_t room, std::string payload, bool voice) = nullptr;
};

// Another process as this one last heard of it.
struct ClusterNode {
    uint64_t instance = 0;
    int64_t heard_ns = 0;
};

struct HubCluster {
    uint16_t node = 0; // this process's node number; 0: a relay on its own
    uint64_t instance = 0;
    // The hub's clock (now_ns) plus this is the wall clock that stamps
    // joins, which every process compares alike.
    int64_t wall_offset_ns = 0;
    int64_t last_stamp = INT64_MIN;
    uint32_t next_local = 1; // the counter of this process's ids
    // A room's own state goes out at most once per interval (changes in
    // between go out together), and again after `refresh_ns` without one, so
    // that a lost message cannot leave a stale member for long.
    int64_t state_interval_ns = 100 * ns_per_ms;
    // A room this process opens sends its first list this long after, once
    // the others' states had time to come (NATS answers within a few ms; the
    // rest is for a busy machine).
    int64_t sync_ns = 250 * ns_per_ms;
    int64_t refresh_ns = 10 * ns_per_second;
    // A process not heard for this long is gone, with its members; a room
    // state not refreshed for three refreshes too.
    int64_t node_timeout_ns = 3 * ns_per_second;
    ClusterHooks hooks;
    std::unordered_map<uint16_t, ClusterNode> nodes;
    std::vector<uint64_t> states_due;
    std::deque<std::pair<int64_t, uint64_t>> refreshes; // (when, room), in time order
    int64_t last_sweep_ns = INT64_MIN / 2;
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
    std::array<std::vector<HubClient*>, static_cast<size_t>(check_group_count)> check_groups;
    bool checks_started = false;
    int64_t checks_done = 0;         // groups looked at so far, counted from time 0
    std::vector<uint64_t> lists_due; // rooms with list_due
    std::vector<uint32_t> changes_pending;
    LogBudget log_budget;
    SharedFrame ping; // the keep-alive, made once
    HubStats stats;
    HubCluster cluster;
};

// A new client after its WebSocket upgrade: gives it an id and queues its
// "welcome" (without calling `wake`: the caller starts writing itself). The
// hub owns the record until hub_disconnect.
HubClient* hub_connect(Hub& hub, std::string peer, int64_t now_ns, void (*wake)(void*) = nullptr,
                       void* user = nullptr);
// The connection ended: leaves the room and forgets the client. `reason`
// is for the log line.
void hub_disconnect(Hub& hub, uint32_t id, std::string_view reason);
// One whole text or binary message from a client.
void hub_receive_text(Hub& hub, HubClient& client, std::string_view text, int64_t now_ns);
void hub_receive_binary(Hub& hub, HubClient& client, const uint8_t* data, size_t length,
                        int64_t now_ns);
// WebSocket frames of any kind as they arrive (before their messages are
// whole). False when the client went over the frame rate; nothing else
// changes and nobody is woken (it is called while the frames are read), so
// the caller drops the client with hub_drop afterwards.
bool hub_receive_frames(Hub& hub, HubClient& client, size_t frames, int64_t now_ns);
// A WebSocket ping or pong: counts against the control rate, and a pong
// that answers the relay's ping is a sign of life. False when the client
// went over the rate; as with hub_receive_frames, the caller drops it.
bool hub_receive_control_frame(Hub& hub, HubClient& client, bool pong, int64_t now_ns);
// The texts of the drops for going over the control and the frame rate.
std::string control_rate_reason(const HubLimits& limits);
std::string frame_rate_reason(const HubLimits& limits);
// Keep-alive pings, idle and stalled clients, room lists that were held
// back; call it often (check_group_count times per check interval, or more).
void hub_tick(Hub& hub, int64_t now_ns);
// Takes the next message to write to the client (control messages first);
// none when nothing is queued or the client is being closed.
std::optional<OutMessage> hub_next_message(Hub& hub, HubClient& client);
// The connection did not take all that it was given (its writes are
// blocked since now_ns, unless they were already), and it did again.
void hub_write_blocked(Hub& hub, HubClient& client, int64_t now_ns);
void hub_write_done(Hub& hub, HubClient& client);
// Asks the network layer to close the client, with a log line
// "relay: dropping client {} ({}): {}". It leaves its room at the end of the
// current hub call and receives nothing more.
void hub_drop(Hub& hub, HubClient& client, uint16_t close_code, std::string reason);
// Asks the network layer to close every client (the relay is stopping), or
// one (the drain of a stopping relay), without a "dropping" line.
void hub_close_all(Hub& hub, uint16_t close_code, const std::string& reason);
void hub_close(Hub& hub, HubClient& client, uint16_t close_code, const std::string& reason);
HubClient* hub_find(Hub& hub, uint32_t id);
// "relay: client {} ({}, name \"{}\") voice frames: {} received, {} written",
// logged when a client goes; the relay logs it for every client still there
// when it stops.
void hub_log_voice_tally(Hub& hub, const HubClient& client);
// Whether a per-event line of this kind may be written now; false counts it
// for the next summary.
bool hub_log_admit(Hub& hub, LogKind kind, int64_t now_ns);

// Cluster. A room state or a voice frame that another process sent about a
// room (the network side knows the room by the message's subject); a
// heartbeat of another process. Messages of this process's own node number
// are not the hub's business (cluster.cpp deals with a second process of
// the same number).
void hub_cluster_receive(Hub& hub, uint64_t room, const ClusterMessage& message, int64_t now_ns);
void hub_cluster_heartbeat(Hub& hub, const ClusterMessage& message, int64_t now_ns);
// After the link to the others was down: every room's state again, asking
// the others for theirs.
void hub_cluster_resync(Hub& hub, int64_t now_ns);

} // namespace relay_server
