// A room's members and its "room" list, on their own: the list's bytes, the
// count of them that the room keeps, and the bound of one message.
#include "room_list.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

using nlohmann::json;
using namespace relay_server;

namespace {

// Members with their entries written as a join would write them.
struct Members {
    std::vector<std::unique_ptr<HubClient>> clients;
    HubClient& make(uint32_t id, const std::string& name) {
        clients.push_back(std::make_unique<HubClient>());
        HubClient& client = *clients.back();
        client.id = id;
        JoinFields fields;
        fields.name = name;
        client.announced.entry = member_entry(id, fields);
        return client;
    }
};

TEST(RoomList, ListsTheEntriesInJoinOrderAndKnowsItsSize) {
    Members made;
    HubRoom room;
    EXPECT_EQ(room_list_message(room), R"({"t":"room","members":[]})");
    EXPECT_EQ(list_bytes(0, 0), room_list_message(room).size());
    HubClient& ann = made.make(7, "Ann");
    HubClient& bob = made.make(3, "Bob \"the\" \x01");
    HubClient& cy = made.make(9, "");
    for (HubClient* c : {&ann, &bob, &cy}) room_add(room, *c);
    std::string list = room_list_message(room);
    EXPECT_EQ(list.size(), list_bytes(3, room.entry_bytes));
    json parsed = json::parse(list);
    EXPECT_EQ(parsed["t"], "room");
    ASSERT_EQ(parsed["members"].size(), 3u);
    EXPECT_EQ(parsed["members"][0], json({{"id", 7},
                                          {"name", "Ann"},
                                          {"account", ""},
                                          {"agent", 0},
                                          {"muted", false},
                                          {"deafened", false}}));
    EXPECT_EQ(parsed["members"][1]["name"], "Bob \"the\" \x01");
    EXPECT_EQ(parsed["members"][2]["id"], 9);
}

TEST(RoomList, EntryBytesFollowEveryChange) {
    Members made;
    HubRoom room;
    HubClient& a = made.make(1, "a");
    HubClient& b = made.make(2, "bb");
    HubClient& outside = made.make(3, "ccc");
    room_add(room, a);
    room_add(room, b);
    EXPECT_EQ(room.entry_bytes, a.announced.entry.size() + b.announced.entry.size());
    JoinFields longer;
    longer.name = "a much longer name";
    room_set_entry(room, a, member_entry(1, longer));
    EXPECT_EQ(room.entry_bytes, a.announced.entry.size() + b.announced.entry.size());
    EXPECT_FALSE(room_remove(room, outside));
    EXPECT_TRUE(room_remove(room, a));
    EXPECT_EQ(room.entry_bytes, b.announced.entry.size());
    EXPECT_EQ(room.members, std::vector<HubClient*>{&b});
    EXPECT_EQ(room_list_message(room).size(), list_bytes(1, room.entry_bytes));
}

// A room takes members up to its size, and a member that is in it already
// only swaps its entry: it is not counted twice.
TEST(RoomList, TakesMembersUpToItsSizeAndOneMessage) {
    Members made;
    HubRoom room;
    HubClient& a = made.make(1, "a");
    HubClient& b = made.make(2, "b");
    HubClient& newcomer = made.make(3, "c");
    const size_t entry = newcomer.announced.entry.size();
    EXPECT_TRUE(room_takes(nullptr, newcomer, false, entry, 1));
    EXPECT_FALSE(room_takes(nullptr, newcomer, false, entry, 0));
    room_add(room, a);
    room_add(room, b);
    EXPECT_TRUE(room_takes(&room, newcomer, false, entry, 3));
    EXPECT_FALSE(room_takes(&room, newcomer, false, entry, 2));
    EXPECT_TRUE(room_takes(&room, a, true, entry, 2));

    // The byte bound: an entry that fills the list to 16384 bytes exactly is
    // taken, one byte more is not, for a newcomer and for a member alike.
    const size_t fills = 16384 - list_bytes(3, room.entry_bytes);
    EXPECT_TRUE(room_takes(&room, newcomer, false, fills, 100));
    EXPECT_FALSE(room_takes(&room, newcomer, false, fills + 1, 100));
    const size_t member_fills = 16384 - list_bytes(2, room.entry_bytes - a.announced.entry.size());
    EXPECT_TRUE(room_takes(&room, a, true, member_fills, 100));
    EXPECT_FALSE(room_takes(&room, a, true, member_fills + 1, 100));
}

} // namespace
