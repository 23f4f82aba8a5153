// The messages between relay processes: what is written reads back the same,
// and what another process could send wrong is refused with its reason.
#include "cluster_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace relay_server;

namespace {

// Lets the tests keep messages as std::string, so they can be cut, extended or changed by byte.
// The size is passed along with the pointer, so zero bytes inside a message do not end it.
ClusterFault decode(const std::string& bytes, ClusterMessage& message) {
    return decode_cluster_message(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  message);
}

constexpr uint16_t node_number = 5;
// The node number goes above node_shift and the local part below it. A local value that reaches
// node_shift would be ORed into the node number and give an id of another node.
constexpr uint32_t id_of(uint32_t local) {
    return static_cast<uint32_t>(node_number) << node_shift | local;
}

TEST(ClusterWire, EachKindReadsBackAsWritten) {
    // One message object takes every decode of this test, so a field left over from an earlier
    // kind or a longer list would show.
    ClusterMessage m;
    // The values make a narrowed or reordered field visible: the instance has eight different
    // bytes, the time is negative, and 70000 does not fit in 16 bits (it would read back as 4464).
    ASSERT_EQ(decode(encode_heartbeat(node_number, 0x1122334455667788ull,
                                      Heartbeat{-42, heartbeat_leaving, 70000}),
                     m),
              ClusterFault::None);
    EXPECT_EQ(m.kind, ClusterKind::Heartbeat);
    EXPECT_EQ(m.node, node_number);
    EXPECT_EQ(m.instance, 0x1122334455667788ull);
    EXPECT_EQ(m.heartbeat.claimed_ns, -42);
    EXPECT_EQ(m.heartbeat.flags, heartbeat_leaving);
    EXPECT_EQ(m.heartbeat.clients, 70000u);

    RoomState state;
    state.answer = true;
    // The byte 0xff is not valid UTF-8, so the name must come back as raw bytes. The two members
    // have opposite muted and deafened flags and each leaves a different string empty, which shows
    // up swapped fields.
    state.members.push_back({id_of(1), -7, 4242, true, false, "Ann \xff", ""});
    state.members.push_back(
        {id_of(local_id_mask), INT64_MAX, 0, false, true, "", std::string(64, 'a')});
    ASSERT_EQ(decode(encode_room_state(node_number, 9, state), m), ClusterFault::None);
    EXPECT_EQ(m.kind, ClusterKind::RoomState);
    EXPECT_TRUE(m.state.answer);
    ASSERT_EQ(m.state.members.size(), 2u);
    // Refers into m, so it is good only until the next decode into m.
    const WireMember& ann = m.state.members[0];
    EXPECT_EQ(ann.id, id_of(1));
    EXPECT_EQ(ann.stamp, -7);
    EXPECT_EQ(ann.agent, 4242u);
    EXPECT_TRUE(ann.muted);
    EXPECT_FALSE(ann.deafened);
    EXPECT_EQ(ann.name, "Ann \xff");
    EXPECT_EQ(m.state.members[1].stamp, INT64_MAX);
    EXPECT_TRUE(m.state.members[1].deafened);
    EXPECT_EQ(m.state.members[1].account, std::string(64, 'a'));

    // The decode before this one left two members in m; an empty room must clear them, not add to
    // them.
    ASSERT_EQ(decode(encode_room_state(node_number, 9, RoomState{}), m), ClusterFault::None);
    EXPECT_TRUE(m.state.members.empty());

    // Both limits are themselves allowed; the refusal test below goes one byte past each.
    for (size_t bytes :
         {relay_wire::smallest_voice_frame_bytes, relay_wire::largest_voice_frame_bytes}) {
        std::string frame(bytes, 'f');
        std::string voice = encode_voice(node_number, 9, id_of(3),
                                         reinterpret_cast<const uint8_t*>(frame.data()), bytes);
        ASSERT_EQ(decode(voice, m), ClusterFault::None);
        EXPECT_EQ(m.kind, ClusterKind::Voice);
        EXPECT_EQ(m.sender, id_of(3));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.frame), m.frame_bytes), frame);
    }
}

// Each fault a sender could make, from a good message changed in one place.
TEST(ClusterWire, RefusesWhatIsNotAsWritten) {
    RoomState two;
    two.members.push_back({id_of(1), 1, 0, false, false, "a", "b"});
    two.members.push_back({id_of(2), 2, 0, false, false, "c", "d"});
    const std::string state = encode_room_state(node_number, 9, two);
    const std::string heartbeat = encode_heartbeat(node_number, 9, Heartbeat{});
    std::string frame(20, 'f');
    const std::string voice =
        encode_voice(node_number, 9, id_of(3), reinterpret_cast<const uint8_t*>(frame.data()), 20);

    // Takes the message by value, so the good one stays unchanged and calls can be nested to set
    // two bytes. The offset must lie inside the message, as operator[] does not check it.
    auto with = [](std::string bytes, size_t at, uint8_t value) {
        bytes[at] = static_cast<char>(value);
        return bytes;
    };
    // These rooms go through the encoder with their faults in place, so the refusal has to come
    // from the decoder.
    RoomState same_twice = two;
    same_twice.members[1].id = id_of(1);
    RoomState other_node = two;
    // Node 6 in a message whose header says node 5.
    other_node.members[1].id = (6u << node_shift) | 2;
    RoomState zero_local = two;
    zero_local.members[1].id = static_cast<uint32_t>(node_number) << node_shift;
    std::string tiny(relay_wire::smallest_voice_frame_bytes - 1, 'f');
    std::string huge(relay_wire::largest_voice_frame_bytes + 1, 'f');

    struct Case {
        const char* what;
        std::string bytes;
        ClusterFault fault;
    };
    // Numbers are little-endian: the node is in bytes 2 and 3, so 0 and 4 make 1024. A state's
    // count is in bytes 13 and 14: 3 with two members present runs out of bytes, while 0x11 and
    // 0x27 make 10001, which must be refused as a count before the missing members are noticed.
    // For the talker, id_of(3) is 0x01400003 with a shift of 22; clearing its top byte leaves
    // 0x00400003, an id of node 1.
    const std::vector<Case> cases = {
        {"empty", "", ClusterFault::Short},
        {"header cut", heartbeat.substr(0, cluster_header_bytes - 1), ClusterFault::Short},
        {"heartbeat cut", heartbeat.substr(0, heartbeat.size() - 1), ClusterFault::Short},
        {"version 2", with(heartbeat, 0, 2), ClusterFault::Version},
        {"kind 9", with(heartbeat, 1, 9), ClusterFault::Kind},
        {"node 0", with(with(heartbeat, 2, 0), 3, 0), ClusterFault::Node},
        {"node 1024", with(with(heartbeat, 2, 0), 3, 4), ClusterFault::Node},
        {"a byte more", heartbeat + "x", ClusterFault::Trailing},
        {"state cut in a name", state.substr(0, state.size() - 3), ClusterFault::Short},
        {"count above what follows", with(state, 13, 3), ClusterFault::Short},
        {"count above any room", with(with(state, 13, 0x11), 14, 0x27), ClusterFault::Members},
        {"an id twice", encode_room_state(node_number, 9, same_twice), ClusterFault::Members},
        {"an id of another node", encode_room_state(node_number, 9, other_node), ClusterFault::Id},
        {"an id 0 in its node", encode_room_state(node_number, 9, zero_local), ClusterFault::Id},
        {"a state with a byte more", state + "x", ClusterFault::Trailing},
        {"voice without sender", voice.substr(0, cluster_header_bytes + 3), ClusterFault::Short},
        {"voice of another node's talker", with(voice, cluster_header_bytes + 3, 0),
         ClusterFault::Id},
        {"voice frame too short",
         encode_voice(node_number, 9, id_of(3), reinterpret_cast<const uint8_t*>(tiny.data()),
                      tiny.size()),
         ClusterFault::FrameSize},
        {"voice frame too long",
         encode_voice(node_number, 9, id_of(3), reinterpret_cast<const uint8_t*>(huge.data()),
                      huge.size()),
         ClusterFault::FrameSize},
    };
    for (const Case& c : cases) {
        // A new message for each case, so no result depends on the case before it.
        ClusterMessage m;
        EXPECT_EQ(decode(c.bytes, m), c.fault) << c.what;
    }
    // The unchanged state and voice still decode, so the refusals above come from the one change
    // made in each.
    ClusterMessage m;
    EXPECT_EQ(decode(state, m), ClusterFault::None);
    EXPECT_EQ(decode(voice, m), ClusterFault::None);
}

} // namespace
