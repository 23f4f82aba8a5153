// The relay protocol as it goes over the WebSocket: the kinds of text
// message, the layout of the binary voice frames both ways, and the limits
// both ends keep. The module's relay client and the reference relay
// (tools/relay_server) both write and read the wire through this header,
// so it includes nothing but the standard library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace relay_wire {

inline constexpr int protocol_version = 1; // the "v" of "join" and "welcome"

// The "t" of each text message, one JSON object. Client to relay:
inline constexpr std::string_view join_kind = "join";
inline constexpr std::string_view leave_kind = "leave";
// Relay to client:
inline constexpr std::string_view welcome_kind = "welcome";
inline constexpr std::string_view room_kind = "room";
inline constexpr std::string_view error_kind = "error";
inline constexpr std::string_view ping_kind = "ping"; // a keep-alive, which the client ignores

// The largest message either end sends, after reassembly of fragments.
inline constexpr size_t largest_message_bytes = 16384;
// A room key: this many lower-case hexadecimal digits.
inline constexpr size_t room_key_digits = 16;
// One Opus packet of 20 ms.
inline constexpr size_t largest_packet_bytes = 1275;

// Voice frame, client to relay: the sender's own position, x, y and z in
// metres as little-endian IEEE 754 floats, then one Opus packet. No length
// field: the message ends where the packet does.
inline constexpr size_t position_bytes = 12;
inline constexpr size_t smallest_voice_frame_bytes = position_bytes + 1;
inline constexpr size_t largest_voice_frame_bytes = position_bytes + largest_packet_bytes;

// Relayed frame, relay to client: the sender's peer id (unsigned 32-bit,
// little-endian), then the voice frame as the sender sent it.
inline constexpr size_t speaker_id_bytes = 4;
inline constexpr size_t smallest_relayed_frame_bytes =
    speaker_id_bytes + smallest_voice_frame_bytes;

inline void store_u32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t load_u32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Writes a voice frame into out, which holds position_bytes + packet_bytes.
inline void write_voice_frame(uint8_t* out, const float position[3], const uint8_t* packet,
                              size_t packet_bytes) {
    for (int axis = 0; axis < 3; ++axis)
        store_u32(out + 4 * axis, std::bit_cast<uint32_t>(position[axis]));
    std::memcpy(out + position_bytes, packet, packet_bytes);
}

// Writes a relayed frame into out, which holds speaker_id_bytes + frame_bytes:
// the sender's id in front of the voice frame it sent.
inline void write_relayed_frame(uint8_t* out, uint32_t speaker, const uint8_t* voice_frame,
                                size_t frame_bytes) {
    store_u32(out, speaker);
    std::memcpy(out + speaker_id_bytes, voice_frame, frame_bytes);
}

// A relayed frame as the client reads it; the packet points into the message.
struct RelayedFrame {
    uint32_t speaker = 0;
    float position[3] = {0, 0, 0};
    const uint8_t* packet = nullptr;
    size_t packet_bytes = 0;
};

// False, leaving frame as it was, for a message too short to be one.
inline bool read_relayed_frame(const uint8_t* message, size_t length, RelayedFrame& frame) {
    if (length < smallest_relayed_frame_bytes) return false;
    frame.speaker = load_u32(message);
    const uint8_t* position = message + speaker_id_bytes;
    for (int axis = 0; axis < 3; ++axis)
        frame.position[axis] = std::bit_cast<float>(load_u32(position + 4 * axis));
    frame.packet = position + position_bytes;
    frame.packet_bytes = length - speaker_id_bytes - position_bytes;
    return true;
}

} // namespace relay_wire
