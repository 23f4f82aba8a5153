// The game's Mumble link block and the host's link block, read in place once
// per frame on the render thread, and what the module derives from them.
#pragma once

#include "base/units.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The game's context structure inside the Mumble block's context bytes.
struct MumbleContext {
    uint8_t server_address[28]; // raw socket address of the game server
    uint32_t map_id;            // 0 while no map is loaded
    uint8_t further[16];
    uint32_t ui_state; // bit 0x10: competitive game mode
    uint8_t rest[204];
};
static_assert(sizeof(MumbleContext) == 256);

// The published Mumble positional-audio layout. Positions in metres.
struct MumbleLink {
    uint32_t version;
    uint32_t tick;
    float avatar_position[3];
    float avatar_front[3];
    float avatar_top[3];
    char16_t name[256];
    float camera_position[3];
    float camera_front[3];
    float camera_top[3];
    char16_t identity[256]; // JSON, zero-terminated unless all 256 units are used
    uint32_t context_length;
    MumbleContext context;
    char16_t description[2048];
};
static_assert(offsetof(MumbleLink, avatar_position) == 8);
static_assert(offsetof(MumbleLink, camera_front) == 568);
static_assert(offsetof(MumbleLink, identity) == 592);
static_assert(offsetof(MumbleLink, context) == 1108);
static_assert(offsetof(MumbleLink, description) == 1364);

struct HostLink {
    uint8_t reserved[14];
    uint8_t in_gameplay; // nonzero while the host reports gameplay
};
static_assert(offsetof(HostLink, in_gameplay) == 14);

constexpr uint32_t competitive_mode_bit = 0x10;
constexpr int64_t freshness_ns = 250'000'000;

// Updates last_gameplay_time from the host's flag; fresh for 250 ms after it.
bool link_is_fresh(const HostLink& host, int64_t now_ns, int64_t& last_gameplay_time);
// 16 hex digits naming the room of this map on this server; none for map 0.
std::optional<std::string> room_key(const MumbleContext& context);
// The identity's "name", or an empty text.
std::string character_name(const char16_t (&identity)[256]);
bool in_competitive_mode(const MumbleLink& link);
