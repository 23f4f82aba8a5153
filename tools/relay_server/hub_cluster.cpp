// The hub's side of a cluster: this process's ids and join stamps, its room
// states for the others, the others' members in its rooms, their talkers'
// frames, and the processes that went silent. A relay on its own (node 0)
// does none of it.
#include "hub_internal.h"

#include <fmt/format.h>

#include <algorithm>

namespace relay_server {
namespace hub_detail {
namespace {

bool clustered(const Hub& hub) {
    return hub.cluster.node != 0 && hub.cluster.hooks.publish && hub.cluster.hooks.subscribe;
}

void publish(Hub& hub, uint64_t key, std::string payload, bool voice) {
    hub.cluster.hooks.publish(hub.cluster.hooks.user, key, std::move(payload), voice);
}

// This process's members of the room, as its room state lists them.
RoomState room_state(const HubRoom& room, bool answer) {
    RoomState state;
    state.answer = answer;
    state.members.reserve(room.members.size());
    for (const HubClient* member : room.members) {
        const JoinFields& f = member->announced.fields;
        state.members.push_back(WireMember{member->id, member->announced.stamp, f.agent, f.muted,
                                           f.deafened, f.name, f.account});
    }
    return state;
}

void publish_state(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns) {
    HubCluster& cluster = hub.cluster;
    bool answer = room.answer_due;
    room.last_state_ns = now_ns;
    room.state_due = false;
    room.answer_due = false;
    hub.stats.states_sent++;
    publish(hub, key, encode_room_state(cluster.node, cluster.instance, room_state(room, answer)),
            false);
    cluster.refreshes.emplace_back(now_ns + cluster.refresh_ns, key);
}

bool state_may_go(const Hub& hub, const HubRoom& room, int64_t now_ns) {
    return now_ns - room.last_state_ns >= hub.cluster.state_interval_ns;
}

// The room's state to the others now, or at the end of its interval.
void request_state(Hub& hub, uint64_t key, HubRoom& room, bool answer, int64_t now_ns) {
    room.answer_due = room.answer_due || answer;
    if (room.state_due) return;
    if (state_may_go(hub, room, now_ns)) {
        publish_state(hub, key, room, now_ns);
        return;
    }
    room.state_due = true;
    hub.cluster.states_due.push_back(key);
}

// Local members that the others' members leave no room for go, as on every
// other process the latest joiners of theirs.
void evict_over_cap(Hub& hub, HubRoom& room, int64_t now_ns) {
    std::vector<HubClient*> over = room_over_cap(room, hub.limits.room_size);
    for (HubClient* member : over) {
        hub.stats.members_evicted++;
        leave_room(hub, *member, now_ns);
        send_error(hub, *member, "the room is full", now_ns);
    }
}

void drop_part(HubRoom& room, uint16_t node) {
    std::erase_if(room.parts, [node](const RemotePart& p) { return p.node == node; });
}

// Every member of the node leaves every room.
void forget_node(Hub& hub, uint16_t node, const char* why, int64_t now_ns) {
    hub.stats.nodes_lost++;
    size_t members = 0;
    for (auto& [key, room] : hub.rooms) {
        size_t before = room.remote.size();
        if (room_set_remote(room, node, {})) {
            members += before - room.remote.size();
            request_list(hub, key, room, now_ns);
        }
        drop_part(room, node);
    }
    log_line(hub, fmt::format("relay: node {} {}; {} of its members left this process's rooms",
                              node, why, members));
}

// The node as its message shows it: a new instance of a known node number
// is a new process, and the old one's members are gone.
void heard_node(Hub& hub, uint16_t node, uint64_t instance, int64_t now_ns) {
    auto [it, added] = hub.cluster.nodes.try_emplace(node, ClusterNode{instance, now_ns});
    if (!added && it->second.instance != instance) {
        forget_node(hub, node, "started again", now_ns);
        it->second.instance = instance;
    }
    it->second.heard_ns = now_ns;
}

void take_state(Hub& hub, uint64_t key, const ClusterMessage& message, int64_t now_ns) {
    hub.stats.states_received++;
    heard_node(hub, message.node, message.instance, now_ns);
    auto it = hub.rooms.find(key);
    if (it == hub.rooms.end()) return; // its last member here just went
    HubRoom& room = it->second;
    std::vector<RemoteMember> members;
    members.reserve(message.state.members.size());
    for (const WireMember& m : message.state.members) {
        JoinFields fields;
        fields.name = m.name;
        fields.account = m.account;
        fields.agent = m.agent;
        fields.muted = m.muted;
        fields.deafened = m.deafened;
        members.push_back(RemoteMember{m.id, m.stamp, member_entry(m.id, fields)});
    }
    bool has_members = !members.empty();
    bool changed = room_set_remote(room, message.node, std::move(members));
    drop_part(room, message.node);
    if (has_members) room.parts.push_back(RemotePart{message.node, now_ns});
    if (message.state.answer) request_state(hub, key, room, false, now_ns);
    if (!changed) return;
    evict_over_cap(hub, room, now_ns);
    // Only once this process's own last member was sent away does the room go.
    auto still = hub.rooms.find(key);
    if (still != hub.rooms.end()) request_list(hub, key, still->second, now_ns);
}

void take_voice(Hub& hub, uint64_t key, const ClusterMessage& message, int64_t now_ns) {
    auto it = hub.rooms.find(key);
    const HubRoom* room = it == hub.rooms.end() ? nullptr : &it->second;
    bool known = room && std::any_of(room->remote.begin(), room->remote.end(),
                                     [&](const RemoteMember& m) { return m.id == message.sender; });
    if (!known) {
        hub.stats.frames_unknown++;
        return;
    }
    hub.stats.frames_from_cluster++;
    SharedFrame frame = relayed_frame(message.sender, message.frame, message.frame_bytes);
    for (HubClient* member : room->members) queue_voice(hub, *member, frame, now_ns);
}

// Processes not heard for the time-out, and room states of living ones not
// refreshed for three refreshes (a lost message), looked at a few times a
// second.
void sweep(Hub& hub, int64_t now_ns) {
    HubCluster& cluster = hub.cluster;
    if (now_ns - cluster.last_sweep_ns < 100 * ns_per_ms) return;
    cluster.last_sweep_ns = now_ns;
    for (auto it = cluster.nodes.begin(); it != cluster.nodes.end();) {
        if (now_ns - it->second.heard_ns < cluster.node_timeout_ns) {
            ++it;
            continue;
        }
        uint16_t node = it->first;
        it = cluster.nodes.erase(it);
        forget_node(hub, node, "went silent", now_ns);
    }
    int64_t stale = 3 * cluster.refresh_ns;
    for (auto& [key, room] : hub.rooms) {
        for (size_t i = 0; i < room.parts.size();) {
            if (now_ns - room.parts[i].heard_ns < stale) {
                i++;
                continue;
            }
            uint16_t node = room.parts[i].node;
            drop_part(room, node);
            if (room_set_remote(room, node, {})) request_list(hub, key, room, now_ns);
        }
    }
}

} // namespace

uint32_t cluster_next_id(Hub& hub) {
    HubCluster& cluster = hub.cluster;
    // The process's counter skips 0 and the ids in use; it never holds all of
    // them (the flags keep the clients of one process far below).
    while (true) {
        uint32_t local = cluster.next_local & local_id_mask;
        cluster.next_local = local + 1;
        uint32_t id = static_cast<uint32_t>(cluster.node) << node_shift | local;
        if (local != 0 && hub.clients.count(id) == 0) return id;
    }
}

int64_t cluster_stamp(Hub& hub, int64_t now_ns) {
    HubCluster& cluster = hub.cluster;
    cluster.last_stamp = std::max(cluster.last_stamp + 1, now_ns + cluster.wall_offset_ns);
    return cluster.last_stamp;
}

void cluster_room_opened(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns) {
    if (!clustered(hub)) return;
    hub.cluster.hooks.subscribe(hub.cluster.hooks.user, key, true);
    request_state(hub, key, room, true, now_ns);
    room.first_list_ns = now_ns + hub.cluster.sync_ns;
}

void cluster_room_changed(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns) {
    if (clustered(hub)) request_state(hub, key, room, false, now_ns);
}

void cluster_room_closing(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns) {
    if (!clustered(hub)) return;
    // No member of this process is left: the others drop its part now, not
    // at its refresh's time-out.
    room.answer_due = false;
    publish_state(hub, key, room, now_ns);
    hub.cluster.hooks.subscribe(hub.cluster.hooks.user, key, false);
}

void cluster_forward_voice(Hub& hub, uint64_t key, const HubRoom& room, const HubClient& sender,
                           const uint8_t* data, size_t length) {
    if (!clustered(hub) || room.remote.empty()) return;
    hub.stats.frames_to_cluster++;
    publish(hub, key, encode_voice(hub.cluster.node, hub.cluster.instance, sender.id, data, length),
            true);
}

void cluster_tick(Hub& hub, int64_t now_ns) {
    if (!clustered(hub)) return;
    HubCluster& cluster = hub.cluster;
    std::vector<uint64_t> due;
    due.swap(cluster.states_due);
    for (uint64_t key : due) {
        auto it = hub.rooms.find(key);
        if (it == hub.rooms.end() || !it->second.state_due) continue;
        if (state_may_go(hub, it->second, now_ns))
            publish_state(hub, key, it->second, now_ns);
        else
            cluster.states_due.push_back(key);
    }
    while (!cluster.refreshes.empty() && cluster.refreshes.front().first <= now_ns) {
        uint64_t key = cluster.refreshes.front().second;
        cluster.refreshes.pop_front();
        auto it = hub.rooms.find(key);
        // A room sent since has a later entry of its own.
        if (it != hub.rooms.end() && !it->second.state_due &&
            now_ns - it->second.last_state_ns >= cluster.refresh_ns)
            publish_state(hub, key, it->second, now_ns);
    }
    sweep(hub, now_ns);
}

} // namespace hub_detail

using namespace hub_detail;

void hub_cluster_receive(Hub& hub, uint64_t room, const ClusterMessage& message, int64_t now_ns) {
    hub.now_ns = now_ns;
    if (!clustered(hub) || message.node == hub.cluster.node) return;
    if (message.kind == ClusterKind::RoomState)
        take_state(hub, room, message, now_ns);
    else if (message.kind == ClusterKind::Voice)
        take_voice(hub, room, message, now_ns);
    flush_wakes(hub);
}

void hub_cluster_heartbeat(Hub& hub, const ClusterMessage& message, int64_t now_ns) {
    hub.now_ns = now_ns;
    if (!clustered(hub) || message.node == hub.cluster.node) return;
    if (message.heartbeat.flags & heartbeat_leaving) {
        if (hub.cluster.nodes.erase(message.node) > 0)
            forget_node(hub, message.node, "is stopping", now_ns);
    } else {
        heard_node(hub, message.node, message.instance, now_ns);
    }
    flush_wakes(hub);
}

void hub_cluster_resync(Hub& hub, int64_t now_ns) {
    hub.now_ns = now_ns;
    if (!clustered(hub)) return;
    for (auto& [key, room] : hub.rooms) {
        room.last_state_ns = INT64_MIN / 2;
        request_state(hub, key, room, true, now_ns);
    }
    flush_wakes(hub);
}

} // namespace relay_server
