/*
 * Turns cluster messages into bytes and back. The three encoders begin with the same 12-byte
 * header and append their fields low byte first; the decoder walks the same layout with one Reader
 * and picks the fields by the kind byte. No state is kept between calls. The order and width of
 * the fields are written out once on each side, so a change to an encoder needs the same change in
 * the decoder.
 */
#include "cluster_wire.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace relay_server {
namespace {

// Indexed by the value of ClusterFault, so the order must follow the enum. A fault added there
// without a name here leaves a null pointer at the end of the table.
constexpr std::array<const char*, static_cast<size_t>(ClusterFault::Count)> fault_names = {
    "none", "short", "version", "kind", "node", "members", "id", "trailing", "frame_size"};

// Reads fields in order; once a read runs past the end, every later read
// gives zeros and `short_read` stays set.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool short_read = false;

    bool has(size_t n) {
        // Compares with what is left instead of adding to `at`, so a large n cannot wrap around.
        // `at` moves only after this check passed and so never exceeds size.
        if (short_read || size - at < n) {
            short_read = true;
            return false;
        }
        return true;
    }
    uint64_t unsigned_le(size_t n) {
        if (!has(n)) return 0;
        uint64_t value = 0;
        // The cast comes before the shift because a byte would otherwise be shifted as an int, too
        // narrow for the upper bytes of a 64-bit field. Bytes 34 12 give 0x1234.
        for (size_t i = 0; i < n; i++) value |= static_cast<uint64_t>(data[at + i]) << (8 * i);
        at += n;
        return value;
    }
    uint8_t u8() { return static_cast<uint8_t>(unsigned_le(1)); }
    uint16_t u16() { return static_cast<uint16_t>(unsigned_le(2)); }
    uint32_t u32() { return static_cast<uint32_t>(unsigned_le(4)); }
    uint64_t u64() { return unsigned_le(8); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    std::string text() {
        // If the length byte itself is missing, n is 0 and has() still fails, as short_read is
        // already set.
        size_t n = u8();
        if (!has(n)) return {};
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

void put_le(std::string& out, uint64_t value, size_t n) {
    for (size_t i = 0; i < n; i++) out.push_back(static_cast<char>(value >> (8 * i)));
}

void put_text(std::string& out, const std::string& text) {
    // The length must fit its one byte: a 300-byte text goes out as length 255 and its first 255
    // bytes.
    size_t n = std::min(text.size(), longest_wire_text);
    out.push_back(static_cast<char>(n));
    out.append(text, 0, n);
}

std::string header(ClusterKind kind, uint16_t node, uint64_t instance, size_t reserve) {
    std::string out;
    out.reserve(cluster_header_bytes + reserve);
    out.push_back(static_cast<char>(cluster_version));
    out.push_back(static_cast<char>(kind));
    put_le(out, node, 2);
    put_le(out, instance, 8);
    return out;
}

bool id_of_node(uint32_t id, uint16_t node) {
    // For node 3 the first valid id is 12582913 (3 * 4194304 + 1); 12582912 has a counter of 0 and
    // is refused.
    return node_of_id(id) == node && (id & local_id_mask) != 0;
}

} // namespace

const char* cluster_fault_name(ClusterFault fault) {
    return fault_names[std::min(static_cast<size_t>(fault), fault_names.size() - 1)];
}

ClusterFault decode_cluster_message(const uint8_t* data, size_t size, ClusterMessage& message) {
    Reader in{data, size};
    // With the whole header known to be there, the reads up to the instance cannot fail and need
    // no check of short_read.
    if (size < cluster_header_bytes) return ClusterFault::Short;
    if (in.u8() != cluster_version) return ClusterFault::Version;
    uint8_t kind = in.u8();
    message.node = in.u16();
    message.instance = in.u64();
    if (message.node == 0 || message.node > most_nodes) return ClusterFault::Node;
    switch (kind) {
    case static_cast<uint8_t>(ClusterKind::Heartbeat):
        message.kind = ClusterKind::Heartbeat;
        message.heartbeat.claimed_ns = in.i64();
        message.heartbeat.flags = in.u8();
        message.heartbeat.clients = in.u32();
        break;
    case static_cast<uint8_t>(ClusterKind::RoomState): {
        message.kind = ClusterKind::RoomState;
        RoomState& state = message.state;
        state.answer = (in.u8() & state_answer) != 0;
        size_t count = in.u16();
        if (in.short_read) return ClusterFault::Short;
        if (count > most_state_members) return ClusterFault::Members;
        // Each member takes at least 19 bytes: a count beyond what is left
        // is refused before anything is reserved for it.
        if (count * 19 > size - in.at) return ClusterFault::Short;
        // The caller may pass a message that was used before; its old members must not stay in the
        // list.
        state.members.clear();
        state.members.reserve(count);
        std::unordered_set<uint32_t> ids;
        for (size_t i = 0; i < count; i++) {
            WireMember member;
            member.id = in.u32();
            member.stamp = in.i64();
            member.agent = in.u32();
            uint8_t flags = in.u8();
            member.muted = (flags & 1) != 0;
            member.deafened = (flags & 2) != 0;
            member.name = in.text();
            member.account = in.text();
            // Comes before the id check, since a cut-off id reads as 0 and would be reported as a
            // wrong id.
            if (in.short_read) return ClusterFault::Short;
            if (!id_of_node(member.id, message.node)) return ClusterFault::Id;
            if (!ids.insert(member.id).second) return ClusterFault::Members;
            state.members.push_back(std::move(member));
        }
        break;
    }
    case static_cast<uint8_t>(ClusterKind::Voice):
        message.kind = ClusterKind::Voice;
        message.sender = in.u32();
        if (in.short_read) return ClusterFault::Short;
        if (!id_of_node(message.sender, message.node)) return ClusterFault::Id;
        // The frame has no length field: it is whatever follows the 16 bytes of header and sender,
        // so a 100-byte message holds an 84-byte frame. Nothing is copied, so the caller's bytes
        // must outlive the use of message.frame.
        message.frame = data + in.at;
        message.frame_bytes = size - in.at;
        if (message.frame_bytes < relay_wire::smallest_voice_frame_bytes ||
            message.frame_bytes > relay_wire::largest_voice_frame_bytes)
            return ClusterFault::FrameSize;
        // The frame was not read through the Reader; without this step it would count as trailing
        // bytes.
        in.at = size;
        break;
    default:
        return ClusterFault::Kind;
    }
    // The heartbeat's reads are first checked here. This must precede the trailing check, because
    // a failed read leaves `at` before the end.
    if (in.short_read) return ClusterFault::Short;
    if (in.at != size) return ClusterFault::Trailing;
    return ClusterFault::None;
}

std::string encode_heartbeat(uint16_t node, uint64_t instance, const Heartbeat& heartbeat) {
    std::string out = header(ClusterKind::Heartbeat, node, instance, 13);
    put_le(out, static_cast<uint64_t>(heartbeat.claimed_ns), 8);
    out.push_back(static_cast<char>(heartbeat.flags));
    put_le(out, heartbeat.clients, 4);
    return out;
}

std::string encode_room_state(uint16_t node, uint64_t instance, const RoomState& state) {
    // 3 is the flags byte and the count. The 20 per member covers its 19 fixed bytes; the sum only
    // sizes the buffer.
    size_t reserve = 3;
    for (const WireMember& m : state.members) reserve += 20 + m.name.size() + m.account.size();
    std::string out = header(ClusterKind::RoomState, node, instance, reserve);
    out.push_back(static_cast<char>(state.answer ? state_answer : 0));
    // Members past the limit are left out, because a receiver refuses the whole message when the
    // count exceeds it.
    size_t count = std::min(state.members.size(), most_state_members);
    put_le(out, count, 2);
    for (size_t i = 0; i < count; i++) {
        const WireMember& m = state.members[i];
        put_le(out, m.id, 4);
        put_le(out, static_cast<uint64_t>(m.stamp), 8);
        put_le(out, m.agent, 4);
        out.push_back(static_cast<char>((m.muted ? 1 : 0) | (m.deafened ? 2 : 0)));
        put_text(out, m.name);
        put_text(out, m.account);
    }
    return out;
}

std::string encode_voice(uint16_t node, uint64_t instance, uint32_t sender, const uint8_t* frame,
                         size_t frame_bytes) {
    std::string out = header(ClusterKind::Voice, node, instance, 4 + frame_bytes);
    put_le(out, sender, 4);
    out.append(reinterpret_cast<const char*>(frame), frame_bytes);
    return out;
}

} // namespace relay_server
