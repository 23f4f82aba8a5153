#include "room_list.h"

#include "relay/wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

using nlohmann::json;

namespace relay_server {
namespace {

// The list around the members' entries, as json would write it.
constexpr std::string_view kListHead = R"({"t":"room","members":[)";
constexpr std::string_view kListTail = "]}";

} // namespace

std::string member_entry(uint32_t id, const JoinFields& a) {
    json entry = {{"id", id},         {"name", a.name},   {"account", a.account},
                  {"agent", a.agent}, {"muted", a.muted}, {"deafened", a.deafened}};
    return entry.dump(-1, ' ', false, json::error_handler_t::replace);
}

size_t list_bytes(size_t members, size_t entry_bytes) {
    return kListHead.size() + entry_bytes + (members > 0 ? members - 1 : 0) + kListTail.size();
}

std::string room_list_message(const HubRoom& room) {
    std::string text;
    text.reserve(list_bytes(room.members.size(), room.entry_bytes));
    text += kListHead;
    for (size_t i = 0; i < room.members.size(); i++) {
        if (i > 0) text += ',';
        text += room.members[i]->announced.entry;
    }
    text += kListTail;
    return text;
}

bool room_takes(const HubRoom* room, const HubClient& client, bool member, size_t entry_size,
                size_t room_size) {
    size_t members = room ? room->members.size() : 0;
    size_t entry_bytes = room ? room->entry_bytes : 0;
    if (member && room)
        entry_bytes -= client.announced.entry.size();
    else
        members++;
    entry_bytes += entry_size;
    return members <= room_size &&
           list_bytes(members, entry_bytes) <= relay_wire::largest_message_bytes;
}

void room_add(HubRoom& room, HubClient& client) {
    room.members.push_back(&client);
    room.entry_bytes += client.announced.entry.size();
}

bool room_remove(HubRoom& room, HubClient& client) {
    auto pos = std::find(room.members.begin(), room.members.end(), &client);
    if (pos == room.members.end()) return false;
    room.members.erase(pos);
    room.entry_bytes -= client.announced.entry.size();
    return true;
}

void room_set_entry(HubRoom& room, HubClient& client, std::string entry) {
    room.entry_bytes = room.entry_bytes - client.announced.entry.size() + entry.size();
    client.announced.entry = std::move(entry);
}

} // namespace relay_server
