#include "relay_hub.h"

#include "hub_internal.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace relay_server {
namespace hub_detail {

constexpr int64_t rate_log_interval_ns = 10 * ns_per_second;

// One per hub: frames are counted without atomics, and hubs may run on
// threads of their own.
const SharedFrame& ping_frame(Hub& hub) {
    if (!hub.ping) hub.ping = SharedFrame::text(json{{"t", relay_wire::ping_kind}}.dump());
    return hub.ping;
}

constexpr std::array<const char*, static_cast<size_t>(LogKind::Count)> log_kind_names = {
    "connected",         "joined a room",    "refused a request",
    "dropped",           "reads too slowly", "over the voice rate",
    "voice tallies",     "disconnected",     "ended before the upgrade",
    "answered with HTTP"};

void log_line(Hub& hub, const std::string& line) {
    if (hub.log) hub.log(line);
}

// A per-client line: not while stopping, and within the log budget.
bool should_log(Hub& hub, LogKind kind) {
    // `quiet` is tested first, so a line held back while stopping takes no token and is not
    // counted as left out.
    return !hub.quiet && hub_log_admit(hub, kind, hub.now_ns);
}

// A client's text as a JSON string, so that nothing in it can start a log line.
std::string json_text(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<HubClient*>& check_group(Hub& hub, const HubClient& client) {
    return hub.check_groups[client.id % static_cast<size_t>(check_group_count)];
}

void mark_wake(Hub& hub, HubClient& client) {
    if (client.outbox.wake_queued) return;
    client.outbox.wake_queued = true;
    hub.to_wake.push_back(&client);
}

// Calls the network layer's hook of every client that was given something
// after taking the dropped ones out of their rooms. Runs at the end of every
// hub call, so that no list is changed while it is walked.
void flush_wakes(Hub& hub) {
    while (!hub.to_leave.empty() || !hub.to_wake.empty()) {
        while (!hub.to_leave.empty()) {
            HubClient* left = hub.to_leave.back();
            hub.to_leave.pop_back();
            leave_room(hub, *left, hub.now_ns);
        }
        std::vector<HubClient*> woken;
        woken.swap(hub.to_wake);
        for (HubClient* client : woken) {
            client->outbox.wake_queued = false;
            if (client->outbox.wake) client->outbox.wake(client->outbox.user);
        }
    }
}

// Nothing more goes out to the client, and its room forgets it at the end
// of the hub call.
void request_close(Hub& hub, HubClient& client, uint16_t close_code, std::string reason) {
    Outbox& outbox = client.outbox;
    outbox.close_requested = true;
    outbox.close_code = close_code;
    outbox.close_reason = std::move(reason);
    outbox.control.clear();
    outbox.voice.clear();
    outbox.voice_bytes = 0;
    if (client.announced.in_room) hub.to_leave.push_back(&client);
    mark_wake(hub, client);
}

void drop_client(Hub& hub, HubClient& client, uint16_t close_code, std::string reason) {
    if (client.outbox.close_requested) return;
    hub.stats.clients_dropped++;
    if (should_log(hub, LogKind::Dropped))
        log_line(hub,
                 fmt::format("relay: dropping client {} ({}): {}", client.id, client.peer, reason));
    request_close(hub, client, close_code, std::move(reason));
}

void queue_control(Hub& hub, HubClient& client, OutMessage message, int64_t now_ns) {
    Outbox& outbox = client.outbox;
    if (outbox.close_requested) return;
    // A newer list or ping replaces one that has not gone out yet, so the
    // queue holds at most one of each.
    if (message.kind == OutKind::Room || message.kind == OutKind::Ping) {
        for (OutMessage& waiting : outbox.control) {
            if (waiting.kind == message.kind) {
                waiting.frame = std::move(message.frame);
                outbox.last_queued_ns = now_ns;
                return;
            }
        }
    }
    if (outbox.control.size() >= hub.limits.control_queue_messages) {
        drop_client(hub, client, close_hard,
                    fmt::format("its queue of {} control messages is full (it does not read)",
                                hub.limits.control_queue_messages));
        return;
    }
    outbox.control.push_back(std::move(message));
    outbox.last_queued_ns = now_ns;
    mark_wake(hub, client);
}

void queue_voice(Hub& hub, HubClient& client, const SharedFrame& frame, int64_t now_ns) {
    Outbox& outbox = client.outbox;
    if (outbox.close_requested) return;
    outbox.voice.push_back(OutMessage{frame, OutKind::Voice});
    outbox.voice_bytes += frame.size();
    outbox.last_queued_ns = now_ns;
    hub.stats.frames_relayed++;
    uint64_t lost = 0;
    while (outbox.voice_bytes > hub.limits.voice_queue_bytes && outbox.voice.size() > 1) {
        outbox.voice_bytes -= outbox.voice.front().frame.size();
        outbox.voice.pop_front();
        lost++;
    }
    if (lost > 0) {
        outbox.voice_lost += lost;
        hub.stats.frames_lost += lost;
        VoiceTally& tally = client.tally;
        if (!tally.loss_logged || now_ns - tally.last_loss_log_ns >= rate_log_interval_ns) {
            tally.loss_logged = true;
            tally.last_loss_log_ns = now_ns;
            if (should_log(hub, LogKind::SlowReader))
                log_line(hub, fmt::format("relay: client {} ({}) reads too slowly; its oldest "
                                          "voice frames are dropped ({} so far)",
                                          client.id, client.peer, outbox.voice_lost));
        }
    }
    mark_wake(hub, client);
}

// Every frame a member sends goes out here: to each other member of its
// room, and back to the sender when it asked for echo.
void fan_out(Hub& hub, const HubRoom& room, const HubClient& sender, const SharedFrame& frame,
             int64_t now_ns) {
    for (HubClient* member : room.members)
        if (member != &sender || sender.announced.fields.echo)
            queue_voice(hub, *member, frame, now_ns);
}

void send_error(Hub& hub, HubClient& client, const std::string& reason, int64_t now_ns) {
    if (should_log(hub, LogKind::Refused))
        log_line(hub,
                 fmt::format("relay: refused client {} ({}): {}", client.id, client.peer, reason));
    json message = {{"t", relay_wire::error_kind}, {"reason", reason}};
    queue_control(hub, client, OutMessage{SharedFrame::text(message.dump())}, now_ns);
}

// The room's list to every member, now.
void send_list(Hub& hub, HubRoom& room, int64_t now_ns) {
    room.last_list_ns = now_ns;
    room.list_due = false;
    if (room.members.empty()) return;
    std::string text = room_list_message(room, hub.limits.room_size);
    if (text.size() > relay_wire::largest_message_bytes) {
        // The join checks make this impossible; never send it anyway.
        log_line(hub,
                 fmt::format("relay: a room list of {} bytes was not sent (a bug)", text.size()));
        return;
    }
    hub.stats.lists_sent++;
    SharedFrame frame = SharedFrame::text(text);
    for (HubClient* member : room.members) {
        member->announced.change_pending = false; // the list shows its change
        queue_control(hub, *member, OutMessage{frame, OutKind::Room}, now_ns);
    }
}

// A room's list may go once its interval has passed since the last, and not
// before its first may (a room a process of a cluster opened waits).
bool list_may_go(const Hub& hub, const HubRoom& room, int64_t now_ns) {
    return now_ns - room.last_list_ns >= hub.limits.list_interval_ns &&
           now_ns >= room.first_list_ns;
}

SharedFrame relayed_frame(uint32_t speaker, const uint8_t* frame, size_t bytes) {
    SharedFrame relayed = SharedFrame::make(true, relay_wire::speaker_id_bytes + bytes);
    relay_wire::write_relayed_frame(reinterpret_cast<uint8_t*>(relayed.payload_data()), speaker,
                                    frame, bytes);
    return relayed;
}

// Every change of a room's membership or of a member's fields is announced
// from here: a list now, or when the room's list interval has passed
// (hub_tick), with the state of then.
void request_list(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns) {
    if (room.list_due) return;
    if (list_may_go(hub, room, now_ns)) {
        send_list(hub, room, now_ns);
        return;
    }
    room.list_due = true;
    hub.lists_due.push_back(key);
}

// Takes the client out of its room and tells the others.
void leave_room(Hub& hub, HubClient& client, int64_t now_ns) {
    Announced& announced = client.announced;
    if (!announced.in_room) return;
    auto it = hub.rooms.find(announced.fields.room);
    announced.in_room = false;
    announced.change_pending = false;
    // A list of the room it left that it was not sent yet would show it the
    // wrong room.
    std::erase_if(client.outbox.control,
                  [](const OutMessage& m) { return m.kind == OutKind::Room; });
    if (it == hub.rooms.end()) return;
    HubRoom& room = it->second;
    room_remove(room, client);
    if (room.members.empty()) {
        cluster_room_closing(hub, it->first, room, now_ns);
        hub.rooms.erase(it);
    } else {
        request_list(hub, it->first, room, now_ns);
        cluster_room_changed(hub, it->first, room, now_ns);
    }
}

// A member's fields changed: its room hears of it now, with a list that is
// due anyway, or once the member has a token for it again.
void note_change(Hub& hub, HubClient& client, HubRoom& room, int64_t now_ns) {
    Announced& announced = client.announced;
    if (room.list_due || announced.change_pending) return;
    if (bucket_take(client.buckets.changes, hub.limits.changes_per_second, hub.limits.changes_burst,
                    now_ns)) {
        request_list(hub, announced.fields.room, room, now_ns);
        return;
    }
    announced.change_pending = true;
    hub.changes_pending.push_back(client.id);
}

void handle_join(Hub& hub, HubClient& client, const json& message, int64_t now_ns) {
    JoinFields fields;
    std::string fault = read_join(message, hub.limits.name_bytes, hub.limits.account_bytes, fields);
    if (!fault.empty()) {
        send_error(hub, client, fault, now_ns);
        return;
    }
    Announced& announced = client.announced;
    std::string entry = member_entry(client.id, fields);
    bool same_room = announced.in_room && announced.fields.room == fields.room;
    auto target = hub.rooms.find(fields.room);
    const HubRoom* existing = target == hub.rooms.end() ? nullptr : &target->second;
    if (!room_takes(existing, client, same_room, entry.size(), hub.limits.room_size)) {
        send_error(hub, client, "the room is full", now_ns);
        return;
    }

    if (same_room) {
        announced.fields = std::move(fields);
        if (entry == announced.entry) return; // nothing that others see changed
        HubRoom& room = target->second;
        room_set_entry(room, client, std::move(entry));
        note_change(hub, client, room, now_ns);
        cluster_room_changed(hub, announced.fields.room, room, now_ns);
        return;
    }
    leave_room(hub, client, now_ns);
    announced.fields = std::move(fields);
    HubRoom& room = hub.rooms[announced.fields.room];
    bool opened = room.members.empty();
    announced.entry = std::move(entry);
    announced.stamp = cluster_stamp(hub, now_ns);
    room_add(room, client);
    announced.in_room = true;
    if (should_log(hub, LogKind::Joined))
        log_line(hub, fmt::format("relay: client {} joined room {} ({} members) as {}, "
                                  "account {}, agent {}",
                                  client.id, format_room_key(announced.fields.room),
                                  room.members.size() + room.remote.size(),
                                  json_text(announced.fields.name),
                                  json_text(announced.fields.account), announced.fields.agent));
    if (opened)
        cluster_room_opened(hub, announced.fields.room, room, now_ns);
    else
        cluster_room_changed(hub, announced.fields.room, room, now_ns);
    request_list(hub, announced.fields.room, room, now_ns);
}

// A whole message (or a pong to the relay's ping): the client is alive.
void heard(HubClient& client, int64_t now_ns) {
    client.liveness.last_received_ns = now_ns;
    client.liveness.ws_ping_sent = false;
}

// Voice above the client's rate is dropped, with a log line at most every
// 10 s per client.
void drop_over_rate(Hub& hub, HubClient& client, int64_t now_ns) {
    VoiceTally& tally = client.tally;
    tally.over_rate++;
    hub.stats.frames_over_rate++;
    if (tally.rate_logged && now_ns - tally.last_rate_log_ns < rate_log_interval_ns) return;
    tally.rate_logged = true;
    tally.last_rate_log_ns = now_ns;
    if (should_log(hub, LogKind::OverRate))
        log_line(hub,
                 fmt::format("relay: client {} ({}) sends more than {} voice frames per "
                             "second; the frames above it are dropped ({} so far)",
                             client.id, client.peer, hub.limits.voice_per_second, tally.over_rate));
}

// One group of clients: stalled, idle, WebSocket ping, keep-alive.
void check_clients(Hub& hub, std::vector<HubClient*>& group, int64_t now_ns) {
    const HubLimits& limits = hub.limits;
    // A client is looked at once per check interval: it gets its ping once
    // it has been sent nothing for the keep-alive time, give or take half of
    // that interval.
    int64_t ping_after = std::max<int64_t>(0, limits.keepalive_ns - limits.check_interval_ns / 2);
    for (HubClient* client : group) {
        if (client->outbox.close_requested) continue;
        Liveness& liveness = client->liveness;
        if (liveness.write_blocked && now_ns - liveness.blocked_since_ns >= limits.stall_ns) {
            drop_client(hub, *client, close_hard,
                        fmt::format("stalled: a write has not finished in {} s",
                                    static_cast<double>(limits.stall_ns) / 1e9));
            continue;
        }
        int64_t quiet = now_ns - liveness.last_received_ns;
        if (quiet >= limits.idle_ns) {
            drop_client(hub, *client, close_hard,
                        fmt::format("idle: nothing received in {} s",
                                    static_cast<double>(limits.idle_ns) / 1e9));
            continue;
        }
        if (quiet >= limits.idle_ns / 2 && !liveness.ws_ping_sent) {
            liveness.ws_ping_sent = true;
            liveness.ws_ping_wanted = true;
            mark_wake(hub, *client);
        }
        // Also between rooms: a client on a long loading screen waits on a
        // receive that times out after 30 s of nothing.
        if (now_ns - client->outbox.last_queued_ns >= ping_after)
            queue_control(hub, *client, OutMessage{ping_frame(hub), OutKind::Ping}, now_ns);
    }
}

// Lists that waited for their room's interval, and changes that waited for
// their member's token.
void send_held_lists(Hub& hub, int64_t now_ns) {
    std::erase_if(hub.changes_pending, [&](uint32_t id) {
        HubClient* client = hub_find(hub, id);
        if (!client || !client->announced.change_pending || !client->announced.in_room) return true;
        if (!bucket_take(client->buckets.changes, hub.limits.changes_per_second,
                         hub.limits.changes_burst, now_ns))
            return false;
        client->announced.change_pending = false;
        auto room = hub.rooms.find(client->announced.fields.room);
        if (room != hub.rooms.end()) request_list(hub, room->first, room->second, now_ns);
        return true;
    });
    std::vector<uint64_t> due;
    due.swap(hub.lists_due);
    for (uint64_t key : due) {
        auto it = hub.rooms.find(key);
        if (it == hub.rooms.end() || !it->second.list_due) continue;
        if (list_may_go(hub, it->second, now_ns))
            send_list(hub, it->second, now_ns);
        else
            hub.lists_due.push_back(key);
    }
}

// "relay: N log lines left out in the last S s (...): counts by kind", once
// per summary interval in which lines were left out.
void log_summary(Hub& hub, int64_t now_ns) {
    LogBudget& budget = hub.log_budget;
    if (!budget.started || now_ns - budget.window_start_ns < hub.limits.log_summary_ns) return;
    if (budget.left_out_total > 0) {
        std::string counts;
        for (size_t k = 0; k < budget.left_out.size(); k++) {
            if (budget.left_out[k] == 0) continue;
            if (!counts.empty()) counts += ", ";
            counts += fmt::format("{} {}", budget.left_out[k], log_kind_names[k]);
        }
        log_line(hub, fmt::format("relay: {} log lines left out in the last {:.0f} s (more than "
                                  "{} a second): {}",
                                  budget.left_out_total,
                                  static_cast<double>(now_ns - budget.window_start_ns) / 1e9,
                                  hub.limits.log_per_second, counts));
        budget.left_out.fill(0);
        budget.left_out_total = 0;
    }
    budget.window_start_ns = now_ns;
}

} // namespace hub_detail

using namespace hub_detail;

HubClient* hub_find(Hub& hub, uint32_t id) {
    auto it = hub.clients.find(id);
    // The map owns clients through pointers, so the result stays valid while others come and go,
    // until this client is disconnected.
    return it == hub.clients.end() ? nullptr : it->second.get();
}

HubClient* hub_connect(Hub& hub, std::string peer, int64_t now_ns, void (*wake)(void*),
                       void* user) {
    hub.now_ns = now_ns;
    uint32_t id;
    if (hub.cluster.node != 0) {
        id = cluster_next_id(hub);
    } else {
        // A counter that skips 0 and the ids in use; the map never holds all 2^32 ids.
        id = hub.next_id;
        while (id == 0 || hub.clients.count(id) != 0) id++;
        hub.next_id = id + 1;
    }

    auto owned = std::make_unique<HubClient>();
    HubClient& client = *owned;
    const HubLimits& limits = hub.limits;
    client.id = id;
    client.peer = std::move(peer);
    client.buckets.control = {limits.control_burst, now_ns};
    client.buckets.voice = {limits.voice_burst, now_ns};
    client.buckets.frames = {limits.frames_burst, now_ns};
    client.buckets.changes = {limits.changes_burst, now_ns};
    client.liveness.last_received_ns = now_ns;
    client.outbox.last_queued_ns = now_ns;
    client.outbox.wake = wake;
    client.outbox.user = user;
    std::vector<HubClient*>& group = check_group(hub, client);
    client.check_index = group.size();
    group.push_back(&client);
    hub.clients.emplace(id, std::move(owned));
    if (should_log(hub, LogKind::Connected))
        log_line(hub, fmt::format("relay: client {} ({}) connected; {} connected", id, client.peer,
                                  hub.clients.size()));
    // Queued without a wake-up: the caller has no record to be woken with yet.
    json welcome = {
        {"t", relay_wire::welcome_kind}, {"v", relay_wire::protocol_version}, {"id", id}};
    client.outbox.control.push_back(OutMessage{SharedFrame::text(welcome.dump())});
    return &client;
}

// Removes the client and frees it; pointers to it are invalid afterwards. An unknown id does
// nothing, so a second call is harmless. There is no time argument, so the room's list is paced by
// the time of the last call that set hub.now_ns.
void hub_disconnect(Hub& hub, uint32_t id, std::string_view reason) {
    auto it = hub.clients.find(id);
    if (it == hub.clients.end()) return;
    HubClient& client = *it->second;
    leave_room(hub, client, hub.now_ns);
    // These lists hold plain pointers, so the client has to be out of both before it is freed, or
    // flush_wakes would use a dead object.
    std::erase(hub.to_wake, &client);
    std::erase(hub.to_leave, &client);
    std::vector<HubClient*>& group = check_group(hub, client);
    // Moves the last client of the group into the gap and corrects its index: in a group of five,
    // removing place 1 puts the client from place 4 there. When the client is itself the last, it
    // is written over itself and then popped.
    group[client.check_index] = group.back();
    group[client.check_index]->check_index = client.check_index;
    group.pop_back();
    if (should_log(hub, LogKind::Tally)) hub_log_voice_tally(hub, client);
    // Saved for the line below, which is written after the erase so that its count leaves this
    // client out. The tally above still needs client.peer, so the move comes after it.
    std::string peer = std::move(client.peer);
    hub.clients.erase(it);
    if (should_log(hub, LogKind::Disconnected))
        log_line(hub, fmt::format("relay: client {} ({}) disconnected: {}; {} connected", id, peer,
                                  reason, hub.clients.size()));
    flush_wakes(hub);
}

// For callers outside a hub call: drop_client alone leaves the room and the wake-up to a
// flush_wakes that would otherwise not come.
void hub_drop(Hub& hub, HubClient& client, uint16_t close_code, std::string reason) {
    drop_client(hub, client, close_code, std::move(reason));
    flush_wakes(hub);
}

void hub_close_all(Hub& hub, uint16_t close_code, const std::string& reason) {
    for (auto& [id, client] : hub.clients)
        if (!client->outbox.close_requested) request_close(hub, *client, close_code, reason);
    flush_wakes(hub);
}

void hub_close(Hub& hub, HubClient& client, uint16_t close_code, const std::string& reason) {
    if (!client.outbox.close_requested) request_close(hub, client, close_code, reason);
    flush_wakes(hub);
}

void hub_receive_text(Hub& hub, HubClient& client, std::string_view text, int64_t now_ns) {
    hub.now_ns = now_ns;
    if (client.outbox.close_requested) return;
    heard(client, now_ns);
    if (!bucket_take(client.buckets.control, hub.limits.control_per_second,
                     hub.limits.control_burst, now_ns)) {
        drop_client(hub, client, close_policy, control_rate_reason(hub.limits));
        flush_wakes(hub);
        return;
    }
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        send_error(hub, client, "a message must be one JSON object", now_ns);
    } else {
        auto kind = message.find("t");
        if (kind == message.end() || !kind->is_string()) {
            send_error(hub, client, "a message needs a \"t\" string", now_ns);
        } else if (kind->get_ref<const std::string&>() == relay_wire::join_kind) {
            handle_join(hub, client, message, now_ns);
        } else if (kind->get_ref<const std::string&>() == relay_wire::leave_kind) {
            leave_room(hub, client, now_ns);
        } else {
            send_error(hub, client, "unknown message kind; this relay knows join and leave",
                       now_ns);
        }
    }
    flush_wakes(hub);
}

void hub_receive_binary(Hub& hub, HubClient& client, const uint8_t* data, size_t length,
                        int64_t now_ns) {
    hub.now_ns = now_ns;
    if (client.outbox.close_requested) return;
    heard(client, now_ns);
    hub.stats.frames_in++;
    if (!bucket_take(client.buckets.voice, hub.limits.voice_per_second, hub.limits.voice_burst,
                     now_ns)) {
        drop_over_rate(hub, client, now_ns);
        return;
    }
    if (length < relay_wire::smallest_voice_frame_bytes ||
        length > relay_wire::largest_voice_frame_bytes || !client.announced.in_room) {
        hub.stats.frames_ignored++;
        return;
    }
    client.tally.received++;
    auto it = hub.rooms.find(client.announced.fields.room);
    if (it == hub.rooms.end()) return;
    const HubRoom& room = it->second;
    cluster_forward_voice(hub, it->first, room, client, data, length);
    if (room.members.size() < 2 && !client.announced.fields.echo) return;

    // Encoded once for all its receivers.
    fan_out(hub, room, client, relayed_frame(client.id, data, length), now_ns);
    flush_wakes(hub);
}

bool hub_receive_frames(Hub& hub, HubClient& client, size_t frames, int64_t now_ns) {
    if (client.outbox.close_requested) return true;
    return bucket_take(client.buckets.frames, hub.limits.frames_per_second, hub.limits.frames_burst,
                       now_ns, static_cast<double>(frames));
}

bool hub_receive_control_frame(Hub& hub, HubClient& client, bool pong, int64_t now_ns) {
    hub.now_ns = now_ns;
    if (client.outbox.close_requested) return true;
    // Only the answer to the relay's own ping shows that the client still
    // reads; pongs of its own accord and pings prove nothing.
    if (pong && client.liveness.ws_ping_sent) heard(client, now_ns);
    return bucket_take(client.buckets.control, hub.limits.control_per_second,
                       hub.limits.control_burst, now_ns);
}

std::string control_rate_reason(const HubLimits& limits) {
    return fmt::format("more than {} control messages per second", limits.control_per_second);
}

std::string frame_rate_reason(const HubLimits& limits) {
    return fmt::format("more than {} WebSocket frames per second", limits.frames_per_second);
}

void hub_tick(Hub& hub, int64_t now_ns) {
    hub.now_ns = now_ns;
    // The groups whose turn came since the last call, each once at most.
    int64_t width = std::max<int64_t>(1, hub.limits.check_interval_ns / check_group_count);
    int64_t turn = now_ns / width;
    if (!hub.checks_started) {
        hub.checks_started = true;
        hub.checks_done = turn - 1;
    }
    int64_t first = std::max(hub.checks_done + 1, turn - check_group_count + 1);
    for (int64_t g = first; g <= turn; g++)
        check_clients(hub, hub.check_groups[static_cast<size_t>(g % check_group_count)], now_ns);
    hub.checks_done = std::max(hub.checks_done, turn);
    send_held_lists(hub, now_ns);
    cluster_tick(hub, now_ns);
    log_summary(hub, now_ns);
    flush_wakes(hub);
}

std::optional<OutMessage> hub_next_message(Hub& hub, HubClient& client) {
    Outbox& outbox = client.outbox;
    if (outbox.close_requested) return std::nullopt;
    OutMessage message;
    if (!outbox.control.empty()) {
        message = std::move(outbox.control.front());
        outbox.control.pop_front();
    } else if (!outbox.voice.empty()) {
        message = std::move(outbox.voice.front());
        outbox.voice.pop_front();
        outbox.voice_bytes -= message.frame.size();
        outbox.voice_written++;
        hub.stats.frames_written++;
    } else {
        return std::nullopt;
    }
    hub.stats.messages_written++;
    return message;
}

void hub_write_blocked(Hub& hub, HubClient& client, int64_t now_ns) {
    (void)hub;
    if (client.liveness.write_blocked) return;
    client.liveness.write_blocked = true;
    client.liveness.blocked_since_ns = now_ns;
}

void hub_write_done(Hub& hub, HubClient& client) {
    (void)hub;
    client.liveness.write_blocked = false;
}

void hub_log_voice_tally(Hub& hub, const HubClient& client) {
    log_line(hub, fmt::format("relay: client {} ({}, name \"{}\") voice frames: {} received, {} "
                              "written",
                              client.id, client.peer, client.announced.fields.name,
                              client.tally.received, client.outbox.voice_written));
}

bool hub_log_admit(Hub& hub, LogKind kind, int64_t now_ns) {
    LogBudget& budget = hub.log_budget;
    const HubLimits& limits = hub.limits;
    // The budget starts with the first line that asks, as that is when a time to start it from is
    // known.
    if (!budget.started) {
        budget.started = true;
        budget.bucket = {limits.log_burst, now_ns};
        budget.window_start_ns = now_ns;
    }
    if (bucket_take(budget.bucket, limits.log_per_second, limits.log_burst, now_ns)) return true;
    // Counted by kind for log_summary, which reports the numbers and sets them back to zero.
    budget.left_out[static_cast<size_t>(kind)]++;
    budget.left_out_total++;
    hub.stats.log_lines_left_out++;
    return false;
}

} // namespace relay_server
