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
using relay_wire::largest_message_bytes;
using relay_wire::position_bytes;

namespace {

constexpr const char* room_a = "0123456789abcdef";
constexpr const char* room_b = "fedcba9876543210";

struct Sim {
    Hub hub;
    std::vector<std::string> log;
    int64_t now = 1'000 * ns_per_second;

    // Lists go out at once here; the tests of their pacing use the defaults.
    Sim() {
        hub.log = [this](const std::string& line) { log.push_back(line); };
        hub.limits.list_interval_ns = 0;
        hub.limits.changes_burst = 1000;
    }
    HubClient* connect(const std::string& peer = "10.0.0.1:1000") {
        return hub_connect(hub, peer, now);
    }
    // Everything queued for the client, as the network layer would write it.
    std::vector<OutMessage> drain(HubClient* client) {
        std::vector<OutMessage> out;
        while (auto message = hub_next_message(hub, *client)) out.push_back(*message);
        return out;
    }
    std::vector<json> drain_json(HubClient* client) {
        std::vector<json> out;
        for (const OutMessage& m : drain(client))
            if (!m.binary()) out.push_back(json::parse(m.payload()));
        return out;
    }
    std::vector<std::string> drain_binary(HubClient* client) {
        std::vector<std::string> out;
        for (const OutMessage& m : drain(client))
            if (m.binary()) out.push_back(std::string(m.payload()));
        return out;
    }
    // Time passes up to `until`, with hub_tick as often as the relay calls it.
    void run_until(int64_t until) {
        int64_t step = std::max<int64_t>(1, hub.limits.check_interval_ns / check_group_count);
        while (now < until) {
            now = std::min(until, now + step);
            hub_tick(hub, now);
        }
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
        std::string bytes(position_bytes + opus_bytes, static_cast<char>(fill));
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
                 {"room", room_a},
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

    sim.join(b, room_a, "Bob");
    auto la2 = sim.drain_json(a);
    auto lb = sim.drain_json(b);
    ASSERT_EQ(la2.size(), 1u);
    ASSERT_EQ(lb.size(), 1u);
    EXPECT_EQ(la2[0], lb[0]);
    EXPECT_EQ(member_ids(lb[0]), (std::vector<uint32_t>{a->id, b->id}));

    // A field change sends the list again; the same join once more does not.
    sim.join(b, room_a, "Bobby");
    EXPECT_EQ(sim.drain_json(a)[0]["members"][1]["name"], "Bobby");
    EXPECT_EQ(sim.drain_json(b).size(), 1u);
    sim.join(b, room_a, "Bobby");
    EXPECT_TRUE(sim.drain(a).empty());
    EXPECT_TRUE(sim.drain(b).empty());
}

TEST(RelayHub, RoomsAreIsolated) {
    Sim sim;
    HubClient* a1 = sim.connect();
    HubClient* a2 = sim.connect();
    HubClient* b1 = sim.connect();
    HubClient* none = sim.connect();
    sim.join(a1, room_a);
    sim.join(a2, room_a);
    sim.join(b1, room_b);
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
    sim.join(a2, room_b);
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
    sim.join(a, room_a);
    sim.join(b, room_a);
    sim.drain(a);
    sim.drain(b);
    std::string sent(position_bytes + 3, '\0');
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
    sim.join(a, room_a);
    sim.join(b, room_a);
    sim.drain(a);
    sim.drain(b);
    sim.frame(a, 0);    // 12 bytes: no packet
    sim.frame(a, 1276); // one byte over the largest Opus packet
    EXPECT_TRUE(sim.drain(b).empty());
    sim.frame(a, 1);
    sim.frame(a, 1275);
    auto got = sim.drain_binary(b);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 4u + 12u + 1u);
    EXPECT_EQ(got[1].size(), 4u + 12u + 1275u);
}

TEST(RelayHub, EchoSendsOwnFramesBack) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, room_a, "", true);
    sim.join(b, room_a, "", false);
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
    for (HubClient* x : {a, b, c}) sim.join(x, room_a);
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
    sim.join(a, room_a, "Ann");
    sim.join(b, room_a, "Bob");
    sim.drain(a);
    sim.drain(b);
    json good = {{"t", "join"},   {"v", 1},     {"room", room_b}, {"echo", false},    {"name", "X"},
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
        sim.now += ns_per_second; // within the control rate
        sim.text(a, message);
        auto got = sim.drain_json(a);
        ASSERT_EQ(got.size(), 1u) << c.key;
        EXPECT_EQ(got[0]["t"], "error");
        EXPECT_EQ(got[0]["reason"], c.reason) << c.key << " " << c.value.dump();
        EXPECT_TRUE(sim.drain(b).empty());
        EXPECT_TRUE(a->announced.in_room);
        EXPECT_EQ(a->announced.fields.room, 0x0123456789abcdefull);
        EXPECT_EQ(a->announced.fields.name, "Ann");
    }
    json missing_room = good;
    missing_room.erase("room");
    sim.now += ns_per_second;
    sim.text(a, missing_room);
    EXPECT_EQ(sim.drain_json(a).at(0)["t"], "error");
    EXPECT_TRUE(sim.logged("refused client"));

    // Other faults: not JSON, not an object, no "t", an unknown "t".
    for (const char* text : {"not json", "[1,2]", "{\"v\":1}", "{\"t\":7}", "{\"t\":\"dance\"}"}) {
        sim.now += ns_per_second;
        hub_receive_text(sim.hub, *a, text, sim.now);
        auto got = sim.drain_json(a);
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0]["t"], "error") << text;
        EXPECT_FALSE(got[0]["reason"].get<std::string>().empty());
    }
    EXPECT_TRUE(a->announced.in_room);
    EXPECT_FALSE(a->outbox.close_requested);
}

TEST(RelayHub, MissingOptionalFieldsTakeDefaults) {
    Sim sim;
    HubClient* a = sim.connect();
    sim.drain(a);
    sim.text(a, {{"t", "join"}, {"room", room_a}});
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
                     {"room", room_a},
                     {"name", std::string(64, 'n')},
                     {"account", std::string(64, 'a')},
                     {"agent", 4294967295u}});
        for (const OutMessage& m : sim.drain(c)) {
            ASSERT_LE(m.payload().size(), largest_message_bytes);
            json j = json::parse(m.payload());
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
    EXPECT_LE(list.size(), largest_message_bytes);
    // Control characters in a name take six bytes each: a member already in
    // the room cannot grow its entry past the bound either.
    sim.now += ns_per_second;
    sim.text(joined[0], {{"t", "join"},
                         {"room", room_a},
                         {"name", std::string(64, '\x01')},
                         {"account", std::string(64, '\x01')}});
    auto got = sim.drain_json(joined[0]);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["reason"], "the room is full");
    EXPECT_EQ(joined[0]->announced.fields.name, std::string(64, 'n'));
}

TEST(RelayHub, RoomSizeCap) {
    Sim sim;
    sim.hub.limits.room_size = 3;
    std::vector<HubClient*> c;
    for (int i = 0; i < 4; i++) c.push_back(sim.connect());
    for (int i = 0; i < 4; i++) sim.join(c[i], room_a);
    EXPECT_EQ(sim.hub.rooms.at(0x0123456789abcdefull).members.size(), 3u);
    EXPECT_FALSE(c[3]->announced.in_room);
    auto got = sim.drain_json(c[3]);
    EXPECT_EQ(got.back()["reason"], "the room is full");
    // A member that changes its fields is not refused.
    sim.now += ns_per_second;
    sim.join(c[0], room_a, "renamed");
    EXPECT_EQ(c[0]->announced.fields.name, "renamed");
}

TEST(RelayHub, KeepAliveToEveryClientAfterQuiet) {
    Sim sim;
    const HubLimits& limits = sim.hub.limits; // 5 s, looked at once a second
    int64_t half_check = limits.check_interval_ns / 2;
    HubClient* a = sim.connect();
    HubClient* lobby = sim.connect();
    sim.join(a, room_a);
    sim.drain(a);
    sim.drain(lobby);
    int64_t joined = sim.now;
    sim.run_until(joined + limits.keepalive_ns - half_check - 1);
    EXPECT_TRUE(sim.drain(a).empty());
    sim.run_until(joined + limits.keepalive_ns + half_check);
    auto got = sim.drain_json(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"t", "ping"}}));
    // In no room too: its receive would time out on a long loading screen.
    EXPECT_EQ(sim.drain_json(lobby), std::vector<json>{json({{"t", "ping"}})});
    // The next one about five seconds after the last.
    int64_t pinged = a->outbox.last_queued_ns;
    sim.run_until(pinged + limits.keepalive_ns - half_check - 1);
    EXPECT_TRUE(sim.drain(a).empty());
    sim.run_until(pinged + limits.keepalive_ns + half_check);
    EXPECT_EQ(sim.drain_json(a).size(), 1u);
}

// Clients that connected in the same moment are pinged group by group over
// the interval, not all in one pass.
TEST(RelayHub, KeepAlivePingsAreSpreadOverTheInterval) {
    Sim sim;
    const HubLimits& limits = sim.hub.limits;
    constexpr int client_count = 640;
    std::vector<HubClient*> clients;
    for (int i = 0; i < client_count; i++) {
        clients.push_back(sim.connect());
        sim.drain(clients.back());
    }
    int64_t start = sim.now;
    int64_t step = limits.check_interval_ns / check_group_count;
    size_t most_in_one_tick = 0, pings = 0;
    std::vector<int> per_client(client_count, 0);
    while (sim.now < start + 12 * ns_per_second) {
        sim.now += step;
        hub_tick(sim.hub, sim.now);
        size_t this_tick = 0;
        for (int i = 0; i < client_count; i++) {
            size_t n = sim.drain(clients[static_cast<size_t>(i)]).size();
            this_tick += n;
            per_client[static_cast<size_t>(i)] += static_cast<int>(n);
        }
        most_in_one_tick = std::max(most_in_one_tick, this_tick);
        pings += this_tick;
    }
    EXPECT_LE(most_in_one_tick, static_cast<size_t>(client_count / check_group_count));
    // In 12 s every client was pinged twice (after about 5 and 10 s).
    EXPECT_EQ(pings, 2u * client_count);
    EXPECT_EQ(*std::min_element(per_client.begin(), per_client.end()), 2);
}

TEST(RelayHub, PingsDoNotPileUpForAClientThatDoesNotRead) {
    Sim sim;
    sim.hub.limits.keepalive_ns = ns_per_second;
    sim.hub.limits.check_interval_ns = 250 * ns_per_ms;
    sim.hub.limits.idle_ns = 1000 * ns_per_second;
    HubClient* a = sim.connect();
    sim.join(a, room_a);
    sim.run_until(sim.now + 100 * ns_per_second);
    EXPECT_FALSE(a->outbox.close_requested);
    EXPECT_LE(a->outbox.control.size(), 3u); // welcome, list, one ping
}

TEST(RelayHub, IdleClientGetsAWebSocketPingThenIsDropped) {
    Sim sim;
    const HubLimits& limits = sim.hub.limits; // idle after 60 s, looked at once a second
    sim.hub.limits.stall_ns = 1000 * ns_per_second;
    int64_t check = limits.check_interval_ns;
    HubClient* a = sim.connect();
    int64_t start = sim.now;
    sim.run_until(start + 30 * ns_per_second - 1);
    EXPECT_FALSE(a->liveness.ws_ping_wanted);
    sim.run_until(start + 30 * ns_per_second + check);
    EXPECT_TRUE(a->liveness.ws_ping_wanted);
    a->liveness.ws_ping_wanted = false; // the network layer sent it
    sim.run_until(start + 40 * ns_per_second);
    EXPECT_FALSE(a->liveness.ws_ping_wanted); // one ping per quiet spell
    // The pong that answers it is a sign of life.
    int64_t answered = start + 50 * ns_per_second;
    sim.run_until(answered);
    EXPECT_TRUE(hub_receive_control_frame(sim.hub, *a, true, answered));
    EXPECT_EQ(a->liveness.last_received_ns, answered);
    sim.run_until(answered + 60 * ns_per_second - 1);
    EXPECT_FALSE(a->outbox.close_requested);
    sim.run_until(answered + 60 * ns_per_second + check);
    EXPECT_TRUE(a->outbox.close_requested);
    EXPECT_EQ(a->outbox.close_code, close_hard);
    EXPECT_TRUE(sim.logged("dropping client 1 (10.0.0.1:1000): idle: nothing received in 60 s"));
}

TEST(RelayHub, ControlMessageRateDropsTheClient) {
    Sim sim;
    sim.hub.limits.control_per_second = 5;
    sim.hub.limits.control_burst = 10;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(b, room_a);
    for (int i = 0; i < 10; i++) sim.text(a, {{"t", "leave"}});
    EXPECT_FALSE(a->outbox.close_requested);
    sim.now += 200 * ns_per_ms; // one more token
    sim.text(a, {{"t", "leave"}});
    EXPECT_FALSE(a->outbox.close_requested);
    sim.text(a, {{"t", "leave"}});
    EXPECT_TRUE(a->outbox.close_requested);
    EXPECT_EQ(a->outbox.close_code, close_policy);
    EXPECT_TRUE(sim.logged("dropping client 1 (10.0.0.1:1000): more than 5 control messages per "
                           "second"));
    EXPECT_FALSE(b->outbox.close_requested);
    // Nothing from a dropped client counts any more.
    sim.join(a, room_a);
    EXPECT_EQ(sim.hub.rooms.at(0x0123456789abcdefull).members.size(), 1u);
}

// Pings and pongs count against the control rate; only a pong that answers
// the relay's own ping is a sign of life (pongs of the client's own accord
// would keep any connection alive).
TEST(RelayHub, PingsAndPongsCountAgainstTheControlRate) {
    Sim sim;
    sim.hub.limits.control_per_second = 5;
    sim.hub.limits.control_burst = 10;
    HubClient* a = sim.connect();
    int64_t start = sim.now;
    int64_t at = start + ns_per_ms;
    for (int i = 0; i < 10; i++) EXPECT_TRUE(hub_receive_control_frame(sim.hub, *a, i % 2, at));
    EXPECT_FALSE(hub_receive_control_frame(sim.hub, *a, false, at));
    EXPECT_FALSE(a->outbox.close_requested); // the caller drops it
    EXPECT_EQ(a->liveness.last_received_ns, start);
    a->liveness.ws_ping_sent = true; // the relay pinged it
    EXPECT_TRUE(hub_receive_control_frame(sim.hub, *a, true, at + 200 * ns_per_ms));
    EXPECT_EQ(a->liveness.last_received_ns, at + 200 * ns_per_ms);
}

// A network stall holds back a talker's frames and delivers them at once:
// frames within the burst are relayed, those beyond it are dropped and
// counted, and the talker stays. Frames that come in over a while also
// find the tokens that came meanwhile.
TEST(RelayHub, VoiceAboveTheRateIsDroppedAndTheTalkerStays) {
    struct Case {
        const char* what;
        int stall_seconds; // then all the frames of the stall
        int64_t apart_ns;  // this far apart
        uint64_t relayed;  // of them
    };
    const Case cases[] = {
        {"no stall", 0, 0, 0},
        {"2 s", 2, 0, 100},
        {"6 s", 6, 0, 300},
        {"10 s", 10, 0, 300},
        // 1.2475 s from the first to the last: 124.75 tokens more.
        {"10 s, over 1.25 s", 10, 2'500'000, 424},
    };
    for (const Case& c : cases) {
        Sim sim; // 100 frames a second, bursts of 300
        HubClient* talker = sim.connect();
        HubClient* listener = sim.connect();
        sim.join(talker, room_a);
        sim.join(listener, room_a);
        sim.drain(listener);
        // Talking at 50 frames a second for 2 s, a stall, then its frames.
        for (int i = 0; i < 100; i++) {
            sim.now += 20 * ns_per_ms;
            sim.frame(talker);
        }
        sim.now += c.stall_seconds * ns_per_second;
        uint64_t held = 50u * static_cast<uint64_t>(c.stall_seconds);
        for (uint64_t i = 0; i < held; i++) {
            if (i > 0) sim.now += c.apart_ns;
            sim.frame(talker);
            if (i % 200 == 199) sim.drain(listener); // it reads while they arrive
        }
        sim.drain(listener);
        EXPECT_EQ(listener->outbox.voice_written, 100 + c.relayed) << c.what;
        EXPECT_EQ(talker->tally.over_rate, held - c.relayed) << c.what;
        EXPECT_EQ(sim.hub.stats.frames_over_rate, held - c.relayed) << c.what;
        EXPECT_FALSE(talker->outbox.close_requested) << c.what;
        EXPECT_EQ(sim.logged("sends more than 100 voice frames per second"), held > c.relayed)
            << c.what;
    }
}

// Every WebSocket frame counts, fragments and control frames too; a rate
// far beyond any client's ends the connection.
TEST(RelayHub, FramesFarBeyondAnyClientsRate) {
    Sim sim;
    const HubLimits& limits = sim.hub.limits; // 1000 a second, bursts of 2000
    HubClient* a = sim.connect();
    int64_t start = sim.now;
    EXPECT_TRUE(hub_receive_frames(sim.hub, *a, 1500, start));
    EXPECT_TRUE(hub_receive_frames(sim.hub, *a, 500, start));
    EXPECT_FALSE(hub_receive_frames(sim.hub, *a, 1, start));
    // At the rate it goes on.
    for (int i = 1; i <= 100; i++)
        EXPECT_TRUE(hub_receive_frames(sim.hub, *a, 10, start + i * 10 * ns_per_ms));
    EXPECT_FALSE(a->outbox.close_requested); // the caller drops it
    EXPECT_EQ(frame_rate_reason(limits), "more than 1000 WebSocket frames per second");
}

TEST(RelayHub, SlowClientLosesItsOwnOldestFramesOnly) {
    Sim sim;
    sim.hub.limits.voice_queue_bytes = 10 * (2 + 4 + position_bytes + 60);
    sim.hub.limits.voice_per_second = 1000;
    sim.hub.limits.voice_burst = 1000;
    HubClient* talker = sim.connect();
    HubClient* slow = sim.connect();
    HubClient* fast = sim.connect();
    for (HubClient* c : {talker, slow, fast}) sim.join(c, room_a);
    for (HubClient* c : {talker, slow, fast}) sim.drain(c);
    // slow takes one frame and then nothing more.
    sim.frame(talker, 60, 0);
    ASSERT_TRUE(hub_next_message(sim.hub, *slow).has_value());
    std::vector<std::string> at_fast;
    for (int i = 1; i <= 30; i++) {
        sim.frame(talker, 60, static_cast<uint8_t>(i));
        for (auto& f : sim.drain_binary(fast)) at_fast.push_back(f);
    }
    EXPECT_EQ(at_fast.size(), 31u);
    EXPECT_EQ(slow->outbox.voice.size(), 10u);
    EXPECT_LE(slow->outbox.voice_bytes, sim.hub.limits.voice_queue_bytes);
    EXPECT_EQ(slow->outbox.voice_lost, 20u);
    // The newest stay.
    EXPECT_EQ(static_cast<uint8_t>(slow->outbox.voice.back().payload()[4]), 30);
    EXPECT_EQ(static_cast<uint8_t>(slow->outbox.voice.front().payload()[4]), 21);
    EXPECT_TRUE(sim.logged("client 2 (10.0.0.1:1000) reads too slowly"));
    EXPECT_FALSE(slow->outbox.close_requested);
}

TEST(RelayHub, ControlQueueOverflowDropsTheClient) {
    Sim sim;
    sim.hub.limits.control_queue_messages = 4;
    sim.hub.limits.control_per_second = 1000;
    sim.hub.limits.control_burst = 1000;
    HubClient* a = sim.connect(); // welcome queued, never written
    for (int i = 0; i < 3; i++) hub_receive_text(sim.hub, *a, "nonsense", sim.now);
    EXPECT_FALSE(a->outbox.close_requested);
    EXPECT_EQ(a->outbox.control.size(), 4u);
    hub_receive_text(sim.hub, *a, "nonsense", sim.now);
    EXPECT_TRUE(a->outbox.close_requested);
    EXPECT_TRUE(sim.logged("its queue of 4 control messages is full"));
}

TEST(RelayHub, RoomListsReplaceOneAnotherInTheQueue) {
    Sim sim;
    sim.hub.limits.control_per_second = 1000;
    sim.hub.limits.control_burst = 1000;
    HubClient* watcher = sim.connect();
    sim.join(watcher, room_a);
    HubClient* other = sim.connect();
    for (int i = 0; i < 50; i++) sim.join(other, room_a, "name" + std::to_string(i));
    auto got = sim.drain_json(watcher);
    ASSERT_EQ(got.size(), 2u); // welcome and the latest list
    EXPECT_EQ(got[1]["members"][1]["name"], "name49");
    EXPECT_FALSE(watcher->outbox.close_requested);
}

// Members that change their fields as fast as the control rate lets them:
// the room gets at most one list per interval, every member's fields of the
// moment in it, and one member alone sends a list at most per its change
// rate. After the storm every member's latest state shows.
TEST(RelayHub, RoomListsArePacedAndShowTheLatestState) {
    Sim sim;
    sim.hub.limits = HubLimits{};
    const HubLimits& limits = sim.hub.limits; // a list per 500 ms; a change a second, 5 at once
    HubClient* watcher = sim.connect();
    sim.join(watcher, room_a, "watcher");
    std::vector<HubClient*> togglers;
    for (int i = 0; i < 10; i++) {
        togglers.push_back(sim.connect());
        sim.join(togglers.back(), room_a, "t" + std::to_string(i));
    }
    sim.run_until(sim.now + ns_per_second);
    sim.drain(watcher);
    for (HubClient* t : togglers) sim.drain(t);

    // Each toggles "muted" every 200 ms (the control rate's pace) for 4 s.
    int64_t start = sim.now;
    std::vector<bool> muted(togglers.size(), false);
    int lists = 0;
    int64_t last_list = 0, closest = INT64_MAX;
    json latest;
    for (int step = 1; step <= 20; step++) {
        for (size_t i = 0; i < togglers.size(); i++) {
            muted[i] = !muted[i];
            json join = {{"t", "join"},
                         {"room", room_a},
                         {"name", "t" + std::to_string(i)},
                         {"muted", static_cast<bool>(muted[i])}};
            sim.text(togglers[i], join);
        }
        int64_t until = start + step * 200 * ns_per_ms;
        while (sim.now < until) {
            sim.run_until(std::min(until, sim.now + limits.check_interval_ns / check_group_count));
            for (const json& m : sim.drain_json(watcher)) {
                if (m["t"] != "room") continue;
                if (lists > 0) closest = std::min(closest, sim.now - last_list);
                lists++;
                last_list = sim.now;
                latest = m;
            }
        }
    }
    // 4 s at one list per interval at most, instead of one per change (200).
    EXPECT_LE(lists, 4 * ns_per_second / limits.list_interval_ns + 1);
    EXPECT_GE(closest, limits.list_interval_ns - limits.check_interval_ns / check_group_count);
    // The latest state reaches the watcher once the storm is over.
    sim.run_until(sim.now + 2 * ns_per_second);
    for (const json& m : sim.drain_json(watcher))
        if (m["t"] == "room") latest = m;
    ASSERT_EQ(latest["members"].size(), togglers.size() + 1);
    for (size_t i = 0; i < togglers.size(); i++)
        EXPECT_EQ(latest["members"][i + 1]["muted"], static_cast<bool>(muted[i])) << i;

    // One member alone, in a quiet room: its first changes go at once, then
    // one list a second; its last change still shows.
    Sim one;
    one.hub.limits = HubLimits{};
    HubClient* w = one.connect();
    HubClient* t = one.connect();
    one.join(w, room_b);
    one.join(t, room_b, "t");
    one.run_until(one.now + ns_per_second);
    one.drain(w);
    int seen = 0;
    bool now_muted = false;
    json last;
    auto watch = [&] {
        for (const json& m : one.drain_json(w)) {
            if (m["t"] != "room") continue;
            seen++;
            last = m;
        }
    };
    for (int step = 0; step < 25; step++) { // 5 s at 5 a second
        now_muted = !now_muted;
        one.text(t, {{"t", "join"}, {"room", room_b}, {"name", "t"}, {"muted", now_muted}});
        one.run_until(one.now + 200 * ns_per_ms);
        watch();
    }
    EXPECT_LE(seen, 5 + 5 + 1); // the burst, one a second, one at the edge
    one.run_until(one.now + 2 * ns_per_second);
    watch();
    EXPECT_EQ(last["members"][1]["muted"], now_muted);
}

// A client that moves to another room is not sent a list of the room it
// left that was still waiting for it.
TEST(RelayHub, NoListOfTheRoomLeftBehind) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, room_a);
    sim.drain(a);
    sim.join(b, room_a); // a list for a, not yet written
    sim.join(a, room_b);
    auto got = sim.drain_json(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(member_ids(got[0]), (std::vector<uint32_t>{a->id}));
}

TEST(RelayHub, StalledWriteDropsTheClient) {
    Sim sim;
    const HubLimits& limits = sim.hub.limits; // 15 s
    HubClient* a = sim.connect();
    int64_t start = sim.now;
    hub_write_blocked(sim.hub, *a, start);
    sim.run_until(start + 10 * ns_per_second);
    // It took what waited, and blocks again: the clock starts anew.
    hub_write_done(sim.hub, *a);
    hub_write_blocked(sim.hub, *a, sim.now);
    int64_t again = sim.now;
    sim.run_until(again + limits.stall_ns - 1);
    EXPECT_FALSE(a->outbox.close_requested);
    sim.run_until(again + limits.stall_ns + limits.check_interval_ns);
    EXPECT_TRUE(a->outbox.close_requested);
    EXPECT_TRUE(sim.logged("stalled: a write has not finished in 15 s"));
}

// Connection churn far above the ordinary rate: the lines of the first
// burst, then a summary of what was left out, kind by kind; at an ordinary
// rate every line.
TEST(RelayHub, LogLinesAreSummarisedAboveTheirRate) {
    Sim sim;
    const HubLimits& limits = sim.hub.limits; // 100 a second, 1000 at once, a summary per 10 s
    for (int i = 0; i < 5000; i++) {
        sim.now += 200 * 1000; // 5000 in one second
        HubClient* c = sim.connect();
        hub_disconnect(sim.hub, c->id, "test");
    }
    sim.run_until(sim.now + limits.log_summary_ns);
    size_t lines = sim.log.size();
    // Three lines per client (connected, voice tally, disconnected).
    EXPECT_LE(lines, 1000u + 100u + 2u);
    EXPECT_GE(lines, 1000u);
    const std::string& summary = sim.log.back();
    EXPECT_NE(summary.find("log lines left out in the last 10 s (more than 100 a second)"),
              std::string::npos)
        << summary;
    uint64_t left_out = sim.hub.stats.log_lines_left_out;
    EXPECT_EQ(left_out + (lines - 1), 15000u);
    EXPECT_NE(summary.find(" connected, "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" disconnected"), std::string::npos) << summary;

    Sim calm;
    for (int i = 0; i < 50; i++) {
        calm.now += 200 * ns_per_ms;
        HubClient* c = calm.connect();
        hub_disconnect(calm.hub, c->id, "test");
    }
    calm.run_until(calm.now + 20 * ns_per_second);
    EXPECT_EQ(calm.log.size(), 150u);
    EXPECT_EQ(calm.hub.stats.log_lines_left_out, 0u);
}

TEST(RelayHub, ControlMessagesGoBeforeVoice) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    sim.join(a, room_a);
    sim.join(b, room_a);
    sim.drain(b);
    sim.frame(a);
    sim.now += ns_per_second;
    sim.join(a, room_a, "new name");
    auto got = sim.drain(b);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].binary());
    EXPECT_TRUE(got[1].binary());
}

TEST(RelayHub, CloseAllAsksEveryClientToClose) {
    Sim sim;
    HubClient* a = sim.connect();
    HubClient* b = sim.connect();
    hub_close_all(sim.hub, close_going_away, "the relay is stopping");
    EXPECT_TRUE(a->outbox.close_requested);
    EXPECT_TRUE(b->outbox.close_requested);
    EXPECT_EQ(a->outbox.close_code, close_going_away);
    EXPECT_FALSE(hub_next_message(sim.hub, *a).has_value());
}

} // namespace
