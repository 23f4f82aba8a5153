// A "join" as the relay reads it: the room key and the announced fields,
// each checked, with a fixed reason for the first one that is not as the
// protocol has it. No state: the hub decides what the join changes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay_server {

// The fields of one join; the ones a join leaves out keep these values.
struct JoinFields {
    uint64_t room = 0; // the room key's value
    bool echo = false;
    std::string name;
    std::string account;
    uint32_t agent = 0;
    bool muted = false;
    bool deafened = false;
};

// Reads a join (a JSON object whose "t" is "join") into fields: empty when
// it is as the protocol has it, else the reason to refuse it, with fields
// partly written.
std::string read_join(const nlohmann::json& message, size_t name_bytes, size_t account_bytes,
                      JoinFields& fields);

// A room key: 16 lower-case hexadecimal digits, kept as their 64-bit value.
bool parse_room_key(std::string_view text, uint64_t& key);
std::string format_room_key(uint64_t key);

} // namespace relay_server
