/*
 * Checks a join's fields in a fixed order and stops at the first fault, so a message with several
 * faults gets one reason. An empty string means success throughout, which lets each helper's
 * result be assigned and tested in one expression. Only the room is required, and keys not looked
 * up here are ignored.
 */
#include "join.h"

#include "relay/wire.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

using nlohmann::json;

namespace relay_server {
namespace {

// An absent key leaves the field as it was; a JSON null is present but not a boolean, so it is
// refused.
std::string read_bool(const json& message, const char* key, bool& field) {
    auto it = message.find(key);
    if (it == message.end()) return {};
    if (!it->is_boolean()) return fmt::format("\"{}\" must be true or false", key);
    field = it->get<bool>();
    return {};
}

// The limit counts bytes, not characters, and a text of exactly that size passes.
std::string read_text(const json& message, const char* key, size_t limit, std::string& field) {
    auto it = message.find(key);
    if (it == message.end()) return {};
    if (!it->is_string()) return fmt::format("\"{}\" must be a string", key);
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > limit) return fmt::format("\"{}\" is longer than {} bytes", key, limit);
    field = text;
    return {};
}

} // namespace

std::string read_join(const json& message, size_t name_bytes, size_t account_bytes,
                      JoinFields& out) {
    auto version = message.find("v");
    // The type test comes first because get would convert a float: 1.0 is refused, while a missing
    // version is accepted.
    if (version != message.end() &&
        !(version->is_number_integer() && version->get<int64_t>() == relay_wire::protocol_version))
        return "\"v\" must be 1: this relay speaks version 1 of the protocol";
    auto room = message.find("room");
    if (room == message.end() || !room->is_string() ||
        !parse_room_key(room->get_ref<const std::string&>(), out.room))
        return "\"room\" must be 16 lower-case hexadecimal digits";
    std::string fault;
    if (!(fault = read_bool(message, "echo", out.echo)).empty()) return fault;
    if (!(fault = read_bool(message, "muted", out.muted)).empty()) return fault;
    if (!(fault = read_bool(message, "deafened", out.deafened)).empty()) return fault;
    if (!(fault = read_text(message, "name", name_bytes, out.name)).empty()) return fault;
    if (!(fault = read_text(message, "account", account_bytes, out.account)).empty()) return fault;
    auto agent = message.find("agent");
    if (agent != message.end()) {
        // Compared at 64 bits before narrowing; otherwise 4294967296 would become 0.
        if (!agent->is_number_unsigned() ||
            agent->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
            return "\"agent\" must be an unsigned 32-bit integer";
        out.agent = static_cast<uint32_t>(agent->get<uint64_t>());
    }
    return {};
}

// The key is written only once every digit has passed.
bool parse_room_key(std::string_view text, uint64_t& key) {
    if (text.size() != relay_wire::room_key_digits) return false;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        // Each digit moves the earlier ones up four bits: "1f" at the end gives 1, then 16 | 15 =
        // 31.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    key = value;
    return true;
}

std::string format_room_key(uint64_t key) {
    // Padding keeps leading zeros, so the text has the length parse_room_key demands.
    return fmt::format("{:016x}", key);
}

} // namespace relay_server
