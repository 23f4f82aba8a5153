// A "join" as the relay reads it, on its own: each field, its defaults and
// its limits, and room keys.
#include "join.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace relay_server;

namespace {

TEST(Join, ReadsEveryField) {
    // As the relay has it from the wire: a non-negative number is unsigned.
    json message = json::parse(R"({"t":"join","v":1,"room":"0123456789abcdef","echo":true,
        "name":"Ann","account":"acc","agent":77,"muted":true,"deafened":true})");
    JoinFields fields;
    EXPECT_EQ(read_join(message, 64, 64, fields), "");
    EXPECT_EQ(fields.room, 0x0123456789abcdefull);
    EXPECT_TRUE(fields.echo);
    EXPECT_EQ(fields.name, "Ann");
    EXPECT_EQ(fields.account, "acc");
    EXPECT_EQ(fields.agent, 77u);
    EXPECT_TRUE(fields.muted);
    EXPECT_TRUE(fields.deafened);

    JoinFields defaults;
    EXPECT_EQ(read_join({{"t", "join"}, {"room", "ffffffffffffffff"}}, 64, 64, defaults), "");
    EXPECT_EQ(defaults.room, 0xffffffffffffffffull);
    EXPECT_FALSE(defaults.echo || defaults.muted || defaults.deafened);
    EXPECT_EQ(defaults.name, "");
    EXPECT_EQ(defaults.account, "");
    EXPECT_EQ(defaults.agent, 0u);
}

// The edges of each limit: the last value taken and the first refused.
TEST(Join, LimitsAtTheirEdges) {
    struct Case {
        const char* key;
        json value;
        const char* reason; // empty: taken
    };
    const Case cases[] = {
        {"name", std::string(10, 'n'), ""},
        {"name", std::string(11, 'n'), "\"name\" is longer than 10 bytes"},
        {"account", std::string(20, 'a'), ""},
        {"account", std::string(21, 'a'), "\"account\" is longer than 20 bytes"},
        {"agent", 4294967295u, ""},
        {"agent", 4294967296ull, "\"agent\" must be an unsigned 32-bit integer"},
        {"agent", 0, ""},
        {"agent", -1, "\"agent\" must be an unsigned 32-bit integer"},
        {"v", 1, ""},
        {"v", 1.0, "\"v\" must be 1: this relay speaks version 1 of the protocol"},
        {"room", "0000000000000000", ""},
        {"room", nullptr, "\"room\" must be 16 lower-case hexadecimal digits"},
    };
    for (const Case& c : cases) {
        json message = {{"t", "join"}, {"room", "0123456789abcdef"}};
        message[c.key] = c.value;
        JoinFields fields;
        EXPECT_EQ(read_join(json::parse(message.dump()), 10, 20, fields), c.reason)
            << c.key << " " << c.value.dump();
    }
}

TEST(Join, RoomKeys) {
    uint64_t key = 0;
    EXPECT_TRUE(parse_room_key("0123456789abcdef", key));
    EXPECT_EQ(key, 0x0123456789abcdefull);
    EXPECT_EQ(format_room_key(key), "0123456789abcdef");
    EXPECT_TRUE(parse_room_key("0000000000000000", key));
    EXPECT_EQ(format_room_key(0), "0000000000000000");
    EXPECT_FALSE(parse_room_key("0123456789abcdeF", key));
    EXPECT_FALSE(parse_room_key(" 123456789abcdef", key));
}

} // namespace
