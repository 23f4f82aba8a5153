// The relay's logic without sockets, with the time given by the test.
#include "relay_hub.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using namespace relay_server;

namespace {

constexpr const char* kRoomA = "0123456789abcdef";
constexpr const char* kRoomB = "fedcba9876543210";

struct Sim {
    Hub hub;
    std::vector<std::string> log;
    int64_t now = 1'000 * kNsPerSecond;

    Sim() {
        hub.log = [this](const std::string& line) { log.push_back(line); };
    }
    HubClient* connect(const std::string& peer = "10.0.0.1:1000") {
        return hub_connect(hub, peer, now);
    }
    // Everything queued for the client, as the network layer would write it.
    std::vector<OutMessage> drain(HubClient* client) {
        std::vector<OutMessage> out;
        while (auto message = hub_next_message(hub, *client, now)) {
            out.push_back(*message);
            hub_write_done(hub, *client);
        }
        return out;
    }
    std::vector<json> drain_json(HubClient* client) {
        std::vector<json> out;
        for (const OutMessage& m : drain(client))
            if (!m.binary()) out.push_back(json::parse(*m.bytes));
        return out;
    }
    std::vector<std::string> drain_binary(HubClient* client) {
        std::vector<std::string> out;
        for (const OutMessage& m : drain(client))
            if (m.binary()) out.push_back(*m.bytes);
        return out;
    }
    void text(HubClient* client, const json& message) {
        hub_receive_text(hub, *client, message.dump(), now);
    }
    void join(HubClient* client, const char* room, const std::string& name = "",
              bool echo = false) {
        text(client, {{"t", "join"},
                      {"v", 1},
                      {"room", room},
                      {"echo", echo},
                      {"name", name},
                      {"account", ""},
                      {"agent", 0},
                      {"muted", false},
                      {"deafened", false}});
    }
    void frame(HubClient* client, size_t opus_bytes = 60, uint8_t fill = 7) {
        std::string bytes(kPositionBytes + opus_bytes, static_cast<char>(fill));
        hub_receive_binary(hub, *client, reinterpret_cast<const uint8_t*>(bytes.data()),
                           bytes.size(), now);
    }
    bool logged(const std::string& part) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
};

std::vector<uint32_t> member_ids(const json& room) {
    std::vector<uint32_t> ids;
    for (const auto& m : room["members"]) ids.push_back(m["id"].get<uint32_t>());
    return ids;
}

uint32_t frame_sender(const std::string& frame) {
    uint32_t id;
    std::memcpy(&id, frame.data(), 4);
    return id;
}

TEST(RelayHub, WelcomeGivesUniqueNonZeroIds) {
    Sim sim;
    std::set<uint32_t> ids;
    std::vector<HubClient*> clients;
    for (int i = 0; i < 500; i++) clients.push_back(sim.connect());
    for (HubClient* c : clients) {
        auto messages = sim.drain_json(c);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]["t"], "welcome");
        uint32_t id = messages[0]["id"].get<uint32_t>();
        EXPECT_EQ(id, c->id);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second);
    }
}

TEST(RelayHub, IdCounterSkipsZeroAndIdsInUse) {
    Sim sim;
    sim.hub.next_id = 0xFFFFFFFEu;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    HubClient* c = sim.connect(); // wraps, skips 0
    EXPECT_EQ(a->id, 0xFFFFFFFEu);
    EXPECT_EQ(b->id, 0xFFFFFFFFu);
    EXPECT_EQ(c->id, 1u);
    // Ids 2 and 3 in use: the counter, once back there, passes over them.
    HubClient* d = sim.connect();
    HubClient* e = sim.connect();
    ASSERT_EQ(d->id, 2u);
    ASSERT_EQ(e->id, 3u);
    hub_disconnect(sim.hub, c->id, "test");
    sim.hub.next_id = 0xFFFFFFFFu; // in use by b
    HubClient* f = sim.connect();
    EXPECT_EQ(f->id, 1u); // b's id and 0 skipped, 1 is free again
    HubClient* g = sim.connect();
    EXPECT_EQ(g->id, 4u); // 2 and 3 skipped
}

TEST(RelayHub, JoinSendsTheCompleteListToEveryMember) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.drain(a);
    sim.drain(b);
    sim.text(a, {{"t", "join"},
                 {"v", 1},
                 {"room", kRoomA},
                 {"echo", false},
                 {"name", "Ann"},
                 {"account", "0123456789abcdef0123456789abcdef"},
                 {"agent", 77},
                 {"muted", true},
                 {"deafened", false}});
    auto la = sim.drain_json(a);
    ASSERT_EQ(la.size(), 1u);
    EXPECT_EQ(la[0]["t"], "room");
    ASSERT_EQ(la[0]["members"].size(), 1u);
    const json& ann = la[0]["members"][0];
    EXPECT_EQ(ann["id"], a->id);
    EXPECT_EQ(ann["name"], "Ann");
    EXPECT_EQ(ann["account"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ann["agent"], 77);
    EXPECT_EQ(ann["muted"], true);
    EXPECT_EQ(ann["deafened"], false);

    sim.join(b, kRoomA, "Bob");
    auto la2 = sim.drain_json(a);
    auto lb = sim.drain_json(b);
    ASSERT_EQ(la2.size(), 1u);
    ASSERT_EQ(lb.size(), 1u);
    EXPECT_EQ(la2[0], lb[0]);
    EXPECT_EQ(member_ids(lb[0]), (std::vector<uint32_t>{a->id, b->id}));

    // A field change sends the list again; the same join once more does not.
    sim.join(b, kRoomA, "Bobby");
    EXPECT_EQ(sim.drain_json(a)[0]["members"][1]["name"], "Bobby");
    EXPECT_EQ(sim.drain_json(b).size(), 1u);
    sim.join(b, kRoomA, "Bobby");
    EXPECT_TRUE(sim.drain(a).empty());
    EXPECT_TRUE(sim.drain(b).empty());
}

TEST(RelayHub, RoomsAreIsolated) {
    Sim sim;
    HubClient* a1 = sim.connect();
    HubClient* a2 = sim.connect();
    HubClient* b1 = sim.connect();
    HubClient* none = sim.connect();
    sim.join(a1, kRoomA);
    sim.join(a2, kRoomA);
    sim.join(b1, kRoomB);
    for (HubClient* c : {a1, a2, b1, none}) sim.drain(c);

    sim.frame(a1);
    EXPECT_EQ(sim.drain_binary(a2).size(), 1u);
    EXPECT_TRUE(sim.drain(b1).empty());
    EXPECT_TRUE(sim.drain(none).empty());
    EXPECT_TRUE(sim.drain(a1).empty()); // no echo

    sim.frame(b1);   // alone in its room
    sim.frame(none); // in no room: dropped
    for (HubClient* c : {a1, a2, b1, none}) EXPECT_TRUE(sim.drain(c).empty());

    // Moving a2 to room B: A hears it leave, B hears it come.
    sim.join(a2, kRoomB);
    EXPECT_EQ(member_ids(sim.drain_json(a1).at(0)), (std::vector<uint32_t>{a1->id}));
    EXPECT_EQ(member_ids(sim.drain_json(b1).at(0)), (std::vector<uint32_t>{b1->id, a2->id}));
    sim.drain(a2);
    sim.frame(a1);
    EXPECT_TRUE(sim.drain(a2).empty());
    sim.frame(a2);
    EXPECT_EQ(sim.drain_binary(b1).size(), 1u);
    EXPECT_TRUE(sim.drain(a1).empty());
}

TEST(RelayHub, ForwardedFramesCarryTheSenderIdInFront) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, kRoomA);
    sim.join(b, kRoomA);
    sim.drain(a);
    sim.drain(b);
    std::string sent(kPositionBytes + 3, '\0');
    float pos[3] = {1.5f, -2.0f, 3.25f};
    std::memcpy(sent.data(), pos, sizeof pos);
    sent[12] = 'x';
    sent[13] = 'y';
    sent[14] = 'z';
    hub_receive_binary(sim.hub, *a, reinterpret_cast<const uint8_t*>(sent.data()), sent.size(),
                       sim.now);
    auto got = sim.drain_binary(b);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 4 + sent.size());
    EXPECT_EQ(frame_sender(got[0]), a->id);
    EXPECT_EQ(got[0].substr(4), sent);
}

TEST(RelayHub, FramesOfWrongSizeAreDropped) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, kRoomA);
    sim.join(b, kRoomA);
    sim.drain(a);
    sim.drain(b);
    sim.frame(a, 0); // 12 bytes: no packet
    sim.frame(a, kLargestOpus + 1);
    EXPECT_TRUE(sim.drain(b).empty());
    sim.frame(a, 1);
    sim.frame(a, kLargestOpus);
    auto got = sim.drain_binary(b);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 4 + kSmallestFrame);
    EXPECT_EQ(got[1].size(), 4 + kLargestFrame);
}

TEST(RelayHub, EchoSendsOwnFramesBack) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, kRoomA, "", true);
    sim.join(b, kRoomA, "", false);
    sim.drain(a);
    sim.drain(b);
    sim.frame(a);
    sim.frame(b);
    auto at_a = sim.drain_binary(a);
    auto at_b = sim.drain_binary(b);
    ASSERT_EQ(at_a.size(), 2u);
    EXPECT_EQ(frame_sender(at_a[0]), a->id);
    EXPECT_EQ(frame_sender(at_a[1]), b->id);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(frame_sender(at_b[0]), a->id);
    // Alone with echo, a still hears itself.
    sim.text(b, {{"t", "leave"}});
    sim.drain(a);
    sim.frame(a);
    EXPECT_EQ(sim.drain_binary(a).size(), 1u);
}

TEST(RelayHub, LeaveAndDisconnectTakeTheClientOut) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    HubClient* c = sim.connect();
    for (HubClient* x : {a, b, c}) sim.join(x, kRoomA);
    for (HubClient* x : {a, b, c}) sim.drain(x);
    sim.text(b, {{"t", "leave"}});
    EXPECT_EQ(member_ids(sim.drain_json(a).at(0)), (std::vector<uint32_t>{a->id, c->id}));
    EXPECT_TRUE(sim.drain(b).empty());
    sim.text(b, {{"t", "leave"}}); // not in a room: nothing
    EXPECT_TRUE(sim.drain(a).empty());
    hub_disconnect(sim.hub, c->id, "test");
    EXPECT_EQ(member_ids(sim.drain_json(a).at(0)), (std::vector<uint32_t>{a->id}));
    EXPECT_EQ(sim.hub.rooms.size(), 1u);
    hub_disconnect(sim.hub, a->id, "test");
    EXPECT_TRUE(sim.hub.rooms.empty());
    EXPECT_TRUE(sim.logged("disconnected: test"));
}

TEST(RelayHub, BadJoinsAreRefusedAndChangeNothing) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, kRoomA, "Ann");
    sim.join(b, kRoomA, "Bob");
    sim.drain(a);
    sim.drain(b);
    json good = {{"t", "join"},   {"v", 1},     {"room", kRoomB}, {"echo", false},    {"name", "X"},
                 {"account", ""}, {"agent", 1}, {"muted", false}, {"deafened", false}};
    struct Case {
        const char* key;
        json value;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"room", "0123456789ABCDEF", "\"room\" must be 16 lower-case hexadecimal digits"},
        {"room", "0123456789abcde", "\"room\" must be 16 lower-case hexadecimal digits"},
        {"room", "0123456789abcdefa", "\"room\" must be 16 lower-case hexadecimal digits"},
        {"room", "0123456789abcdeg", "\"room\" must be 16 lower-case hexadecimal digits"},
        {"room", "", "\"room\" must be 16 lower-case hexadecimal digits"},
        {"room", 5, "\"room\" must be 16 lower-case hexadecimal digits"},
        {"echo", 1, "\"echo\" must be true or false"},
        {"muted", "no", "\"muted\" must be true or false"},
        {"deafened", nullptr, "\"deafened\" must be true or false"},
        {"name", 5, "\"name\" must be a string"},
        {"name", std::string(65, 'n'), "\"name\" is longer than 64 bytes"},
        {"account", json::array(), "\"account\" must be a string"},
        {"agent", -1, "\"agent\" must be an unsigned 32-bit integer"},
        {"agent", 2.5, "\"agent\" must be an unsigned 32-bit integer"},
        {"agent", 4294967296ull, "\"agent\" must be an unsigned 32-bit integer"},
        {"agent", "7", "\"agent\" must be an unsigned 32-bit integer"},
        {"v", 2, "\"v\" must be 1: this relay speaks version 1 of the protocol"},
    };
    for (const Case& c : cases) {
        json message = good;
        message[c.key] = c.value;
        sim.now += kNsPerSecond; // within the control rate
        sim.text(a, message);
        auto got = sim.drain_json(a);
        ASSERT_EQ(got.size(), 1u) << c.key;
        EXPECT_EQ(got[0]["t"], "error");
        EXPECT_EQ(got[0]["reason"], c.reason) << c.key << " " << c.value.dump();
        EXPECT_TRUE(sim.drain(b).empty());
        EXPECT_TRUE(a->in_room);
        EXPECT_EQ(a->room, 0x0123456789abcdefull);
        EXPECT_EQ(a->name, "Ann");
    }
    json missing_room = good;
    missing_room.erase("room");
    sim.now += kNsPerSecond;
    sim.text(a, missing_room);
    EXPECT_EQ(sim.drain_json(a).at(0)["t"], "error");
    EXPECT_TRUE(sim.logged("refused client"));

    // Other faults: not JSON, not an object, no "t", an unknown "t".
    for (const char* text : {"not json", "[1,2]", "{\"v\":1}", "{\"t\":7}", "{\"t\":\"dance\"}"}) {
        sim.now += kNsPerSecond;
        hub_receive_text(sim.hub, *a, text, sim.now);
        auto got = sim.drain_json(a);
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0]["t"], "error") << text;
        EXPECT_FALSE(got[0]["reason"].get<std::string>().empty());
    }
    EXPECT_TRUE(a->in_room);
    EXPECT_FALSE(a->close_requested);
}

TEST(RelayHub, MissingOptionalFieldsTakeDefaults) {
    Sim sim;
    HubClient* a = sim.connect();
    sim.drain(a);
    sim.text(a, {{"t", "join"}, {"room", kRoomA}});
    auto got = sim.drain_json(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["members"][0], json({{"id", a->id},
                                          {"name", ""},
                                          {"account", ""},
                                          {"agent", 0},
                                          {"muted", false},
                                          {"deafened", false}}));
}

TEST(RelayHub, RoomsNeverOutgrowOneMessage) {
    Sim sim;
    sim.hub.limits.room_size = 1000; // the byte bound decides here
    std::vector<HubClient*> joined;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; i++) {
        HubClient* c = sim.connect();
        sim.drain(c);
        sim.text(c, {{"t", "join"},
                     {"room", kRoomA},
                     {"name", std::string(64, 'n')},
                     {"account", std::string(64, 'a')},
                     {"agent", 4294967295u}});
        for (const OutMessage& m : sim.drain(c)) {
            ASSERT_LE(m.bytes->size(), kLargestOutgoing);
            json j = json::parse(*m.bytes);
            if (j["t"] == "error") {
                EXPECT_EQ(j["reason"], "the room is full");
                refused = true;
            }
        }
        if (!refused) joined.push_back(c);
    }
    ASSERT_TRUE(refused);
    EXPECT_GT(joined.size(), 50u);
    std::string list = room_list_message(sim.hub.rooms.at(0x0123456789abcdefull));
    EXPECT_LE(list.size(), kLargestOutgoing);
    // Control characters in a name take six bytes each: a member already in
    // the room cannot grow its entry past the bound either.
    sim.now += kNsPerSecond;
    sim.text(joined[0], {{"t", "join"},
                         {"room", kRoomA},
                         {"name", std::string(64, '\x01')},
                         {"account", std::string(64, '\x01')}});
    auto got = sim.drain_json(joined[0]);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["reason"], "the room is full");
    EXPECT_EQ(joined[0]->name, std::string(64, 'n'));
}

TEST(RelayHub, RoomSizeCap) {
    Sim sim;
    sim.hub.limits.room_size = 3;
    std::vector<HubClient*> c;
    for (int i = 0; i < 4; i++) c.push_back(sim.connect());
    for (int i = 0; i < 4; i++) sim.join(c[i], kRoomA);
    EXPECT_EQ(sim.hub.rooms.at(0x0123456789abcdefull).members.size(), 3u);
    EXPECT_FALSE(c[3]->in_room);
    auto got = sim.drain_json(c[3]);
    EXPECT_EQ(got.back()["reason"], "the room is full");
    // A member that changes its fields is not refused.
    sim.now += kNsPerSecond;
    sim.join(c[0], kRoomA, "renamed");
    EXPECT_EQ(c[0]->name, "renamed");
}

TEST(RelayHub, KeepAliveToEveryClientAfterQuiet) {
    Sim sim;
    sim.hub.limits.keepalive_ns = 5 * kNsPerSecond;
    HubClient* a = sim.connect();
    HubClient* lobby = sim.connect();
    sim.join(a, kRoomA);
    sim.drain(a);
    sim.drain(lobby);
    int64_t joined = sim.now;
    sim.now = joined + 5 * kNsPerSecond - 1;
    hub_tick(sim.hub, sim.now);
    EXPECT_TRUE(sim.drain(a).empty());
    sim.now = joined + 5 * kNsPerSecond;
    hub_tick(sim.hub, sim.now);
    auto got = sim.drain_json(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"t", "ping"}}));
    // In no room too: its receive would time out on a long loading screen.
    EXPECT_EQ(sim.drain_json(lobby), std::vector<json>{json({{"t", "ping"}})});
    // The next one five seconds after the last.
    sim.now += 5 * kNsPerSecond - 1;
    hub_tick(sim.hub, sim.now);
    EXPECT_TRUE(sim.drain(a).empty());
    sim.now += 1;
    hub_tick(sim.hub, sim.now);
    EXPECT_EQ(sim.drain_json(a).size(), 1u);
}

TEST(RelayHub, PingsDoNotPileUpForAClientThatDoesNotRead) {
    Sim sim;
    sim.hub.limits.keepalive_ns = kNsPerSecond;
    sim.hub.limits.idle_ns = 1000 * kNsPerSecond;
    HubClient* a = sim.connect();
    sim.join(a, kRoomA);
    for (int i = 0; i < 100; i++) {
        sim.now += kNsPerSecond;
        hub_tick(sim.hub, sim.now);
    }
    EXPECT_FALSE(a->close_requested);
    EXPECT_LE(a->control_out.size(), 3u); // welcome, list, one ping
}

TEST(RelayHub, IdleClientGetsAWebSocketPingThenIsDropped) {
    Sim sim;
    sim.hub.limits.idle_ns = 60 * kNsPerSecond;
    sim.hub.limits.stall_ns = 1000 * kNsPerSecond;
    HubClient* a = sim.connect();
    int64_t start = sim.now;
    hub_tick(sim.hub, start + 30 * kNsPerSecond - 1);
    EXPECT_FALSE(a->ws_ping_wanted);
    hub_tick(sim.hub, start + 30 * kNsPerSecond);
    EXPECT_TRUE(a->ws_ping_wanted);
    a->ws_ping_wanted = false; // the network layer sent it
    hub_tick(sim.hub, start + 40 * kNsPerSecond);
    EXPECT_FALSE(a->ws_ping_wanted); // one ping per quiet spell
    // A pong counts as a sign of life.
    hub_note_activity(sim.hub, *a, start + 50 * kNsPerSecond);
    hub_tick(sim.hub, start + 109 * kNsPerSecond);
    EXPECT_FALSE(a->close_requested);
    hub_tick(sim.hub, start + 110 * kNsPerSecond);
    EXPECT_TRUE(a->close_requested);
    EXPECT_EQ(a->close_code, kCloseHard);
    EXPECT_TRUE(sim.logged("dropping client 1 (10.0.0.1:1000): idle: nothing received in 60 s"));
}

TEST(RelayHub, ControlMessageRateDropsTheClient) {
    Sim sim;
    sim.hub.limits.control_per_second = 5;
    sim.hub.limits.control_burst = 10;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(b, kRoomA);
    for (int i = 0; i < 10; i++) sim.text(a, {{"t", "leave"}});
    EXPECT_FALSE(a->close_requested);
    sim.now += 200 * kNsPerMs; // one more token
    sim.text(a, {{"t", "leave"}});
    EXPECT_FALSE(a->close_requested);
    sim.text(a, {{"t", "leave"}});
    EXPECT_TRUE(a->close_requested);
    EXPECT_EQ(a->close_code, kClosePolicy);
    EXPECT_TRUE(sim.logged("dropping client 1 (10.0.0.1:1000): more than 5 control messages per "
                           "second"));
    EXPECT_FALSE(b->close_requested);
    // Nothing from a dropped client counts any more.
    sim.join(a, kRoomA);
    EXPECT_EQ(sim.hub.rooms.at(0x0123456789abcdefull).members.size(), 1u);
}

TEST(RelayHub, PingsAndPongsCountAgainstTheControlRate) {
    Sim sim;
    sim.hub.limits.control_per_second = 5;
    sim.hub.limits.control_burst = 10;
    HubClient* a = sim.connect();
    int64_t start = sim.now;
    for (int i = 0; i < 10; i++) EXPECT_TRUE(hub_receive_control_frame(sim.hub, *a, start));
    EXPECT_FALSE(hub_receive_control_frame(sim.hub, *a, start));
    EXPECT_FALSE(a->close_requested); // the caller drops it
    EXPECT_TRUE(hub_receive_control_frame(sim.hub, *a, start + 200 * kNsPerMs));
    EXPECT_EQ(a->last_received_ns, start + 200 * kNsPerMs);
}

TEST(RelayHub, VoiceRateDropsTheClientAndItLeavesItsRoom) {
    Sim sim;
    sim.hub.limits.voice_per_second = 100;
    sim.hub.limits.voice_burst = 100;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, kRoomA);
    sim.join(b, kRoomA);
    sim.drain(a);
    sim.drain(b);
    for (int i = 0; i < 100; i++) sim.frame(a);
    EXPECT_FALSE(a->close_requested);
    EXPECT_EQ(sim.drain_binary(b).size(), 100u);
    sim.now += 10 * kNsPerMs; // one more token
    sim.frame(a);
    EXPECT_FALSE(a->close_requested);
    sim.frame(a);
    EXPECT_TRUE(a->close_requested);
    EXPECT_TRUE(sim.logged("more than 100 voice frames per second"));
    auto got = sim.drain(b);
    ASSERT_EQ(got.size(), 2u); // the list without a (control goes first), the frame in time
    EXPECT_EQ(member_ids(json::parse(*got[0].bytes)), (std::vector<uint32_t>{b->id}));
    EXPECT_TRUE(got[1].binary());
    EXPECT_TRUE(sim.drain(a).empty());
}

TEST(RelayHub, SlowClientLosesItsOwnOldestFramesOnly) {
    Sim sim;
    sim.hub.limits.voice_queue_bytes = 10 * (4 + kPositionBytes + 60);
    sim.hub.limits.voice_per_second = 1000;
    sim.hub.limits.voice_burst = 1000;
    HubClient* talker = sim.connect();
    HubClient* slow = sim.connect();
    HubClient* fast = sim.connect();
    for (HubClient* c : {talker, slow, fast}) sim.join(c, kRoomA);
    for (HubClient* c : {talker, slow, fast}) sim.drain(c);
    // slow has a write outstanding that does not finish.
    sim.frame(talker, 60, 0);
    ASSERT_TRUE(hub_next_message(sim.hub, *slow, sim.now).has_value());
    std::vector<std::string> at_fast;
    for (int i = 1; i <= 30; i++) {
        sim.frame(talker, 60, static_cast<uint8_t>(i));
        for (auto& f : sim.drain_binary(fast)) at_fast.push_back(f);
    }
    EXPECT_EQ(at_fast.size(), 31u);
    EXPECT_EQ(slow->voice_out.size(), 10u);
    EXPECT_LE(slow->voice_out_bytes, sim.hub.limits.voice_queue_bytes);
    EXPECT_EQ(slow->frames_lost, 20u);
    // The newest stay.
    EXPECT_EQ(static_cast<uint8_t>((*slow->voice_out.back().bytes)[4]), 30);
    EXPECT_EQ(static_cast<uint8_t>((*slow->voice_out.front().bytes)[4]), 21);
    EXPECT_TRUE(sim.logged("client 2 (10.0.0.1:1000) reads too slowly"));
    EXPECT_FALSE(slow->close_requested);
}

TEST(RelayHub, ControlQueueOverflowDropsTheClient) {
    Sim sim;
    sim.hub.limits.control_queue_messages = 4;
    sim.hub.limits.control_per_second = 1000;
    sim.hub.limits.control_burst = 1000;
    HubClient* a = sim.connect(); // welcome queued, never written
    for (int i = 0; i < 3; i++) hub_receive_text(sim.hub, *a, "nonsense", sim.now);
    EXPECT_FALSE(a->close_requested);
    EXPECT_EQ(a->control_out.size(), 4u);
    hub_receive_text(sim.hub, *a, "nonsense", sim.now);
    EXPECT_TRUE(a->close_requested);
    EXPECT_TRUE(sim.logged("its queue of 4 control messages is full"));
}

TEST(RelayHub, RoomListsReplaceOneAnotherInTheQueue) {
    Sim sim;
    sim.hub.limits.control_per_second = 1000;
    sim.hub.limits.control_burst = 1000;
    HubClient* watcher = sim.connect();
    sim.join(watcher, kRoomA);
    HubClient* other = sim.connect();
    for (int i = 0; i < 50; i++) sim.join(other, kRoomA, "name" + std::to_string(i));
    auto got = sim.drain_json(watcher);
    ASSERT_EQ(got.size(), 2u); // welcome and the latest list
    EXPECT_EQ(got[1]["members"][1]["name"], "name49");
    EXPECT_FALSE(watcher->close_requested);
}

TEST(RelayHub, StalledWriteDropsTheClient) {
    Sim sim;
    sim.hub.limits.stall_ns = 15 * kNsPerSecond;
    HubClient* a = sim.connect();
    int64_t start = sim.now;
    ASSERT_TRUE(hub_next_message(sim.hub, *a, start).has_value()); // never finishes
    hub_tick(sim.hub, start + 15 * kNsPerSecond - 1);
    EXPECT_FALSE(a->close_requested);
    hub_tick(sim.hub, start + 15 * kNsPerSecond);
    EXPECT_TRUE(a->close_requested);
    EXPECT_TRUE(sim.logged("stalled: a write has not finished in 15 s"));
}

TEST(RelayHub, ControlMessagesGoBeforeVoice) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, kRoomA);
    sim.join(b, kRoomA);
    sim.drain(b);
    sim.frame(a);
    sim.now += kNsPerSecond;
    sim.join(a, kRoomA, "new name");
    auto got = sim.drain(b);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].binary());
    EXPECT_TRUE(got[1].binary());
}

TEST(RelayHub, CloseAllAsksEveryClientToClose) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    hub_close_all(sim.hub, kCloseGoingAway, "the relay is stopping");
    EXPECT_TRUE(a->close_requested);
    EXPECT_TRUE(b->close_requested);
    EXPECT_EQ(a->close_code, kCloseGoingAway);
    EXPECT_FALSE(hub_next_message(sim.hub, *a, sim.now).has_value());
}

TEST(RelayHub, RoomKeys) {
    uint64_t key = 0;
    EXPECT_TRUE(parse_room_key("0123456789abcdef", key));
    EXPECT_EQ(key, 0x0123456789abcdefull);
    EXPECT_EQ(format_room_key(key), "0123456789abcdef");
    EXPECT_TRUE(parse_room_key("0000000000000000", key));
    EXPECT_EQ(format_room_key(0), "0000000000000000");
    EXPECT_FALSE(parse_room_key("0123456789abcdeF", key));
    EXPECT_FALSE(parse_room_key(" 123456789abcdef", key));
}

} // namespace
