#include "relay_hub.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace relay_server {
namespace {

constexpr std::string_view kListHead = R"({"t":"room","members":[)";
constexpr std::string_view kListTail = "]}";
constexpr int64_t kLossLogInterval = 10 * kNsPerSecond;

const std::shared_ptr<const std::string>& ping_bytes() {
    static const auto bytes = std::make_shared<const std::string>(R"({"t":"ping"})");
    return bytes;
}

void log_line(Hub& hub, const std::string& line) {
    if (hub.log) hub.log(line);
}

size_t list_bytes(size_t members, size_t entry_bytes) {
    return kListHead.size() + entry_bytes + (members > 0 ? members - 1 : 0) + kListTail.size();
}

// Refills by the time passed and takes one token; false when none is left.
bool take_token(TokenBucket& bucket, double per_second, double burst, int64_t now_ns) {
    int64_t elapsed = now_ns - bucket.last_ns;
    if (elapsed > 0) {
        bucket.tokens =
            std::min(burst, bucket.tokens + static_cast<double>(elapsed) * per_second / 1e9);
        bucket.last_ns = now_ns;
    }
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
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
    if (!hub.quiet)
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
                waiting.bytes = std::move(message.bytes);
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

void queue_voice(Hub& hub, HubClient& client, const std::shared_ptr<const std::string>& frame,
                 int64_t now_ns) {
    if (client.close_requested) return;
    client.voice_out.push_back(OutMessage{frame, OutKind::Voice});
    client.voice_out_bytes += frame->size();
    client.last_queued_ns = now_ns;
    hub.stats.frames_relayed++;
    uint64_t lost = 0;
    while (client.voice_out_bytes > hub.limits.voice_queue_bytes && client.voice_out.size() > 1) {
        client.voice_out_bytes -= client.voice_out.front().bytes->size();
        client.voice_out.pop_front();
        lost++;
    }
    if (lost > 0) {
        client.frames_lost += lost;
        hub.stats.frames_lost += lost;
        if (!client.loss_logged || now_ns - client.last_loss_log_ns >= kLossLogInterval) {
            client.loss_logged = true;
            client.last_loss_log_ns = now_ns;
            if (!hub.quiet)
                log_line(hub, fmt::format("relay: client {} ({}) reads too slowly; its oldest "
                                          "voice frames are dropped ({} so far)",
                                          client.id, client.peer, client.frames_lost));
        }
    }
    mark_wake(hub, client);
}

void send_error(Hub& hub, HubClient& client, const std::string& reason, int64_t now_ns) {
    if (!hub.quiet)
        log_line(hub,
                 fmt::format("relay: refused client {} ({}): {}", client.id, client.peer, reason));
    json message = {{"t", "error"}, {"reason", reason}};
    queue_control(hub, client, OutMessage{std::make_shared<const std::string>(message.dump())},
                  now_ns);
}

void broadcast_room(Hub& hub, const HubRoom& room, int64_t now_ns) {
    if (room.members.empty()) return;
    auto bytes = std::make_shared<const std::string>(room_list_message(room));
    if (bytes->size() > kLargestOutgoing) {
        // The join checks make this impossible; never send it anyway.
        log_line(hub,
                 fmt::format("relay: a room list of {} bytes was not sent (a bug)", bytes->size()));
        return;
    }
    for (HubClient* member : room.members)
        queue_control(hub, *member, OutMessage{bytes, OutKind::Room}, now_ns);
}

// Takes the client out of its room and tells the others.
void leave_room(Hub& hub, HubClient& client, int64_t now_ns) {
    if (!client.in_room) return;
    auto it = hub.rooms.find(client.room);
    client.in_room = false;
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
        broadcast_room(hub, room, now_ns);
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
    if (version != message.end() && !(version->is_number_integer() && version->get<int64_t>() == 1))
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
    if (members > hub.limits.room_size || list_bytes(members, entry_bytes) > kLargestOutgoing) {
        send_error(hub, client, "the room is full", now_ns);
        return;
    }

    client.echo = a.echo;
    if (same_room) {
        if (entry == client.entry) return; // nothing that others see changed
        HubRoom& room = target->second;
        room.entry_bytes = room.entry_bytes - client.entry.size() + entry.size();
        client.entry = std::move(entry);
    } else {
        leave_room(hub, client, now_ns);
        HubRoom& room = hub.rooms[a.room];
        client.entry = std::move(entry);
        room.members.push_back(&client);
        room.entry_bytes += client.entry.size();
        client.in_room = true;
        client.room = a.room;
        if (!hub.quiet)
            log_line(hub, fmt::format("relay: client {} joined room {} ({} members) as {}, "
                                      "account {}, agent {}",
                                      client.id, format_room_key(a.room), room.members.size(),
                                      json_text(a.name), json_text(a.account), a.agent));
    }
    client.name = std::move(a.name);
    client.account = std::move(a.account);
    client.agent = a.agent;
    client.muted = a.muted;
    client.deafened = a.deafened;
    broadcast_room(hub, hub.rooms[client.room], now_ns);
}

// Counts a message against the client's sign of life.
void heard(HubClient& client, int64_t now_ns) {
    client.last_received_ns = now_ns;
    client.ws_ping_sent = false;
}

} // namespace

bool parse_room_key(std::string_view text, uint64_t& key) {
    if (text.size() != kRoomKeyDigits) return false;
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
    client.id = id;
    client.peer = std::move(peer);
    client.control_bucket = {hub.limits.control_burst, now_ns};
    client.voice_bucket = {hub.limits.voice_burst, now_ns};
    client.last_received_ns = now_ns;
    client.last_queued_ns = now_ns;
    client.wake = wake;
    client.user = user;
    hub.clients.emplace(id, std::move(owned));
    if (!hub.quiet)
        log_line(hub, fmt::format("relay: client {} ({}) connected; {} connected", id, client.peer,
                                  hub.clients.size()));
    // Queued without a wake-up: the caller has no record to be woken with yet.
    json welcome = {{"t", "welcome"}, {"v", 1}, {"id", id}};
    client.control_out.push_back(OutMessage{std::make_shared<const std::string>(welcome.dump())});
    return &client;
}

void hub_disconnect(Hub& hub, uint32_t id, std::string_view reason) {
    auto it = hub.clients.find(id);
    if (it == hub.clients.end()) return;
    HubClient& client = *it->second;
    leave_room(hub, client, hub.now_ns);
    std::erase(hub.to_wake, &client);
    std::erase(hub.to_leave, &client);
    if (!hub.quiet) hub_log_voice_tally(hub, client);
    std::string peer = std::move(client.peer);
    hub.clients.erase(it);
    if (!hub.quiet)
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
    if (!take_token(client.control_bucket, hub.limits.control_per_second, hub.limits.control_burst,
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
        } else if (*kind == "join") {
            handle_join(hub, client, message, now_ns);
        } else if (*kind == "leave") {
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
    if (!take_token(client.voice_bucket, hub.limits.voice_per_second, hub.limits.voice_burst,
                    now_ns)) {
        drop_client(
            hub, client, kClosePolicy,
            fmt::format("more than {} voice frames per second", hub.limits.voice_per_second));
        flush_wakes(hub);
        return;
    }
    if (length < kSmallestFrame || length > kLargestFrame || !client.in_room) {
        hub.stats.frames_ignored++;
        return;
    }
    client.voice_received++;
    auto it = hub.rooms.find(client.room);
    if (it == hub.rooms.end()) return;
    const HubRoom& room = it->second;
    if (room.members.size() < 2 && !client.echo) return;

    auto frame = std::make_shared<std::string>(4 + length, '\0');
    uint8_t id_bytes[4] = {static_cast<uint8_t>(client.id), static_cast<uint8_t>(client.id >> 8),
                           static_cast<uint8_t>(client.id >> 16),
                           static_cast<uint8_t>(client.id >> 24)};
    std::memcpy(frame->data(), id_bytes, 4);
    std::memcpy(frame->data() + 4, data, length);
    std::shared_ptr<const std::string> shared = std::move(frame);
    for (HubClient* member : room.members)
        if (member != &client || client.echo) queue_voice(hub, *member, shared, now_ns);
    flush_wakes(hub);
}

void hub_note_activity(Hub& hub, HubClient& client, int64_t now_ns) {
    hub.now_ns = now_ns;
    heard(client, now_ns);
}

bool hub_receive_control_frame(Hub& hub, HubClient& client, int64_t now_ns) {
    hub.now_ns = now_ns;
    if (client.close_requested) return true;
    heard(client, now_ns);
    return take_token(client.control_bucket, hub.limits.control_per_second,
                      hub.limits.control_burst, now_ns);
}

std::string control_rate_reason(const HubLimits& limits) {
    return fmt::format("more than {} control messages per second", limits.control_per_second);
}

void hub_tick(Hub& hub, int64_t now_ns) {
    hub.now_ns = now_ns;
    const HubLimits& limits = hub.limits;
    for (auto& [id, owned] : hub.clients) {
        HubClient& client = *owned;
        if (client.close_requested) continue;
        if (client.writing && now_ns - client.write_started_ns >= limits.stall_ns) {
            drop_client(hub, client, kCloseHard,
                        fmt::format("stalled: a write has not finished in {} s",
                                    static_cast<double>(limits.stall_ns) / 1e9));
            continue;
        }
        int64_t quiet = now_ns - client.last_received_ns;
        if (quiet >= limits.idle_ns) {
            drop_client(hub, client, kCloseHard,
                        fmt::format("idle: nothing received in {} s",
                                    static_cast<double>(limits.idle_ns) / 1e9));
            continue;
        }
        if (quiet >= limits.idle_ns / 2 && !client.ws_ping_sent) {
            client.ws_ping_sent = true;
            client.ws_ping_wanted = true;
            mark_wake(hub, client);
        }
        // Also between rooms: a client on a long loading screen waits on a
        // receive that times out after 30 s of nothing.
        if (now_ns - client.last_queued_ns >= limits.keepalive_ns)
            queue_control(hub, client, OutMessage{ping_bytes(), OutKind::Ping}, now_ns);
    }
    flush_wakes(hub);
}

std::optional<OutMessage> hub_next_message(Hub& hub, HubClient& client, int64_t now_ns) {
    if (client.writing || client.close_requested) return std::nullopt;
    OutMessage message;
    if (!client.control_out.empty()) {
        message = std::move(client.control_out.front());
        client.control_out.pop_front();
    } else if (!client.voice_out.empty()) {
        message = std::move(client.voice_out.front());
        client.voice_out.pop_front();
        client.voice_out_bytes -= message.bytes->size();
        client.voice_written++;
    } else {
        return std::nullopt;
    }
    client.writing = true;
    client.write_started_ns = now_ns;
    hub.stats.messages_written++;
    return message;
}

void hub_log_voice_tally(Hub& hub, const HubClient& client) {
    log_line(hub, fmt::format("relay: client {} ({}, name \"{}\") voice frames: {} received, {} "
                              "written",
                              client.id, client.peer, client.name, client.voice_received,
                              client.voice_written));
}

void hub_write_done(Hub& hub, HubClient& client) {
    (void)hub;
    client.writing = false;
}

} // namespace relay_server
