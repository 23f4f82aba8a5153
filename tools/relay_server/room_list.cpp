/*
 * Builds the "room" list message and keeps the byte counts that predict its size. Each member's
 * JSON entry is written beforehand and stored, so a list is made by joining stored strings and its
 * length follows from arithmetic alone. One merge walk over local and remote members decides who
 * fits, and both the message builder and the over-cap query use it, so the two agree on the cut.
 * That walk needs both member vectors sorted by stamp and then id, and the size checks need
 * entry_bytes and remote_entry_bytes to match the stored entries after each change.
 */
#include "room_list.h"

#include "cluster_wire.h"
#include "relay/wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

using nlohmann::json;

namespace relay_server {
namespace {

// The list around the members' entries, as json would write it.
constexpr std::string_view list_head = R"({"t":"room","members":[)";
constexpr std::string_view list_tail = "]}";

} // namespace

// Names may hold bytes that are not valid UTF-8; the replace handler writes U+FFFD for them, where
// the default handler would throw.
std::string member_entry(uint32_t id, const JoinFields& a) {
    json entry = {{"id", id},         {"name", a.name},   {"account", a.account},
                  {"agent", a.agent}, {"muted", a.muted}, {"deafened", a.deafened}};
    return entry.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Counts one comma between neighbours and none for an empty list. The head is 23 bytes and the
// tail 2, so two entries of 100 and 120 bytes make 23 + 220 + 1 + 2 = 246.
size_t list_bytes(size_t members, size_t entry_bytes) {
    return list_head.size() + entry_bytes + (members > 0 ? members - 1 : 0) + list_tail.size();
}

namespace {

// The id breaks ties between equal stamps, so that the order does not depend on which process
// sorts.
bool before(int64_t stamp_a, uint32_t id_a, int64_t stamp_b, uint32_t id_b) {
    return stamp_a != stamp_b ? stamp_a < stamp_b : id_a < id_b;
}

// Walks the room's members, local and remote, by (stamp, id): `listed` for
// those within the cap, `over` for the local ones past it.
template <class Listed, class Over>
void walk_members(const HubRoom& room, size_t room_size, Listed listed, Over over) {
    size_t local = 0, remote = 0, count = 0, entry_bytes = 0;
    bool full = false;
    while (local < room.members.size() || remote < room.remote.size()) {
        HubClient* member = nullptr;
        const std::string* entry;
        // Takes the local member when the remote ones are used up or when it comes first; member
        // stays null for a remote entry.
        if (remote == room.remote.size() ||
            (local < room.members.size() &&
             before(room.members[local]->announced.stamp, room.members[local]->id,
                    room.remote[remote].stamp, room.remote[remote].id))) {
            member = room.members[local++];
            entry = &member->announced.entry;
        } else {
            entry = &room.remote[remote++].entry;
        }
        // Once one member does not fit, full stays set, so a later, shorter entry cannot slip in
        // ahead of an earlier joiner. Remote members past the cap are passed over without a call.
        full =
            full || count + 1 > room_size ||
            list_bytes(count + 1, entry_bytes + entry->size()) > relay_wire::largest_message_bytes;
        if (full) {
            if (member) over(member);
            continue;
        }
        count++;
        entry_bytes += entry->size();
        listed(*entry, count);
    }
}

} // namespace

std::string room_list_message(const HubRoom& room, size_t room_size) {
    std::string text;
    // Counts all members, so it is an upper bound: when the cap cuts the list, the text ends up
    // shorter.
    text.reserve(list_bytes(room.members.size() + room.remote.size(),
                            room.entry_bytes + room.remote_entry_bytes));
    text += list_head;
    walk_members(
        room, room_size,
        [&](const std::string& entry, size_t count) {
            if (count > 1) text += ',';
            text += entry;
        },
        [](HubClient*) {});
    text += list_tail;
    return text;
}

std::vector<HubClient*> room_over_cap(const HubRoom& room, size_t room_size) {
    std::vector<HubClient*> over;
    // Without remote members the answer is empty whatever room_size is.
    if (room.remote.empty()) return over;
    walk_members(
        room, room_size, [](const std::string&, size_t) {},
        [&](HubClient* member) { over.push_back(member); });
    return over;
}

bool room_takes(const HubRoom* room, const HubClient& client, bool member, size_t entry_size,
                size_t room_size) {
    size_t members = room ? room->members.size() + room->remote.size() : 0;
    size_t entry_bytes = room ? room->entry_bytes + room->remote_entry_bytes : 0;
    // A present member's old entry is swapped for the new one and the count stays; anyone else
    // adds one. With three members of 300 entry bytes in all, changing a 100-byte entry to 120
    // gives 320 bytes and still three members, while a newcomer would make four.
    if (member && room)
        entry_bytes -= client.announced.entry.size();
    else
        members++;
    entry_bytes += entry_size;
    return members <= room_size &&
           list_bytes(members, entry_bytes) <= relay_wire::largest_message_bytes;
}

// Appending keeps the vector sorted only if the client's stamp is not before the last member's.
void room_add(HubRoom& room, HubClient& client) {
    room.members.push_back(&client);
    room.entry_bytes += client.announced.entry.size();
}

bool room_remove(HubRoom& room, HubClient& client) {
    auto pos = std::find(room.members.begin(), room.members.end(), &client);
    if (pos == room.members.end()) return false;
    room.members.erase(pos);
    // Subtracts the present entry's size, so the entry must not be changed or cleared between
    // joining and this call except through room_set_entry.
    room.entry_bytes -= client.announced.entry.size();
    return true;
}

void room_set_entry(HubRoom& room, HubClient& client, std::string entry) {
    // The old size has to be read before the move replaces the entry. The stamp is untouched, so
    // the member keeps its place.
    room.entry_bytes = room.entry_bytes - client.announced.entry.size() + entry.size();
    client.announced.entry = std::move(entry);
}

// An empty `members` takes the node out of the room. The ids given should all belong to the node,
// since the next replacement finds the old entries by their ids.
bool room_set_remote(HubRoom& room, uint16_t node, std::vector<RemoteMember> members) {
    auto of_node = [node](const RemoteMember& m) { return node_of_id(m.id) == node; };
    std::sort(members.begin(), members.end(), [](const RemoteMember& a, const RemoteMember& b) {
        return before(a.stamp, a.id, b.stamp, b.id);
    });
    // Unchanged when the node's members are the same ones with the same entries.
    std::vector<const RemoteMember*> old;
    // room.remote is sorted already, so these come out in the same order as the sorted `members`
    // and can be compared index by index.
    for (const RemoteMember& m : room.remote)
        if (of_node(m)) old.push_back(&m);
    bool same = old.size() == members.size();
    for (size_t i = 0; same && i < old.size(); i++)
        same = old[i]->id == members[i].id && old[i]->stamp == members[i].stamp &&
               old[i]->entry == members[i].entry;
    if (same) return false;
    // Must come before the erase, which invalidates the pointers in `old`.
    for (const RemoteMember* m : old) room.remote_entry_bytes -= m->entry.size();
    std::erase_if(room.remote, of_node);
    for (RemoteMember& m : members) {
        room.remote_entry_bytes += m.entry.size();
        room.remote.push_back(std::move(m));
    }
    // The new members were appended behind those of other nodes; the merge in walk_members needs
    // the whole vector in order.
    std::sort(room.remote.begin(), room.remote.end(),
              [](const RemoteMember& a, const RemoteMember& b) {
                  return before(a.stamp, a.id, b.stamp, b.id);
              });
    return true;
}

} // namespace relay_server
