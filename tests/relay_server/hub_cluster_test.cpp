// Hubs of a cluster joined by an in-memory bus in place of NATS, with the
// time given by the test: ids, one list everywhere, frames heard once, the
// room cap across processes, silent and restarted processes, lost messages.
#include "relay_hub.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using namespace relay_server;

namespace {

constexpr uint64_t room_key_value = 0x0123456789abcdefull;
constexpr const char* room_key = "0123456789abcdef";

struct Bus;

struct Process {
    Bus* bus = nullptr;
    Hub hub;
    std::set<uint64_t> subscribed;
    std::vector<std::string> log;
    bool cut_off = false; // what it publishes is lost, and it hears nothing
};

struct Sent {
    uint16_t from;
    uint64_t room;
    std::string payload;
};

struct Bus {
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<Sent> queue;
    int64_t now = 1'000 * ns_per_second;

    explicit Bus(size_t count, size_t room_size = 100) {
        for (size_t i = 0; i < count; i++) {
            auto p = std::make_unique<Process>();
            p->bus = this;
            Hub& hub = p->hub;
            hub.limits.list_interval_ns = 0;
            hub.limits.changes_burst = 1000;
            hub.limits.room_size = room_size;
            hub.log = [raw = p.get()](const std::string& line) { raw->log.push_back(line); };
            hub.cluster.node = static_cast<uint16_t>(i + 1);
            hub.cluster.instance = 1000 + i;
            hub.cluster.state_interval_ns = 0;
            hub.cluster.sync_ns = 0;
            hub.cluster.hooks.user = p.get();
            hub.cluster.hooks.subscribe = [](void* user, uint64_t room, bool on) {
                auto* self = static_cast<Process*>(user);
                if (on)
                    self->subscribed.insert(room);
                else
                    self->subscribed.erase(room);
            };
            hub.cluster.hooks.publish = [](void* user, uint64_t room, std::string payload, bool) {
                auto* self = static_cast<Process*>(user);
                if (self->cut_off) return;
                self->bus->queue.push_back(Sent{self->hub.cluster.node, room, std::move(payload)});
            };
            processes.push_back(std::move(p));
        }
    }
    Hub& hub(size_t i) { return processes[i]->hub; }

    // Hands every published message to the processes subscribed to its room,
    // as NATS would (never back to the sender), until none is left. Returns
    // the number delivered to each process, by kind.
    size_t deliver() {
        size_t delivered = 0;
        while (!queue.empty()) {
            std::vector<Sent> batch;
            batch.swap(queue);
            for (const Sent& sent : batch) {
                ClusterMessage message;
                auto* data = reinterpret_cast<const uint8_t*>(sent.payload.data());
                EXPECT_EQ(decode_cluster_message(data, sent.payload.size(), message),
                          ClusterFault::None);
                for (auto& p : processes) {
                    if (p->hub.cluster.node == sent.from || p->cut_off) continue;
                    if (!p->subscribed.count(sent.room)) continue;
                    hub_cluster_receive(p->hub, sent.room, message, now);
                    delivered++;
                }
            }
        }
        return delivered;
    }
    // Every process's heartbeat reaches the others.
    void beat() {
        for (auto& from : processes) {
            if (from->cut_off) continue;
            std::string bytes =
                encode_heartbeat(from->hub.cluster.node, from->hub.cluster.instance, Heartbeat{});
            ClusterMessage message;
            ASSERT_EQ(decode_cluster_message(reinterpret_cast<const uint8_t*>(bytes.data()),
                                             bytes.size(), message),
                      ClusterFault::None);
            for (auto& to : processes)
                if (to != from && !to->cut_off) hub_cluster_heartbeat(to->hub, message, now);
        }
    }
    // Time passes with ticks, heartbeats every 250 ms and delivery.
    void run_for(int64_t ns) {
        int64_t until = now + ns;
        int64_t next_beat = now;
        while (now < until) {
            now = std::min(until, now + 10 * ns_per_ms);
            for (auto& p : processes) hub_tick(p->hub, now);
            if (now >= next_beat) {
                beat();
                next_beat = now + 250 * ns_per_ms;
            }
            deliver();
        }
    }
    HubClient* connect(size_t process) {
        HubClient* client = hub_connect(hub(process), "10.0.0.1:1000", now);
        hub_next_message(hub(process), *client); // the welcome
        return client;
    }
    void join(size_t process, HubClient* client, const std::string& name,
              const std::string& account = "", bool muted = false) {
        json join = {{"t", "join"},        {"v", 1},         {"room", room_key}, {"name", name},
                     {"account", account}, {"muted", muted}, {"echo", false}};
        hub_receive_text(hub(process), *client, join.dump(), now);
        deliver();
    }
    void leave(size_t process, HubClient* client) {
        hub_receive_text(hub(process), *client, R"({"t":"leave"})", now);
        deliver();
    }
    void frame(size_t process, HubClient* client, char fill) {
        std::string bytes(relay_wire::position_bytes + 40, fill);
        hub_receive_binary(hub(process), *client, reinterpret_cast<const uint8_t*>(bytes.data()),
                           bytes.size(), now);
        deliver();
    }
};

// What the client was sent since the last call: the last room list's text
// (empty when none) and the voice frames.
struct Received {
    std::string list;
    std::vector<std::string> errors;
    std::vector<std::string> frames;
};

Received take(Hub& hub, HubClient* client) {
    Received got;
    while (auto m = hub_next_message(hub, *client)) {
        if (m->binary()) {
            got.frames.emplace_back(m->payload());
            continue;
        }
        json j = json::parse(m->payload());
        if (j["t"] == "room") got.list = std::string(m->payload());
        if (j["t"] == "error") got.errors.push_back(j["reason"]);
    }
    return got;
}

std::vector<uint32_t> ids_of(const std::string& list) {
    std::vector<uint32_t> ids;
    if (list.empty()) return ids;
    json parsed = json::parse(list);
    for (const auto& m : parsed["members"]) ids.push_back(m["id"]);
    return ids;
}

uint32_t speaker_of(const std::string& frame) {
    return relay_wire::load_u32(reinterpret_cast<const uint8_t*>(frame.data()));
}

TEST(HubCluster, IdsCarryTheNodeAndNeverRepeatAcrossProcesses) {
    Bus bus(3);
    std::set<uint32_t> ids;
    for (size_t p = 0; p < 3; p++)
        for (int i = 0; i < 50; i++) {
            HubClient* c = bus.connect(p);
            EXPECT_EQ(node_of_id(c->id), p + 1);
            EXPECT_NE(c->id & local_id_mask, 0u);
            EXPECT_TRUE(ids.insert(c->id).second);
        }
    // The counter wraps within the node's ids, past 0 and the ids in use.
    Hub& hub = bus.hub(0);
    hub.cluster.next_local = local_id_mask;
    HubClient* last = bus.connect(0);
    HubClient* wrapped = bus.connect(0);
    EXPECT_EQ(last->id, (1u << node_shift) | local_id_mask);
    EXPECT_EQ(wrapped->id, (1u << node_shift) | 51u); // 1 to 50 are in use
}

TEST(HubCluster, OneListEverywhereAndEachFrameHeardOnce) {
    Bus bus(3);
    HubClient* a = bus.connect(0);
    HubClient* b = bus.connect(1);
    HubClient* c = bus.connect(2);
    HubClient* d = bus.connect(2);
    bus.join(0, a, "Ann");
    bus.join(1, b, "Bob");
    bus.join(2, c, "Cid");
    bus.join(2, d, "Dee");
    std::string list = take(bus.hub(0), a).list;
    EXPECT_EQ(ids_of(list), (std::vector<uint32_t>{a->id, b->id, c->id, d->id}));
    EXPECT_EQ(take(bus.hub(1), b).list, list);
    EXPECT_EQ(take(bus.hub(2), c).list, list);
    EXPECT_EQ(take(bus.hub(2), d).list, list);

    // One frame of a's: once to each of the others, on every process, and a
    // frame crosses to each process once however many members it has there.
    bus.frame(0, a, 'x');
    for (auto [process, client] :
         std::vector<std::pair<size_t, HubClient*>>{{1, b}, {2, c}, {2, d}}) {
        Received got = take(bus.hub(process), client);
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(speaker_of(got.frames[0]), a->id);
        EXPECT_EQ(got.frames[0].substr(4), std::string(relay_wire::position_bytes + 40, 'x'));
    }
    EXPECT_TRUE(take(bus.hub(0), a).frames.empty()); // no echo asked
    EXPECT_EQ(bus.hub(0).stats.frames_to_cluster, 1u);
    EXPECT_EQ(bus.hub(2).stats.frames_from_cluster, 1u);

    // A leave, a change of fields and a closed connection show everywhere.
    bus.leave(1, b);
    bus.join(2, d, "Dee", "", true);
    hub_disconnect(bus.hub(2), c->id, "test");
    bus.deliver();
    std::string after = take(bus.hub(0), a).list;
    EXPECT_EQ(ids_of(after), (std::vector<uint32_t>{a->id, d->id}));
    EXPECT_TRUE(json::parse(after)["members"][1]["muted"].get<bool>());
    EXPECT_EQ(take(bus.hub(2), d).list, after);
    EXPECT_EQ(bus.processes[1]->subscribed.count(room_key_value), 0u); // b was its only member
}

TEST(HubCluster, OneAccountOnTwoProcessesIsListedTwiceAsOnOne) {
    Bus bus(2);
    HubClient* a = bus.connect(0);
    HubClient* b = bus.connect(1);
    bus.join(0, a, "Ann", "0123456789abcdef0123456789abcdef");
    bus.join(1, b, "Ann", "0123456789abcdef0123456789abcdef");
    std::string list = take(bus.hub(0), a).list;
    EXPECT_EQ(ids_of(list), (std::vector<uint32_t>{a->id, b->id}));
    EXPECT_EQ(take(bus.hub(1), b).list, list);
}

// Two processes take the last place of a room at once: once each hears of
// the other's join, the later joiner goes, on its own process, and every
// list shows the same full room.
TEST(HubCluster, JoinsAtOnceIntoTheLastPlaceEndTheSameEverywhere) {
    Bus bus(2, 3);
    HubClient* a = bus.connect(0);
    HubClient* b = bus.connect(1);
    bus.join(0, a, "a");
    bus.join(1, b, "b");
    HubClient* early = bus.connect(0);
    HubClient* late = bus.connect(1);
    // Both joins before either process hears of the other's.
    json join = {{"t", "join"}, {"room", room_key}};
    hub_receive_text(bus.hub(0), *early, join.dump(), bus.now);
    bus.now += 1000;
    hub_receive_text(bus.hub(1), *late, join.dump(), bus.now);
    bus.deliver();
    Received at_late = take(bus.hub(1), late);
    EXPECT_EQ(at_late.errors, (std::vector<std::string>{"the room is full"}));
    EXPECT_FALSE(late->announced.in_room);
    std::string list = take(bus.hub(0), a).list;
    EXPECT_EQ(ids_of(list), (std::vector<uint32_t>{a->id, b->id, early->id}));
    EXPECT_EQ(take(bus.hub(1), b).list, list);
    EXPECT_EQ(bus.hub(1).stats.members_evicted, 1u);
    // Room for one more once a member goes; a join on the other process sees it.
    bus.leave(0, a);
    bus.join(1, late, "late");
    EXPECT_TRUE(late->announced.in_room);
}

TEST(HubCluster, ASilentProcessesMembersLeaveAndARestartedOnesToo) {
    Bus bus(3);
    HubClient* a = bus.connect(0);
    HubClient* b = bus.connect(1);
    HubClient* c = bus.connect(2);
    bus.join(0, a, "a");
    bus.join(1, b, "b");
    bus.join(2, c, "c");
    bus.run_for(1 * ns_per_second);
    take(bus.hub(0), a);
    // Process 3 dies: nothing more from it.
    bus.processes[2]->cut_off = true;
    bus.run_for(2 * ns_per_second);
    EXPECT_EQ(take(bus.hub(0), a).list, ""); // still within the time-out
    bus.run_for(1500 * ns_per_ms);
    std::string list = take(bus.hub(0), a).list;
    EXPECT_EQ(ids_of(list), (std::vector<uint32_t>{a->id, b->id}));
    EXPECT_EQ(take(bus.hub(1), b).list, list);
    EXPECT_EQ(bus.hub(0).stats.nodes_lost, 1u);

    // Process 2 comes back at once as a new process with the same node
    // number: its old members are gone before its new state comes.
    bus.hub(1).cluster.instance = 77;
    bus.beat();
    EXPECT_EQ(ids_of(take(bus.hub(0), a).list), (std::vector<uint32_t>{a->id}));
}

// A room state lost on the way is made good by the next refresh; a process
// whose last state of a room was lost (its members went) and that stays
// alive has its part dropped after three refreshes.
TEST(HubCluster, LostStatesHealWithTheRefresh) {
    Bus bus(2);
    for (auto& p : bus.processes) p->hub.cluster.refresh_ns = 1 * ns_per_second;
    HubClient* a = bus.connect(0);
    HubClient* b = bus.connect(1);
    bus.join(0, a, "a");
    bus.join(1, b, "b");
    take(bus.hub(0), a);
    // b's rename is lost.
    json join = {{"t", "join"}, {"room", room_key}, {"name", "renamed"}};
    hub_receive_text(bus.hub(1), *b, join.dump(), bus.now);
    bus.queue.clear();
    bus.run_for(1500 * ns_per_ms);
    std::string list = take(bus.hub(0), a).list;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(json::parse(list)["members"][1]["name"], "renamed");

    // b's process loses the room quietly (its closing state is lost): process 1
    // keeps b for three refreshes, then drops it.
    hub_receive_text(bus.hub(1), *b, R"({"t":"leave"})", bus.now);
    bus.queue.clear();
    bus.run_for(2 * ns_per_second);
    EXPECT_EQ(take(bus.hub(0), a).list, "");
    bus.run_for(1500 * ns_per_ms);
    EXPECT_EQ(ids_of(take(bus.hub(0), a).list), (std::vector<uint32_t>{a->id}));
}

TEST(HubCluster, AResyncBringsBackWhatWasMissedWhileCutOff) {
    Bus bus(2);
    HubClient* a = bus.connect(0);
    HubClient* b = bus.connect(1);
    bus.join(0, a, "a");
    bus.processes[1]->cut_off = true;
    bus.join(1, b, "b"); // lost: process 2 is cut off from the bus
    bus.processes[1]->cut_off = false;
    EXPECT_EQ(ids_of(take(bus.hub(0), a).list), (std::vector<uint32_t>{a->id}));
    hub_cluster_resync(bus.hub(1), bus.now);
    bus.deliver();
    std::string list = take(bus.hub(0), a).list;
    EXPECT_EQ(ids_of(list), (std::vector<uint32_t>{a->id, b->id}));
    EXPECT_EQ(take(bus.hub(1), b).list, list);
}

TEST(HubCluster, FramesFromUnknownTalkersOrForUnknownRoomsAreDropped) {
    Bus bus(2);
    HubClient* a = bus.connect(0);
    bus.join(0, a, "a");
    take(bus.hub(0), a);
    std::string frame(relay_wire::position_bytes + 5, 'v');
    auto voice = [&](uint32_t sender, uint64_t room) {
        std::string bytes = encode_voice(
            2, 1001, sender, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        ClusterMessage message;
        ASSERT_EQ(decode_cluster_message(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), message),
                  ClusterFault::None);
        hub_cluster_receive(bus.hub(0), room, message, bus.now);
    };
    voice((2u << node_shift) | 9, room_key_value); // no such member in the room
    voice((2u << node_shift) | 9, 42);             // no such room here
    EXPECT_TRUE(take(bus.hub(0), a).frames.empty());
    EXPECT_EQ(bus.hub(0).stats.frames_unknown, 2u);
}

// A burst of changes on one process sends the others one state per
// interval, with the latest fields.
TEST(HubCluster, RoomStatesArePaced) {
    Bus bus(2);
    for (auto& p : bus.processes) p->hub.cluster.state_interval_ns = 100 * ns_per_ms;
    HubClient* a = bus.connect(0);
    HubClient* b = bus.connect(1);
    bus.join(0, a, "a");
    bus.join(1, b, "b");
    uint64_t before = bus.hub(1).stats.states_sent;
    bus.run_for(200 * ns_per_ms);
    for (int i = 0; i < 10; i++) {
        json join = {{"t", "join"}, {"room", room_key}, {"name", "b" + std::to_string(i)}};
        hub_receive_text(bus.hub(1), *b, join.dump(), bus.now);
        bus.now += 5 * ns_per_ms;
    }
    bus.run_for(200 * ns_per_ms);
    EXPECT_LE(bus.hub(1).stats.states_sent - before, 2u);
    std::string list = take(bus.hub(0), a).list;
    EXPECT_EQ(json::parse(list)["members"][1]["name"], "b9");
}

} // namespace
