// What relay processes of one cluster tell each other through NATS: who is
// alive (heartbeats), which of a process's own clients are in a room (room
// states), and the voice frames of its talkers (voice). Binary, little-endian,
// each message one NATS payload. Every process reads what the others sent as
// outside input: decode_cluster_message checks every length and bound and
// refuses the whole message at the first fault, with a fixed reason.
//
// Every message starts with the same header:
//   0  1  version (1)
//   1  1  kind (ClusterKind)
//   2  2  the sender's node number (1 to most_nodes)
//   4  8  the sender's instance: a random number drawn at its start
// then, by kind:
//   heartbeat   8 claimed_ns (signed; wall clock when it took its node
//                 number), 1 flags (heartbeat_claiming, heartbeat_leaving),
//                 4 clients
//   room state  1 flags (state_answer), 2 count, then count members:
//                 4 id, 8 stamp (signed), 4 agent, 1 flags (muted 1,
//                 deafened 2), 1 name length, name, 1 account length, account
//   voice       4 the sender's client id, then the voice frame as the client
//                 sent it (smallest_voice_frame_bytes to largest_voice_frame_bytes bytes)
#pragma once

#include "relay/wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay_server {

inline constexpr uint8_t cluster_version = 1;
inline constexpr size_t cluster_header_bytes = 12;

// A client id in a cluster is its process's node number above a counter of
// the process's own, so ids never repeat across processes.
inline constexpr unsigned node_shift = 22;
inline constexpr uint32_t local_id_mask = (1u << node_shift) - 1;
inline constexpr uint16_t most_nodes = 1023;
inline uint16_t node_of_id(uint32_t id) {
    return static_cast<uint16_t>(id >> node_shift);
}

// The most members one room state may list (a room is at most 10000 by the
// flags), and the longest name or account it carries (its length is a byte).
inline constexpr size_t most_state_members = 10000;
inline constexpr size_t longest_wire_text = 255;

enum class ClusterKind : uint8_t { Heartbeat = 1, RoomState = 2, Voice = 3 };

inline constexpr uint8_t heartbeat_claiming = 1; // still choosing its node number
inline constexpr uint8_t heartbeat_leaving = 2;  // stopping: forget its members now
inline constexpr uint8_t state_answer = 1;       // the others should send theirs

struct Heartbeat {
    int64_t claimed_ns = 0;
    uint8_t flags = 0;
    uint32_t clients = 0;
};

// One of the sender's own clients in a room, as its "room" list entry needs it.
struct WireMember {
    uint32_t id = 0;
    int64_t stamp = 0; // when it joined: lists are ordered by (stamp, id)
    uint32_t agent = 0;
    bool muted = false;
    bool deafened = false;
    std::string name;
    std::string account;
};

struct RoomState {
    bool answer = false;
    std::vector<WireMember> members;
};

struct ClusterMessage {
    ClusterKind kind = ClusterKind::Heartbeat;
    uint16_t node = 0;
    uint64_t instance = 0;
    Heartbeat heartbeat;
    RoomState state;
    // Voice: the sender's id and its frame, pointing into the decoded bytes.
    uint32_t sender = 0;
    const uint8_t* frame = nullptr;
    size_t frame_bytes = 0;
};

// Why a message was refused, for the counts of dropped messages.
enum class ClusterFault : uint8_t {
    None,
    Short,     // shorter than its header or its fields say
    Version,   // another version of this format
    Kind,      // an unknown kind
    Node,      // a node number out of range
    Members,   // more members than any room, or the same id twice
    Id,        // an id that is 0 in its counter or not of the sending node
    Trailing,  // bytes after the last field
    FrameSize, // a voice frame shorter or longer than a client may send
    Count
};
// A short name of the fault, for the metrics' labels.
const char* cluster_fault_name(ClusterFault fault);

// Decodes one message. On a fault, `message` is partly written and must not
// be used.
ClusterFault decode_cluster_message(const uint8_t* data, size_t size, ClusterMessage& message);

std::string encode_heartbeat(uint16_t node, uint64_t instance, const Heartbeat& heartbeat);
// Texts longer than longest_wire_text are cut there (the hub's own limits are
// far below it).
std::string encode_room_state(uint16_t node, uint64_t instance, const RoomState& state);
std::string encode_voice(uint16_t node, uint64_t instance, uint32_t sender, const uint8_t* frame,
                         size_t frame_bytes);

} // namespace relay_server
