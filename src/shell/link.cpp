/*
 * Derives freshness, the room key, the character name and the competitive flag from the shared
 * blocks, with no state of its own: the caller keeps the timestamp.
 */
#include "shell/link.h"

#include "platform/files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

bool link_is_fresh(const HostLink& host, int64_t now_ns, int64_t& last_gameplay_time) {
    if (host.in_gameplay != 0) last_gameplay_time = now_ns;
    return now_ns - last_gameplay_time < freshness_ns;
}

std::optional<std::string> room_key(const MumbleContext& context) {
    if (context.map_id == 0) return std::nullopt;
    // FNV-1a over the server address and the map id, as they lie in memory.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
    uint64_t hash = 0xcbf29ce484222325ull;
    // The 28 address bytes and the 4 of map_id; later fields such as ui_state leave the key
    // unchanged.
    for (size_t i = 0; i < 32; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return fmt::format("{:016x}", hash);
}

std::string character_name(const char16_t (&identity)[256]) {
    size_t units = 0;
    while (units < 256 && identity[units] != 0) ++units;
    // 256 units at up to 3 UTF-8 bytes each need at most 768.
    char text[768];
    std::optional<size_t> length = platform_utf16_to_utf8(identity, units, text, sizeof text);
    if (!length) return {};
    // With exceptions off, malformed JSON gives a discarded value, which is no object, so the name
    // comes back empty.
    nlohmann::json parsed = nlohmann::json::parse(text, text + *length, nullptr, false, false);
    if (!parsed.is_object()) return {};
    auto name = parsed.find("name");
    if (name == parsed.end() || !name->is_string()) return {};
    return name->get<std::string>();
}

bool in_competitive_mode(const MumbleLink& link) {
    return (link.context.ui_state & competitive_mode_bit) != 0;
}
