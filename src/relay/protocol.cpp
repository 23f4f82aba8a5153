// The relay's wire protocol: writing "join" and "leave", and what the client
// does with each text and binary message the relay sends.
#include "base/log.h"
#include "relay/relay_internal.h"
#include "relay/wire.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

using nlohmann::json;

namespace {

// An integer field takes any JSON number or a boolean, as unsigned 32 bits:
// integers wrap, fractions are cut toward zero. Anything else throws the JSON
// library's own type error.
uint32_t read_integer(const json& value) {
    switch (value.type()) {
    case json::value_t::number_unsigned:
        return static_cast<uint32_t>(value.get<uint64_t>());
    case json::value_t::number_integer:
        return static_cast<uint32_t>(value.get<int64_t>());
    case json::value_t::number_float: {
        // Only values that fit in 64 bits are cut; the rest are no id at all.
        double number = value.get<double>();
        // The comparison is negated so that a NaN, for which it is false, also ends as 0. The
        // bound lies just under 2^63 (about 9.22e18), which keeps the cast to int64_t defined.
        // Going through int64_t is what makes negatives wrap: -1.5 is cut to -1 and comes out as
        // 4294967295.
        if (!(std::fabs(number) < 9.0e18)) return 0;
        return static_cast<uint32_t>(static_cast<int64_t>(number));
    }
    case json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    default:
        // Strings, null, arrays and objects land here, and get throws for each of them.
        // accept_text catches that, so one bad field drops the whole message.
        return value.get<uint32_t>();
    }
}

uint32_t integer_field(const json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? 0 : read_integer(*found);
}

bool boolean_field(const json& object, const char* key) {
    auto found = object.find(key);
    // Stricter than read_integer: a present value has to be a JSON boolean, and a 0 or 1 throws.
    return found == object.end() ? false : found->get<bool>();
}

std::string string_field(const json& object, const char* key, const char* fallback = "") {
    auto found = object.find(key);
    // The fallback stands in for a missing key only. A present value that is not a string, null
    // included, throws.
    return found == object.end() ? std::string(fallback) : found->get<std::string>();
}

// A member's peer id: a JSON integer from 0 to 2^32 - 1; anything else is none.
std::optional<uint32_t> member_id(const json& element) {
    auto found = element.find("id");
    if (found == element.end()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so this is the usual branch. Unlike
    // integer_field, nothing wraps here: 4294967296 gives no id instead of 0, and 5.0 gives none
    // because it is a float.
    if (found->is_number_unsigned()) {
        uint64_t id = found->get<uint64_t>();
        if (id <= UINT32_MAX) return static_cast<uint32_t>(id);
    } else if (found->is_number_integer()) {
        int64_t id = found->get<int64_t>();
        if (id >= 0 && id <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(id);
    }
    return std::nullopt;
}

void accept_welcome(RelayClient& relay, const json& message) {
    // Read before the lock is taken and before anything is changed, so an "id" of the wrong type
    // throws with the state as it was.
    uint32_t id = integer_field(message, "id");
    std::lock_guard hold(relay.relay_lock);
    RelayConnection& connection = relay.state.connection;
    connection.own_id = id;
    // A room list handled before the welcome could not leave out the client itself, as own_id was
    // still unknown. Removing the entry here and filtering in accept_room keeps the client out of
    // its own list in either order.
    std::erase_if(connection.members, [id](const RoomMember& member) { return member.id == id; });
}

void accept_room(RelayClient& relay, const json& message) {
    {
        std::lock_guard hold(relay.relay_lock);
        // A list counts only while the last announcement joined a room; one that arrives after a
        // "leave" is ignored.
        if (!in_announced_room(relay.state)) return;
    }
    std::vector<uint32_t> ids;
    auto list = message.find("members");
    if (list != message.end() && list->is_array()) {
        // Read every member before anything changes, so that a field of the
        // wrong type rejects the whole list.
        std::vector<RoomMember> listed;
        for (const json& element : *list) {
            // An element that is no object, or has no usable id, is skipped by itself, while a
            // wrong type in the fields read further down throws and rejects the list.
            if (!element.is_object()) continue;
            std::optional<uint32_t> id = member_id(element);
            if (!id) continue;
            // The client's own id stays in ids although it is removed from listed below: with echo
            // on, accept_binary plays the client's own voice under that id, so its speaker has to
            // be kept.
            ids.push_back(*id);
            RoomMember member;
            member.id = *id;
            member.name = string_field(element, "name");
            member.account = string_field(element, "account");
            member.agent = integer_field(element, "agent");
            member.muted = boolean_field(element, "muted");
            member.deafened = boolean_field(element, "deafened");
            listed.push_back(std::move(member));
        }
        std::lock_guard hold(relay.relay_lock);
        RelayConnection& connection = relay.state.connection;
        if (connection.own_id)
            std::erase_if(listed, [&](const RoomMember& m) { return m.id == *connection.own_id; });
        connection.members = std::move(listed);
    }
    // Called after the block above has released relay_lock, since the audio side must not be
    // entered with a relay lock held.
    relay.config.keep_speakers(ids);
}

} // namespace

std::string write_join(const RelayIntent& announced) {
    json message = {{"t", relay_wire::join_kind},    {"v", relay_wire::protocol_version},
                    {"room", announced.room},        {"echo", announced.echo},
                    {"name", announced.name},        {"account", announced.account},
                    {"agent", announced.agent},      {"muted", announced.muted},
                    {"deafened", announced.deafened}};
    // The replace handler puts U+FFFD where a name or another string holds invalid UTF-8. The
    // default handler would throw instead, here on the sender thread. The -1 gives compact output
    // without line breaks.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string write_leave() {
    return json{{"t", relay_wire::leave_kind}}.dump();
}

void accept_text(RelayClient& relay, std::string_view text) {
    // The first false turns parse exceptions off, so malformed text yields a discarded value; the
    // second makes comments in the text an error.
    json message = json::parse(text.begin(), text.end(), nullptr, false, false);
    if (message.is_discarded() || !message.is_object()) return;
    try {
        // A message without "t" gives an empty kind, which like any unknown kind falls through the
        // chain unnoticed. An "error" message is only logged and changes no state.
        std::string kind = string_field(message, "t");
        if (kind == relay_wire::welcome_kind) {
            accept_welcome(relay, message);
        } else if (kind == relay_wire::room_kind) {
            accept_room(relay, message);
        } else if (kind == relay_wire::error_kind) {
            log_warning(fmt::format("relay: refused: {}",
                                    string_field(message, "reason", "no reason given")));
        }
    } catch (const json::exception& fault) {
        log_warning(fmt::format("relay: a message not as the protocol has it: {}", fault.what()));
    }
}

void accept_binary(RelayClient& relay, const uint8_t* bytes, size_t count) {
    relay_wire::RelayedFrame frame;
    if (!relay_wire::read_relayed_frame(bytes, count, frame)) return;
    VoicePosition position{frame.position[0], frame.position[1], frame.position[2], true};
    // A position that is not a finite number would poison the whole mix.
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z))
        return;
    {
        std::lock_guard hold(relay.relay_lock);
        const RelayState& state = relay.state;
        if (state.connection.own_id && *state.connection.own_id == frame.speaker) {
            // The client's own frames are dropped unless the current intent asks for echo. An
            // echoed frame is passed on with its position marked invalid.
            if (!state.intent || !state.intent->echo) return;
            position.valid = false;
        }
    }
    // The lock is released by now, as push_voice belongs to the audio side.
    relay.config.push_voice(frame.speaker, position, frame.packet, frame.packet_bytes);
}
