#include "relay_hub.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace relay_server {

SharedFrame SharedFrame::make(bool binary, size_t payload_bytes) {
    uint32_t header = payload_bytes < 126 ? 2 : payload_bytes < 65536 ? 4 : 10;
    SharedFrame frame;
    void* memory = ::operator new(sizeof(Block) + header + payload_bytes);
    frame.block_ = new (memory) Block{1, static_cast<uint32_t>(payload_bytes), header};
    auto* h = reinterpret_cast<uint8_t*>(frame.block_ + 1);
    h[0] = static_cast<uint8_t>(0x80 | (binary ? 0x2 : 0x1)); // FIN, binary or text
    if (header == 2) {
        h[1] = static_cast<uint8_t>(payload_bytes);
    } else if (header == 4) {
        h[1] = 126;
        h[2] = static_cast<uint8_t>(payload_bytes >> 8);
        h[3] = static_cast<uint8_t>(payload_bytes);
    } else {
        h[1] = 127;
        for (int i = 0; i < 8; i++)
            h[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(payload_bytes) >> (56 - 8 * i));
    }
    return frame;
}

SharedFrame SharedFrame::text(std::string_view payload) {
    SharedFrame frame = make(false, payload.size());
    std::memcpy(frame.payload_data(), payload.data(), payload.size());
    return frame;
}

SharedFrame SharedFrame::raw(size_t bytes) {
    SharedFrame frame;
    void* memory = ::operator new(sizeof(Block) + bytes);
    frame.block_ = new (memory) Block{1, static_cast<uint32_t>(bytes), 0};
    return frame;
}

void SharedFrame::release() {
    if (block_ && --block_->holders == 0) ::operator delete(block_);
    block_ = nullptr;
}

namespace {

// A room list written around the members' entries, as json would write it.
constexpr std::string_view kListHead = R"({"t":"room","members":[)";
constexpr std::string_view kListTail = "]}";
constexpr int64_t kRateLogInterval = 10 * kNsPerSecond;

// One per hub: frames are counted without atomics, and hubs may run on
// threads of their own.
const SharedFrame& ping_frame(Hub& hub) {
    if (!hub.ping) hub.ping = SharedFrame::text(json{{"t", relay_wire::kPing}}.dump());
    return hub.ping;
}

constexpr std::array<const char*, static_cast<size_t>(LogKind::Count)> kLogKindNames = {
    "connected",         "joined a room",    "refused a request",
    "dropped",           "reads too slowly", "over the voice rate",
    "voice tallies",     "disconnected",     "ended before the upgrade",
    "answered with HTTP"};

void log_line(Hub& hub, const std::string& line) {
    if (hub.log) hub.log(line);
}

// A per-client line: not while stopping, and within the log budget.
bool should_log(Hub& hub, LogKind kind) {
    return !hub.quiet && hub_log_admit(hub, kind, hub.now_ns);
}

size_t list_bytes(size_t members, size_t entry_bytes) {
    return kListHead.size() + entry_bytes + (members > 0 ? members - 1 : 0) + kListTail.size();
}

std::vector<HubClient*>& check_group(Hub& hub, const HubClient& client) {
    return hub.check_groups[client.id % static_cast<size_t>(kCheckGroups)];
}

void mark_wake(Hub& hub, HubClient& client) {
    if (client.wake_queued) return;
    client.wake_queued = true;
    hub.to_wake.push_back(&client);
}

void leave_room(Hub& hub, HubClient& client, int64_t now_ns);

// Takes dropped clients out of their rooms, then calls the network layer's
// hook of every client that was given something. Runs at the end of every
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
            client->wake_queued = false;
            if (client->wake) client->wake(client->user);
        }
    }
}

void drop_client(Hub& hub, HubClient& client, uint16_t close_code, std::string reason) {
    if (client.close_requested) return;
    client.close_requested = true;
    client.close_code = close_code;
    hub.stats.clients_dropped++;
    if (should_log(hub, LogKind::Dropped))
        log_line(hub,
                 fmt::format("relay: dropping client {} ({}): {}", client.id, client.peer, reason));
    client.close_reason = std::move(reason);
    // Nothing more goes out to it, and its room forgets it at once.
    client.control_out.clear();
    client.voice_out.clear();
    client.voice_out_bytes = 0;
    if (client.in_room) hub.to_leave.push_back(&client);
    mark_wake(hub, client);
}

void queue_control(Hub& hub, HubClient& client, OutMessage message, int64_t now_ns) {
    if (client.close_requested) return;
    // A newer list or ping replaces one that has not gone out yet, so the
    // queue holds at most one of each.
    if (message.kind == OutKind::Room || message.kind == OutKind::Ping) {
        for (OutMessage& waiting : client.control_out) {
            if (waiting.kind == message.kind) {
                waiting.frame = std::move(message.frame);
                client.last_queued_ns = now_ns;
                return;
            }
        }
    }
    if (client.control_out.size() >= hub.limits.control_queue_messages) {
        drop_client(hub, client, kCloseHard,
                    fmt::format("its queue of {} control messages is full (it does not read)",
                                hub.limits.control_queue_messages));
        return;
    }
    client.control_out.push_back(std::move(message));
    client.last_queued_ns = now_ns;
    mark_wake(hub, client);
}

void queue_voice(Hub& hub, HubClient& client, const SharedFrame& frame, int64_t now_ns) {
    if (client.close_requested) return;
    client.voice_out.push_back(OutMessage{frame, OutKind::Voice});
    client.voice_out_bytes += frame.size();
    client.last_queued_ns = now_ns;
    hub.stats.frames_relayed++;
    uint64_t lost = 0;
    while (client.voice_out_bytes > hub.limits.voice_queue_bytes && client.voice_out.size() > 1) {
        client.voice_out_bytes -= client.voice_out.front().frame.size();
        client.voice_out.pop_front();
        lost++;
    }
    if (lost > 0) {
        client.frames_lost += lost;
        hub.stats.frames_lost += lost;
        if (!client.loss_logged || now_ns - client.last_loss_log_ns >= kRateLogInterval) {
            client.loss_logged = true;
            client.last_loss_log_ns = now_ns;
            if (should_log(hub, LogKind::SlowReader))
                log_line(hub, fmt::format("relay: client {} ({}) reads too slowly; its oldest "
                                          "voice frames are dropped ({} so far)",
                                          client.id, client.peer, client.frames_lost));
        }
    }
    mark_wake(hub, client);
}

void send_error(Hub& hub, HubClient& client, const std::string& reason, int64_t now_ns) {
    if (should_log(hub, LogKind::Refused))
        log_line(hub,
                 fmt::format("relay: refused client {} ({}): {}", client.id, client.peer, reason));
    json message = {{"t", relay_wire::kError}, {"reason", reason}};
    queue_control(hub, client, OutMessage{SharedFrame::text(message.dump())}, now_ns);
}

// The room's list to every member, now.
void send_list(Hub& hub, HubRoom& room, int64_t now_ns) {
    room.last_list_ns = now_ns;
    room.list_due = false;
    if (room.members.empty()) return;
    std::string text = room_list_message(room);
    if (text.size() > relay_wire::kLargestMessage) {
        // The join checks make this impossible; never send it anyway.
        log_line(hub,
                 fmt::format("relay: a room list of {} bytes was not sent (a bug)", text.size()));
        return;
    }
    hub.stats.lists_sent++;
    SharedFrame frame = SharedFrame::text(text);
    for (HubClient* member : room.members) {
        member->change_pending = false; // the list shows its change
        queue_control(hub, *member, OutMessage{frame, OutKind::Room}, now_ns);
    }
}

// The room's membership or a member's fields changed: a list now, or when
// the room's list interval has passed (hub_tick), with the state of then.
void request_list(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns) {
    if (room.list_due) return;
    if (now_ns - room.last_list_ns >= hub.limits.list_interval_ns) {
        send_list(hub, room, now_ns);
        return;
    }
    room.list_due = true;
    hub.lists_due.push_back(key);
}

// Takes the client out of its room and tells the others.
void leave_room(Hub& hub, HubClient& client, int64_t now_ns) {
    if (!client.in_room) return;
    auto it = hub.rooms.find(client.room);
    client.in_room = false;
    client.change_pending = false;
    // A list of the room it left that it was not sent yet would show it the
    // wrong room.
    std::erase_if(client.control_out, [](const OutMessage& m) { return m.kind == OutKind::Room; });
    if (it == hub.rooms.end()) return;
    HubRoom& room = it->second;
    auto pos = std::find(room.members.begin(), room.members.end(), &client);
    if (pos != room.members.end()) {
        room.members.erase(pos);
        room.entry_bytes -= client.entry.size();
    }
    if (room.members.empty())
        hub.rooms.erase(it);
    else
        request_list(hub, it->first, room, now_ns);
}

struct Announce {
    uint64_t room = 0;
    bool echo = false;
    std::string name;
    std::string account;
    uint32_t agent = 0;
    bool muted = false;
    bool deafened = false;
};

std::string read_bool(const json& message, const char* key, bool& field) {
    auto it = message.find(key);
    if (it == message.end()) return {};
    if (!it->is_boolean()) return fmt::format("\"{}\" must be true or false", key);
    field = it->get<bool>();
    return {};
}

std::string read_text(const json& message, const char* key, size_t limit, std::string& field) {
    auto it = message.find(key);
    if (it == message.end()) return {};
    if (!it->is_string()) return fmt::format("\"{}\" must be a string", key);
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > limit) return fmt::format("\"{}\" is longer than {} bytes", key, limit);
    field = text;
    return {};
}

// The fields of a "join"; an empty text when they are as the protocol has them,
// else the reason to refuse it.
std::string read_join(const json& message, const HubLimits& limits, Announce& out) {
    auto version = message.find("v");
    if (version != message.end() &&
        !(version->is_number_integer() && version->get<int64_t>() == relay_wire::kVersion))
        return "\"v\" must be 1: this relay speaks version 1 of the protocol";
    auto room = message.find("room");
    if (room == message.end() || !room->is_string() ||
        !parse_room_key(room->get_ref<const std::string&>(), out.room))
        return "\"room\" must be 16 lower-case hexadecimal digits";
    std::string fault;
    if (!(fault = read_bool(message, "echo", out.echo)).empty()) return fault;
    if (!(fault = read_bool(message, "muted", out.muted)).empty()) return fault;
    if (!(fault = read_bool(message, "deafened", out.deafened)).empty()) return fault;
    if (!(fault = read_text(message, "name", limits.name_bytes, out.name)).empty()) return fault;
    if (!(fault = read_text(message, "account", limits.account_bytes, out.account)).empty())
        return fault;
    auto agent = message.find("agent");
    if (agent != message.end()) {
        if (!agent->is_number_unsigned() ||
            agent->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
            return "\"agent\" must be an unsigned 32-bit integer";
        out.agent = static_cast<uint32_t>(agent->get<uint64_t>());
    }
    return {};
}

std::string member_entry(uint32_t id, const Announce& a) {
    json entry = {{"id", id},         {"name", a.name},   {"account", a.account},
                  {"agent", a.agent}, {"muted", a.muted}, {"deafened", a.deafened}};
    return entry.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A client's text as a JSON string, so that nothing in it can start a log line.
std::string json_text(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member's fields changed: its room hears of it now, with a list that is
// due anyway, or once the member has a token for it again.
void note_change(Hub& hub, HubClient& client, HubRoom& room, int64_t now_ns) {
    if (room.list_due || client.change_pending) return;
    if (bucket_take(client.change_bucket, hub.limits.changes_per_second, hub.limits.changes_burst,
                    now_ns)) {
        request_list(hub, client.room, room, now_ns);
        return;
    }
    client.change_pending = true;
    hub.changes_pending.push_back(client.id);
}

void handle_join(Hub& hub, HubClient& client, const json& message, int64_t now_ns) {
    Announce a;
    std::string fault = read_join(message, hub.limits, a);
    if (!fault.empty()) {
        send_error(hub, client, fault, now_ns);
        return;
    }
    std::string entry = member_entry(client.id, a);
    bool same_room = client.in_room && client.room == a.room;
    auto target = hub.rooms.find(a.room);
    size_t members = target == hub.rooms.end() ? 0 : target->second.members.size();
    size_t entry_bytes = target == hub.rooms.end() ? 0 : target->second.entry_bytes;
    if (same_room)
        entry_bytes -= client.entry.size();
    else
        members++;
    entry_bytes += entry.size();
    if (members > hub.limits.room_size ||
        list_bytes(members, entry_bytes) > relay_wire::kLargestMessage) {
        send_error(hub, client, "the room is full", now_ns);
        return;
    }

    client.echo = a.echo;
    client.name = std::move(a.name);
    client.account = std::move(a.account);
    client.agent = a.agent;
    client.muted = a.muted;
    client.deafened = a.deafened;
    if (same_room) {
        if (entry == client.entry) return; // nothing that others see changed
        HubRoom& room = target->second;
        room.entry_bytes = room.entry_bytes - client.entry.size() + entry.size();
        client.entry = std::move(entry);
        note_change(hub, client, room, now_ns);
        return;
    }
    leave_room(hub, client, now_ns);
    HubRoom& room = hub.rooms[a.room];
    client.entry = std::move(entry);
    room.members.push_back(&client);
    room.entry_bytes += client.entry.size();
    client.in_room = true;
    client.room = a.room;
    if (should_log(hub, LogKind::Joined))
        log_line(hub, fmt::format("relay: client {} joined room {} ({} members) as {}, "
                                  "account {}, agent {}",
                                  client.id, format_room_key(a.room), room.members.size(),
                                  json_text(client.name), json_text(client.account), client.agent));
    request_list(hub, a.room, room, now_ns);
}

// A whole message (or a pong to the relay's ping): the client is alive.
void heard(HubClient& client, int64_t now_ns) {
    client.last_received_ns = now_ns;
    client.ws_ping_sent = false;
}

// Voice above the client's rate is dropped, with a log line at most every
// 10 s per client.
void drop_over_rate(Hub& hub, HubClient& client, int64_t now_ns) {
    client.frames_over_rate++;
    hub.stats.frames_over_rate++;
    if (client.rate_logged && now_ns - client.last_rate_log_ns < kRateLogInterval) return;
    client.rate_logged = true;
    client.last_rate_log_ns = now_ns;
    if (should_log(hub, LogKind::OverRate))
        log_line(hub, fmt::format("relay: client {} ({}) sends more than {} voice frames per "
                                  "second; the frames above it are dropped ({} so far)",
                                  client.id, client.peer, hub.limits.voice_per_second,
                                  client.frames_over_rate));
}

// One group of clients: stalled, idle, WebSocket ping, keep-alive.
void check_clients(Hub& hub, std::vector<HubClient*>& group, int64_t now_ns) {
    const HubLimits& limits = hub.limits;
    // A client is looked at once per check interval: it gets its ping once
    // it has been sent nothing for the keep-alive time, give or take half of
    // that interval.
    int64_t ping_after = std::max<int64_t>(0, limits.keepalive_ns - limits.check_interval_ns / 2);
    for (HubClient* client : group) {
        if (client->close_requested) continue;
        if (client->write_blocked && now_ns - client->blocked_since_ns >= limits.stall_ns) {
            drop_client(hub, *client, kCloseHard,
                        fmt::format("stalled: a write has not finished in {} s",
                                    static_cast<double>(limits.stall_ns) / 1e9));
            continue;
        }
        int64_t quiet = now_ns - client->last_received_ns;
        if (quiet >= limits.idle_ns) {
            drop_client(hub, *client, kCloseHard,
                        fmt::format("idle: nothing received in {} s",
                                    static_cast<double>(limits.idle_ns) / 1e9));
            continue;
        }
        if (quiet >= limits.idle_ns / 2 && !client->ws_ping_sent) {
            client->ws_ping_sent = true;
            client->ws_ping_wanted = true;
            mark_wake(hub, *client);
        }
        // Also between rooms: a client on a long loading screen waits on a
        // receive that times out after 30 s of nothing.
        if (now_ns - client->last_queued_ns >= ping_after)
            queue_control(hub, *client, OutMessage{ping_frame(hub), OutKind::Ping}, now_ns);
    }
}

// Lists that waited for their room's interval, and changes that waited for
// their member's token.
void send_held_lists(Hub& hub, int64_t now_ns) {
    std::erase_if(hub.changes_pending, [&](uint32_t id) {
        HubClient* client = hub_find(hub, id);
        if (!client || !client->change_pending || !client->in_room) return true;
        if (!bucket_take(client->change_bucket, hub.limits.changes_per_second,
                         hub.limits.changes_burst, now_ns))
            return false;
        client->change_pending = false;
        auto room = hub.rooms.find(client->room);
        if (room != hub.rooms.end()) request_list(hub, room->first, room->second, now_ns);
        return true;
    });
    std::vector<uint64_t> due;
    due.swap(hub.lists_due);
    for (uint64_t key : due) {
        auto it = hub.rooms.find(key);
        if (it == hub.rooms.end() || !it->second.list_due) continue;
        if (now_ns - it->second.last_list_ns >= hub.limits.list_interval_ns)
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
            counts += fmt::format("{} {}", budget.left_out[k], kLogKindNames[k]);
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

} // namespace

bool parse_room_key(std::string_view text, uint64_t& key) {
    if (text.size() != relay_wire::kRoomKeyDigits) return false;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    key = value;
    return true;
}

std::string format_room_key(uint64_t key) {
    return fmt::format("{:016x}", key);
}

std::string room_list_message(const HubRoom& room) {
    std::string text;
    text.reserve(list_bytes(room.members.size(), room.entry_bytes));
    text += kListHead;
    for (size_t i = 0; i < room.members.size(); i++) {
        if (i > 0) text += ',';
        text += room.members[i]->entry;
    }
    text += kListTail;
    return text;
}

HubClient* hub_find(Hub& hub, uint32_t id) {
    auto it = hub.clients.find(id);
    return it == hub.clients.end() ? nullptr : it->second.get();
}

HubClient* hub_connect(Hub& hub, std::string peer, int64_t now_ns, void (*wake)(void*),
                       void* user) {
    hub.now_ns = now_ns;
    // A counter that skips 0 and the ids in use; the map never holds all 2^32 ids.
    uint32_t id = hub.next_id;
    while (id == 0 || hub.clients.count(id) != 0) id++;
    hub.next_id = id + 1;

    auto owned = std::make_unique<HubClient>();
    HubClient& client = *owned;
    const HubLimits& limits = hub.limits;
    client.id = id;
    client.peer = std::move(peer);
    client.control_bucket = {limits.control_burst, now_ns};
    client.voice_bucket = {limits.voice_burst, now_ns};
    client.frame_bucket = {limits.frames_burst, now_ns};
    client.change_bucket = {limits.changes_burst, now_ns};
    client.last_received_ns = now_ns;
    client.last_queued_ns = now_ns;
    client.wake = wake;
    client.user = user;
    std::vector<HubClient*>& group = check_group(hub, client);
    client.check_index = group.size();
    group.push_back(&client);
    hub.clients.emplace(id, std::move(owned));
    if (should_log(hub, LogKind::Connected))
        log_line(hub, fmt::format("relay: client {} ({}) connected; {} connected", id, client.peer,
                                  hub.clients.size()));
    // Queued without a wake-up: the caller has no record to be woken with yet.
    json welcome = {{"t", relay_wire::kWelcome}, {"v", relay_wire::kVersion}, {"id", id}};
    client.control_out.push_back(OutMessage{SharedFrame::text(welcome.dump())});
    return &client;
}

void hub_disconnect(Hub& hub, uint32_t id, std::string_view reason) {
    auto it = hub.clients.find(id);
    if (it == hub.clients.end()) return;
    HubClient& client = *it->second;
    leave_room(hub, client, hub.now_ns);
    std::erase(hub.to_wake, &client);
    std::erase(hub.to_leave, &client);
    std::vector<HubClient*>& group = check_group(hub, client);
    group[client.check_index] = group.back();
    group[client.check_index]->check_index = client.check_index;
    group.pop_back();
    if (should_log(hub, LogKind::Tally)) hub_log_voice_tally(hub, client);
    std::string peer = std::move(client.peer);
    hub.clients.erase(it);
    if (should_log(hub, LogKind::Disconnected))
        log_line(hub, fmt::format("relay: client {} ({}) disconnected: {}; {} connected", id, peer,
                                  reason, hub.clients.size()));
    flush_wakes(hub);
}

void hub_drop(Hub& hub, HubClient& client, uint16_t close_code, std::string reason) {
    drop_client(hub, client, close_code, std::move(reason));
    flush_wakes(hub);
}

void hub_close_all(Hub& hub, uint16_t close_code, const std::string& reason) {
    for (auto& [id, client] : hub.clients) {
        if (client->close_requested) continue;
        client->close_requested = true;
        client->close_code = close_code;
        client->close_reason = reason;
        client->control_out.clear();
        client->voice_out.clear();
        client->voice_out_bytes = 0;
        if (client->in_room) hub.to_leave.push_back(client.get());
        mark_wake(hub, *client);
    }
    flush_wakes(hub);
}

void hub_receive_text(Hub& hub, HubClient& client, std::string_view text, int64_t now_ns) {
    hub.now_ns = now_ns;
    if (client.close_requested) return;
    heard(client, now_ns);
    if (!bucket_take(client.control_bucket, hub.limits.control_per_second, hub.limits.control_burst,
                     now_ns)) {
        drop_client(hub, client, kClosePolicy, control_rate_reason(hub.limits));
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
        } else if (kind->get_ref<const std::string&>() == relay_wire::kJoin) {
            handle_join(hub, client, message, now_ns);
        } else if (kind->get_ref<const std::string&>() == relay_wire::kLeave) {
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
    if (client.close_requested) return;
    heard(client, now_ns);
    hub.stats.frames_in++;
    if (!bucket_take(client.voice_bucket, hub.limits.voice_per_second, hub.limits.voice_burst,
                     now_ns)) {
        drop_over_rate(hub, client, now_ns);
        return;
    }
    if (length < relay_wire::kSmallestVoiceFrame || length > relay_wire::kLargestVoiceFrame ||
        !client.in_room) {
        hub.stats.frames_ignored++;
        return;
    }
    client.voice_received++;
    auto it = hub.rooms.find(client.room);
    if (it == hub.rooms.end()) return;
    const HubRoom& room = it->second;
    if (room.members.size() < 2 && !client.echo) return;

    // Encoded once for all its receivers: header, the sender's id, the frame.
    SharedFrame frame = SharedFrame::make(true, relay_wire::kSpeakerIdBytes + length);
    relay_wire::write_relayed_frame(reinterpret_cast<uint8_t*>(frame.payload_data()), client.id,
                                    data, length);
    for (HubClient* member : room.members)
        if (member != &client || client.echo) queue_voice(hub, *member, frame, now_ns);
    flush_wakes(hub);
}

bool hub_receive_frames(Hub& hub, HubClient& client, size_t frames, int64_t now_ns) {
    if (client.close_requested) return true;
    return bucket_take(client.frame_bucket, hub.limits.frames_per_second, hub.limits.frames_burst,
                       now_ns, static_cast<double>(frames));
}

bool hub_receive_control_frame(Hub& hub, HubClient& client, bool pong, int64_t now_ns) {
    hub.now_ns = now_ns;
    if (client.close_requested) return true;
    // Only the answer to the relay's own ping shows that the client still
    // reads; pongs of its own accord and pings prove nothing.
    if (pong && client.ws_ping_sent) heard(client, now_ns);
    return bucket_take(client.control_bucket, hub.limits.control_per_second,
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
    int64_t width = std::max<int64_t>(1, hub.limits.check_interval_ns / kCheckGroups);
    int64_t turn = now_ns / width;
    if (!hub.checks_started) {
        hub.checks_started = true;
        hub.checks_done = turn - 1;
    }
    int64_t first = std::max(hub.checks_done + 1, turn - kCheckGroups + 1);
    for (int64_t g = first; g <= turn; g++)
        check_clients(hub, hub.check_groups[static_cast<size_t>(g % kCheckGroups)], now_ns);
    hub.checks_done = std::max(hub.checks_done, turn);
    send_held_lists(hub, now_ns);
    log_summary(hub, now_ns);
    flush_wakes(hub);
}

std::optional<OutMessage> hub_next_message(Hub& hub, HubClient& client) {
    if (client.close_requested) return std::nullopt;
    OutMessage message;
    if (!client.control_out.empty()) {
        message = std::move(client.control_out.front());
        client.control_out.pop_front();
    } else if (!client.voice_out.empty()) {
        message = std::move(client.voice_out.front());
        client.voice_out.pop_front();
        client.voice_out_bytes -= message.frame.size();
        client.voice_written++;
    } else {
        return std::nullopt;
    }
    hub.stats.messages_written++;
    return message;
}

void hub_write_blocked(Hub& hub, HubClient& client, int64_t now_ns) {
    (void)hub;
    if (client.write_blocked) return;
    client.write_blocked = true;
    client.blocked_since_ns = now_ns;
}

void hub_write_done(Hub& hub, HubClient& client) {
    (void)hub;
    client.write_blocked = false;
}

void hub_log_voice_tally(Hub& hub, const HubClient& client) {
    log_line(hub, fmt::format("relay: client {} ({}, name \"{}\") voice frames: {} received, {} "
                              "written",
                              client.id, client.peer, client.name, client.voice_received,
                              client.voice_written));
}

bool bucket_take(TokenBucket& bucket, double per_second, double burst, int64_t now_ns,
                 double count) {
    int64_t elapsed = now_ns - bucket.last_ns;
    if (elapsed > 0) {
        bucket.tokens =
            std::min(burst, bucket.tokens + static_cast<double>(elapsed) * per_second / 1e9);
        bucket.last_ns = now_ns;
    }
    if (bucket.tokens < count) return false;
    bucket.tokens -= count;
    return true;
}

bool bucket_full(const TokenBucket& bucket, double per_second, double burst, int64_t now_ns) {
    double elapsed = static_cast<double>(std::max<int64_t>(0, now_ns - bucket.last_ns));
    return bucket.tokens + elapsed * per_second / 1e9 >= burst;
}

bool hub_log_admit(Hub& hub, LogKind kind, int64_t now_ns) {
    LogBudget& budget = hub.log_budget;
    const HubLimits& limits = hub.limits;
    if (!budget.started) {
        budget.started = true;
        budget.bucket = {limits.log_burst, now_ns};
        budget.window_start_ns = now_ns;
    }
    if (bucket_take(budget.bucket, limits.log_per_second, limits.log_burst, now_ns)) return true;
    budget.left_out[static_cast<size_t>(kind)]++;
    budget.left_out_total++;
    hub.stats.log_lines_left_out++;
    return false;
}

} // namespace relay_server
