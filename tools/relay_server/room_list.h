// A room's members and the "room" list they are sent: the list is each
// member's entry, written once when it joins or changes, between a fixed
// head and tail, so its size is known before it is built and a room can be
// held to one message.
#pragma once

#include "hub_client.h"
#include "join.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay_server {

struct HubRoom {
    std::vector<HubClient*> members; // in the order they joined
    size_t entry_bytes = 0;          // sum of the members' entries
    // The hub's pacing of its lists.
    int64_t last_list_ns = INT64_MIN / 2;
    bool list_due = false; // a list waits for the interval to pass
};

// A member's object inside a "room" list.
std::string member_entry(uint32_t id, const JoinFields& fields);
// The bytes of a list of that many members whose entries take entry_bytes.
size_t list_bytes(size_t members, size_t entry_bytes);
// The room list message for the room, as it would be sent now.
std::string room_list_message(const HubRoom& room);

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

} // namespace relay_server
