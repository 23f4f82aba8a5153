// Drives the relay's logic (relay_hub.h) with clients that connect, send text
// and binary messages, read or stop reading, and go, while time passes; after
// every step checks what must always hold. No sockets.
//
// Input: a few bytes of limits, then steps of one operation byte and its
// operands (see the switch below).
#include "relay_hub.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

using namespace relay_server;

namespace {

// More than the largest room_size used below, which is 8, so clients also try to join a room that
// is already full.
constexpr size_t most_clients = 12;

// The do and while wrapper makes this a single statement, so it can be the body of an unbraced if
// or for, as in the checks below.
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "relay_hub_fuzzer: %s failed at line %d\n", #condition,           \
                         __LINE__);                                                                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Reading past the end gives zeros and shortened strings, never a fault, so a step whose operands
// are cut off still runs to its end.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string bytes(size_t n) {
        // Asked for 10 bytes with 3 left, this returns 3. The inner min keeps the unsigned
        // subtraction from wrapping if the position were ever past the end.
        n = std::min(n, size - std::min(size, at));
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

void check_message(const OutMessage& m) {
    CHECK(m.frame);
    std::string_view payload = m.payload();
    CHECK(payload.size() <= relay_wire::largest_message_bytes);
    // The frame header: FIN, the opcode, the length as the shortest form has it.
    auto first = static_cast<uint8_t>(m.frame.data()[0]);
    // The first byte is the FIN bit, 0x80, plus opcode 2 for binary or 1 for text, so a message
    // split over several frames would fail here.
    CHECK(first == (m.binary() ? 0x82 : 0x81));
    // A payload below 126 bytes has a 2-byte header, a longer one two more bytes of length: 125
    // bytes make a frame of 127, and 126 make 130. No mask is counted, since a server sends its
    // frames unmasked.
    CHECK(m.frame.size() == payload.size() + (payload.size() < 126 ? 2 : 4));
    if (m.binary()) {
        CHECK(payload.size() >= relay_wire::smallest_relayed_frame_bytes);
        CHECK(payload.size() <=
              relay_wire::speaker_id_bytes + relay_wire::largest_voice_frame_bytes);
    } else {
        auto j = nlohmann::json::parse(payload, nullptr, false);
        CHECK(j.is_object());
        CHECK(j.contains("t") && j["t"].is_string());
        if (j["t"] == "welcome") CHECK(j["id"].get<uint32_t>() != 0);
        if (j["t"] == "room") {
            CHECK(j["members"].is_array());
            std::unordered_set<uint32_t> ids;
            for (const auto& member : j["members"])
                CHECK(ids.insert(member["id"].get<uint32_t>()).second);
        }
    }
}

// Follows the links both ways, from client to room and from room to client, and recounts the
// running totals. It runs between hub calls, so each call must leave everything consistent when it
// returns.
void check_hub(const Hub& hub) {
    for (const auto& [id, client] : hub.clients) {
        CHECK(id != 0);
        CHECK(client->id == id);
        CHECK(client->outbox.control.size() <= hub.limits.control_queue_messages);
        size_t voice_bytes = 0;
        for (const OutMessage& m : client->outbox.voice) {
            CHECK(m.binary());
            CHECK(m.payload().size() <= relay_wire::largest_message_bytes);
            // The whole frame counts against the limit, header included.
            voice_bytes += m.frame.size();
        }
        CHECK(voice_bytes == client->outbox.voice_bytes);
        // A single frame may wait even when it is larger than the limit. With a limit of 100, one
        // frame of 200 bytes is allowed, but two of 60 are not.
        CHECK(client->outbox.voice.size() <= 1 || voice_bytes <= hub.limits.voice_queue_bytes);
        for (const OutMessage& m : client->outbox.control) CHECK(!m.binary());
        if (client->announced.in_room) {
            auto room = hub.rooms.find(client->announced.fields.room);
            CHECK(room != hub.rooms.end());
            size_t found = 0;
            // Counts instead of stopping at the first match, so a client listed twice in its room
            // fails too.
            for (const HubClient* member : room->second.members) found += member == client.get();
            CHECK(found == 1);
        }
        // A client told to close leaves its room and loses its queues at once, while its entry in
        // hub.clients stays until hub_disconnect.
        if (client->outbox.close_requested) {
            CHECK(!client->announced.in_room);
            CHECK(client->outbox.control.empty() && client->outbox.voice.empty());
        }
    }
    for (const auto& [key, room] : hub.rooms) {
        CHECK(!room.members.empty());
        CHECK(room.members.size() <= hub.limits.room_size);
        size_t entry_bytes = 0;
        for (const HubClient* member : room.members) {
            CHECK(member->announced.in_room && member->announced.fields.room == key);
            CHECK(hub.clients.count(member->id) == 1);
            entry_bytes += member->announced.entry.size();
        }
        CHECK(entry_bytes == room.entry_bytes);
        CHECK(room_list_message(room).size() <= relay_wire::largest_message_bytes);
        // A list that waits is one that hub_tick will send.
        if (room.list_due)
            CHECK(std::find(hub.lists_due.begin(), hub.lists_due.end(), key) !=
                  hub.lists_due.end());
    }
    // The groups together hold as many entries as there are clients. One left behind by a
    // disconnect, or one never added by a connect, makes the sum differ.
    size_t checked = 0;
    for (const auto& group : hub.check_groups) checked += group.size();
    CHECK(checked == hub.clients.size());
    // Both are work lists that fill during a hub call and must be worked off before it returns.
    CHECK(hub.to_wake.empty());
    CHECK(hub.to_leave.empty());
}

// Only four keys, so that clients often meet in the same room; the lowest two flag bits in
// join_text choose one.
const char* const room_keys[] = {"0000000000000000", "00000000000000ff", "0123456789abcdef",
                                 "ffffffffffffffff"};

// Makes a well-formed join with arbitrary field values, which random text in case 2 would seldom
// hit. The length byte before name and account gives each 0 to 79 bytes.
std::string join_text(Input& in) {
    uint8_t flags = in.byte();
    nlohmann::json join = {{"t", "join"}, {"room", room_keys[flags & 3]}};
    if (flags & 4) join["v"] = 1;
    join["echo"] = (flags & 8) != 0;
    join["muted"] = (flags & 16) != 0;
    join["deafened"] = (flags & 32) != 0;
    join["name"] = in.bytes(in.byte() % 80);
    join["account"] = in.bytes(in.byte() % 80);
    // Spreads one byte over nearly the whole 32-bit range without overflow: 255 gives 4278201045.
    join["agent"] = in.byte() * 16777259u;
    // Name and account may hold invalid UTF-8, on which dump throws by default; replace writes the
    // replacement character instead.
    return join.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    Hub hub;
    // One byte feeds several limits, and the shift is not masked, so the top two bits also count
    // in the queue limit. For example 0x45 gives a room size of 6, a control queue of 4 and, with
    // bit 0x40 set, a list interval of 0.
    uint8_t shape = in.byte();
    hub.limits.room_size = 1 + shape % 8;
    hub.limits.control_queue_messages = 2 + (shape >> 3) % 6;
    hub.limits.voice_queue_bytes = 100 + in.byte() * 40;
    hub.limits.control_burst = 1 + in.byte() % 16;
    hub.limits.voice_burst = 1 + in.byte() % 64;
    // Short times, so that a few time steps get past them: one step is at most 5.1 seconds, which
    // can pass the stall limit alone, while the idle limit takes at least two.
    hub.limits.keepalive_ns = ns_per_second;
    hub.limits.idle_ns = 10 * ns_per_second;
    hub.limits.stall_ns = 3 * ns_per_second;
    hub.limits.check_interval_ns = 250 * ns_per_ms;
    hub.limits.list_interval_ns = (shape & 0x40) ? 0 : 100 * ns_per_ms;
    hub.limits.changes_burst = 1 + in.byte() % 4;
    // The high start lies close to the top of the 32-bit range, so a few connects go past it;
    // check_hub then rejects an id of 0.
    hub.next_id = (shape & 0x80) ? 0xFFFFFFFDu : 1;
    size_t lines = 0;
    hub.log = [&lines](const std::string&) { lines++; };

    int64_t now = 0;
    std::vector<uint32_t> ids;
    // Looks the client up afresh for every step, so no pointer outlives a disconnect. With no
    // clients it returns null, and the cases that need one do nothing.
    auto pick = [&](uint8_t b) -> HubClient* {
        if (ids.empty()) return nullptr;
        return hub_find(hub, ids[b % ids.size()]);
    };

    while (!in.empty()) {
        uint8_t op = in.byte();
        // Read for every operation, even those that use no client, so the operands proper begin at
        // the third byte of a step.
        HubClient* client = pick(in.byte());
        switch (op % 9) {
        case 0:
            if (ids.size() < most_clients) ids.push_back(hub_connect(hub, "fuzz", now)->id);
            break;
        case 1:
            if (client) {
                // Copied first, because the disconnect destroys the client and the id is still
                // needed to take it off the list.
                uint32_t id = client->id;
                hub_disconnect(hub, id, "fuzz");
                std::erase(ids, id);
            }
            break;
        case 2:
            if (client) {
                std::string text = in.bytes(in.byte() * 4u);
                hub_receive_text(hub, *client, text, now);
            }
            break;
        case 3:
            if (client) {
                std::string text = join_text(in);
                hub_receive_text(hub, *client, text, now);
            }
            break;
        case 4:
            if (client) {
                // Eleven bits of length, 0 to 2047, which in.bytes then cuts to the input that is
                // left.
                size_t length = (static_cast<size_t>(in.byte()) << 3) | (in.byte() & 7);
                std::string frame = in.bytes(length);
                hub_receive_binary(hub, *client, reinterpret_cast<const uint8_t*>(frame.data()),
                                   frame.size(), now);
            }
            break;
        case 5:
            now += static_cast<int64_t>(in.byte()) * 20 * ns_per_ms;
            hub_tick(hub, now);
            break;
        case 6:
            // The client reads: its connection takes up to n messages.
            if (client) {
                int n = in.byte() % 16;
                // Ends the blocked state that case 7 may have left, before more messages are asked
                // for.
                hub_write_done(hub, *client);
                while (n-- > 0) {
                    auto m = hub_next_message(hub, *client);
                    if (!m) break;
                    check_message(*m);
                }
            }
            break;
        case 7:
            // Its connection takes one message and then nothing (until case 6).
            if (client) {
                auto m = hub_next_message(hub, *client);
                if (m) check_message(*m);
                hub_write_blocked(hub, *client, now);
            }
            break;
        case 8:
            if (client) {
                uint8_t what = in.byte();
                // Odd values are a control frame, with bit 2 as its flag; of the even ones, 6
                // reports six frames and 4 drops the client. A dropped client keeps its place in
                // ids, since only case 1 takes one off.
                if (what & 1)
                    hub_receive_control_frame(hub, *client, (what & 2) != 0, now);
                else if (what & 2)
                    hub_receive_frames(hub, *client, what, now);
                else
                    hub_drop(hub, *client, close_policy, "fuzz");
            }
            break;
        }
        check_hub(hub);
    }
    // Whatever is left must be writable too.
    for (uint32_t id : ids) {
        HubClient* client = hub_find(hub, id);
        // Every id not disconnected by case 1 must still be found: neither a drop nor a timeout in
        // hub_tick may remove a client by itself.
        CHECK(client);
        while (auto m = hub_next_message(hub, *client)) check_message(*m);
    }
    // Closing all clients leaves their entries in place; the disconnects after it empty the client
    // table and, with it, the rooms.
    hub_close_all(hub, close_going_away, "fuzz");
    for (uint32_t id : ids) hub_disconnect(hub, id, "fuzz");
    CHECK(hub.clients.empty());
    CHECK(hub.rooms.empty());
    return 0;
}
