// A room's members and the "room" list they are sent: the list is each
// member's entry, written once when it joins or changes, between a fixed
// head and tail, so its size is known before it is built and a room can be
// held to one message. In a cluster a room also has the members that other
// processes hold; the list is all of them in the order of their joins.
#pragma once

#include "hub_client.h"
#include "join.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay_server {

// A member that another process of the cluster holds, as its room state
// said.
struct RemoteMember {
    uint32_t id = 0;
    int64_t stamp = 0;
    std::string entry;
};

// When a process last told its members of the room.
struct RemotePart {
    uint16_t node = 0;
    int64_t heard_ns = 0;
};

struct HubRoom {
    std::vector<HubClient*> members; // in the order they joined, so by their stamps
    size_t entry_bytes = 0;          // sum of the members' entries
    // The hub's pacing of its lists.
    int64_t last_list_ns = INT64_MIN / 2;
    bool list_due = false; // a list waits for the interval to pass
    // No list before this: a room that a process of a cluster just opened
    // waits a moment for the others' states, so that its first list shows
    // them (and a join into a room full elsewhere is refused before any).
    int64_t first_list_ns = INT64_MIN / 2;
    // Cluster only: the other processes' members, by (stamp, id), and the
    // pacing of this process's own room state.
    std::vector<RemoteMember> remote;
    size_t remote_entry_bytes = 0;
    std::vector<RemotePart> parts;
    int64_t last_state_ns = INT64_MIN / 2;
    bool state_due = false;
    bool answer_due = false; // the state asks the others for theirs
};

// A member's object inside a "room" list.
std::string member_entry(uint32_t id, const JoinFields& fields);
// The bytes of a list of that many members whose entries take entry_bytes.
size_t list_bytes(size_t members, size_t entry_bytes);
// The room list message for the room, as it would be sent now: every member,
// local and remote, by (stamp, id), as far as room_size members and one
// message hold them.
std::string room_list_message(const HubRoom& room, size_t room_size = SIZE_MAX);
// The local members past that cap. Only a cluster gets there: processes that
// took joins at the same time each saw room for theirs. Every process orders
// the members alike, so each one sends its own latest joiners away and the
// room ends the same everywhere.
std::vector<HubClient*> room_over_cap(const HubRoom& room, size_t room_size);

// Whether the room (null: one not made yet) keeps at most room_size members
// and its list within one message once the client is in it with an entry
// of entry_size bytes; `member` says that it is in it already, under its
// present entry.
bool room_takes(const HubRoom* room, const HubClient& client, bool member, size_t entry_size,
                size_t room_size);
// The client, whose announced entry is written, becomes the last member.
void room_add(HubRoom& room, HubClient& client);
// False when the client was not a member.
bool room_remove(HubRoom& room, HubClient& client);
// A member's new entry.
void room_set_entry(HubRoom& room, HubClient& client, std::string entry);
// Replaces the remote members of one node (the node of their ids) with
// `members`; false when nothing changed.
bool room_set_remote(HubRoom& room, uint16_t node, std::vector<RemoteMember> members);

} // namespace relay_server
