// The messages relay processes send each other through NATS, as another
// process (or whoever can publish on NATS) could send them: each is
// decoded, and what decodes goes to a hub of a cluster with two members of
// its own in the room, while time passes. After every step the hub must be
// whole: lists within one message and the room's cap, each id once, every
// frame a client gets well formed.
//
// Input: steps of a two-byte length, that many bytes of one message, and a
// byte of time (in 20 ms) to let pass after it.
#include "cluster_wire.h"
#include "relay_hub.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

using namespace relay_server;

namespace {

// Unlike assert this stays in force when NDEBUG is defined, and abort makes the fuzzer keep the
// input that led here.
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "cluster_message_fuzzer: %s failed at line %d\n", #condition,     \
                         __LINE__);                                                                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The number spelled by the hex text in join_message. The two must stay equal, or the decoded
// messages would go to another room than the one a and b join.
constexpr uint64_t room_key_value = 0x00000000000000aaull;
constexpr const char* join_message = R"({"t":"join","room":"00000000000000aa","name":"local"})";

// What decodes is written again the same way.
void check_round_trip(const ClusterMessage& m) {
    // A new kind needs its own encoder line here, since the checks below decode whatever this
    // string holds.
    std::string again;
    if (m.kind == ClusterKind::Heartbeat) again = encode_heartbeat(m.node, m.instance, m.heartbeat);
    if (m.kind == ClusterKind::RoomState) again = encode_room_state(m.node, m.instance, m.state);
    if (m.kind == ClusterKind::Voice)
        again = encode_voice(m.node, m.instance, m.sender, m.frame, m.frame_bytes);
    ClusterMessage back;
    // The comparison is between decoded values, not bytes, so an input that spells the same
    // message differently from the encoder still passes.
    CHECK(decode_cluster_message(reinterpret_cast<const uint8_t*>(again.data()), again.size(),
                                 back) == ClusterFault::None);
    CHECK(back.kind == m.kind && back.node == m.node && back.instance == m.instance);
    if (m.kind == ClusterKind::RoomState) {
        // Equal sizes come first because the loop indexes both lists with one counter.
        CHECK(back.state.members.size() == m.state.members.size());
        for (size_t i = 0; i < m.state.members.size(); i++) {
            CHECK(back.state.members[i].id == m.state.members[i].id);
            CHECK(back.state.members[i].name == m.state.members[i].name);
        }
    }
    if (m.kind == ClusterKind::Voice)
        CHECK(back.frame_bytes == m.frame_bytes && back.sender == m.sender);
}

// Empties the client's queue after each step, so a message is checked right after the step that
// caused it and nothing piles up between steps.
void check_client(Hub& hub, HubClient& client) {
    while (auto out = hub_next_message(hub, client)) {
        std::string_view payload = out->payload();
        CHECK(payload.size() <= relay_wire::largest_message_bytes);
        if (out->binary()) {
            CHECK(payload.size() >= relay_wire::smallest_relayed_frame_bytes);
            continue;
        }
        // With exceptions off, malformed text gives a discarded value, which is not an object, so
        // the next check reports it instead of a throw.
        auto j = nlohmann::json::parse(payload, nullptr, false);
        CHECK(j.is_object());
        if (j.value("t", "") != "room") continue;
        CHECK(j["members"].size() <= hub.limits.room_size);
        std::unordered_set<uint32_t> ids;
        for (const auto& member : j["members"])
            CHECK(ids.insert(member["id"].get<uint32_t>()).second);
    }
}

// Recounts from the lists what the hub keeps as it goes along, so a total or an order that one
// message upset shows after that same message.
void check_hub(const Hub& hub) {
    for (const auto& [key, room] : hub.rooms) {
        // Remote members alone do not keep a room: it exists only while one of this hub's own
        // clients is in it.
        CHECK(!room.members.empty());
        size_t bytes = 0;
        // One set serves both loops, so a remote member with a local client's id fails just like a
        // repeated remote one.
        std::unordered_set<uint32_t> ids;
        for (const HubClient* m : room.members) CHECK(ids.insert(m->id).second);
        for (size_t i = 0; i < room.remote.size(); i++) {
            const RemoteMember& m = room.remote[i];
            // An id carries its node, and one with this hub's node must never enter the remote
            // list, whatever a message claims.
            CHECK(node_of_id(m.id) != hub.cluster.node);
            CHECK(ids.insert(m.id).second);
            bytes += m.entry.size();
            if (i > 0) {
                const RemoteMember& p = room.remote[i - 1];
                // Strictly ascending by stamp, then by id: (5, 9), (5, 12), (6, 1) is in order,
                // while an equal pair fails.
                CHECK(p.stamp < m.stamp || (p.stamp == m.stamp && p.id < m.id));
            }
        }
        CHECK(bytes == room.remote_entry_bytes);
        CHECK(room_over_cap(room, hub.limits.room_size).empty());
        CHECK(room_list_message(room, hub.limits.room_size).size() <=
              relay_wire::largest_message_bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Hub hub;
    // A small cap, so that a few remote members beside a and b are enough to reach it.
    hub.limits.room_size = 6;
    hub.limits.list_interval_ns = 100 * ns_per_ms;
    hub.cluster.node = 1;
    hub.cluster.instance = 7;
    hub.cluster.refresh_ns = ns_per_second;
    size_t published = 0;
    hub.cluster.hooks.user = &published;
    hub.cluster.hooks.subscribe = [](void*, uint64_t, bool) {};
    // Whatever the hub publishes must decode without a fault, as another process would have to
    // read it. The count is reached through the user pointer.
    hub.cluster.hooks.publish = [](void* user, uint64_t, std::string payload, bool) {
        ClusterMessage m;
        CHECK(decode_cluster_message(reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size(), m) == ClusterFault::None);
        ++*static_cast<size_t*>(user);
    };
    int64_t now = 1000 * ns_per_second;
    HubClient* a = hub_connect(hub, "a", now);
    HubClient* b = hub_connect(hub, "b", now);
    hub_receive_text(hub, *a, join_message, now);
    hub_receive_text(hub, *b, join_message, now);
    // The ids are kept rather than the pointers, because a client may be gone after a step; the
    // loop looks each one up again and skips it when it is not found.
    uint32_t a_id = a->id, b_id = b->id;

    size_t at = 0;
    while (at + 2 <= size) {
        // Low byte first: 0x2C 0x01 is 300. The length is then cut to what is left, so with 10
        // bytes remaining the message is 10 bytes long.
        size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        length = std::min(length, size - at);
        ClusterMessage m;
        if (decode_cluster_message(data + at, length, m) == ClusterFault::None) {
            check_round_trip(m);
            // A heartbeat concerns a node and goes in without a room; the other kinds are
            // delivered for the room that a and b are in.
            if (m.kind == ClusterKind::Heartbeat)
                hub_cluster_heartbeat(hub, m, now);
            else
                hub_cluster_receive(hub, room_key_value, m, now);
        }
        at += length;
        // The last step may lack its time byte, and then the clock stands still. A byte of 50 is
        // one second, the refresh period set above; 255 is 5.1 seconds.
        if (at < size) now += static_cast<int64_t>(data[at++]) * 20 * ns_per_ms;
        hub_tick(hub, now);
        check_hub(hub);
        for (uint32_t id : {a_id, b_id})
            if (HubClient* c = hub_find(hub, id)) check_client(hub, *c);
    }
    // Remote members may still be listed here; the room must go all the same when its last local
    // client leaves.
    hub_disconnect(hub, a_id, "fuzz");
    hub_disconnect(hub, b_id, "fuzz");
    CHECK(hub.rooms.empty());
    return 0;
}
