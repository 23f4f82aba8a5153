// The status line, the voice-out queue and the server table, on a fresh
// client's shared state set up directly; no thread runs.
#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const std::string room_key = "0123456789abcdef";

// Sets up a client that is connected and in its room: session open, announced room equal to the
// intended one, own id given. Each case below departs from this state, so the result can be put
// down to that change.
struct StateTest : ::testing::Test {
    void SetUp() override {
        // Two servers, so that a case can show that the status names the one the intent selects by
        // index: 0 is US-West and 1 is Home.
        relay.config.servers = {{"US-West", "relay.test", 443, true}, {"Home", "h", 80, false}};
        std::lock_guard hold(relay.relay_lock);
        // A null session has a status of its own, "WinHTTP did not start", so the other cases need
        // a real one.
        relay.session = websocket_session_open("test", {}, 16384, &error);
        relay.state.intent = intent_for(room_key);
        relay.state.phase = RelayPhase::Connected;
        relay.state.connection.announced = announced_part(intent_for(room_key));
        relay.state.connection.own_id = 7;
        // Left over on purpose while connected. The status shows it only in the RetryWait case,
        // with "; trying again" added.
        relay.state.last_error = "could not connect, error 12029";
    }
    // Must stay above relay. Members are initialised in the order they are declared, and the
    // reference below is taken out of this module.
    TestModule module; // a fresh relay client for each test
    RelayClient& relay = *module->relay;
    WebSocketError error;
};

// One change to the connected state and the status it must give. The change is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct StatusCase {
    void (*change)(RelayClient&);
    const char* text;
    RelayStatus status;
};
// GoogleTest finds this by argument type and prints the expected text for a failing case, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.text;
}
struct StatusLine : StateTest, ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusLine, AndCode) {
    {
        // The change is made under the client's lock, and the block gives the lock back before the
        // status is read.
        std::lock_guard hold(relay.relay_lock);
        GetParam().change(relay);
    }
    EXPECT_EQ(relay_status_text(), GetParam().text);
    EXPECT_EQ(relay_status(), GetParam().status) << GetParam().text;
}

// The intent and the announced room are judged together. With another room announced the client
// still counts as in a room, and with only the intent's room cleared it is "leaving" but still
// InRoom. Once both are empty it is "between maps", which is Busy. A missing own id or
// announcement reads as "joining".
INSTANTIATE_TEST_SUITE_P(
    StateTest, StatusLine,
    ::testing::Values(
        StatusCase{[](RelayClient&) {}, "in this map's room on US-West", RelayStatus::InRoom},
        StatusCase{[](RelayClient& r) { r.state.intent->server = 1; }, "in this map's room on Home",
                   RelayStatus::InRoom},
        StatusCase{[](RelayClient& r) { r.session = nullptr; }, "WinHTTP did not start",
                   RelayStatus::Off},
        StatusCase{[](RelayClient& r) { r.state.intent.reset(); }, "off", RelayStatus::Off},
        StatusCase{[](RelayClient& r) { r.state.phase = RelayPhase::Idle; },
                   "connecting to US-West", RelayStatus::Busy},
        StatusCase{[](RelayClient& r) { r.state.phase = RelayPhase::Connecting; },
                   "connecting to US-West", RelayStatus::Busy},
        StatusCase{[](RelayClient& r) { r.state.connection.own_id.reset(); }, "joining on US-West",
                   RelayStatus::Busy},
        StatusCase{[](RelayClient& r) { r.state.connection.announced.reset(); },
                   "joining on US-West", RelayStatus::Busy},
        StatusCase{[](RelayClient& r) { r.state.connection.announced->room = "ffffffffffffffff"; },
                   "in this map's room on US-West", RelayStatus::InRoom},
        StatusCase{[](RelayClient& r) { r.state.intent->room.clear(); },
                   "leaving the room on US-West", RelayStatus::InRoom},
        StatusCase{[](RelayClient& r) {
                       r.state.intent->room.clear();
                       r.state.connection.announced->room.clear();
                   },
                   "between maps on US-West", RelayStatus::Busy},
        StatusCase{[](RelayClient& r) { r.state.phase = RelayPhase::RetryWait; },
                   "could not connect, error 12029; trying again", RelayStatus::Retrying}));

// Queues eleven packets of one byte, 1 to 11. The oldest is dropped to make room, so the queue
// runs from 2 (\x02) to 11 (\x0b).
TEST_F(StateTest, TheQueueKeepsTheNewestTenFrames) {
    relay_state([](RelayState& r) {
        r.intent->position[0] = 1.0f, r.intent->position[1] = -2.0f, r.intent->position[2] = 0.5f;
        return 0;
    });
    for (uint8_t i = 1; i <= 11; ++i) relay_queue_voice(&i, 1);
    std::deque<std::string> queue =
        relay_state([](RelayState& r) { return r.connection.voice_out; });
    ASSERT_EQ(queue.size(), 10u);
    // relayed_frame starts with the four bytes of the speaker's id, which the client does not send
    // itself. Cutting them off leaves 12 bytes of position and the one-byte packet, 13 in all.
    EXPECT_EQ(queue.front(), relayed_frame(0, 1.0f, -2.0f, 0.5f, "\x02").substr(4));
    EXPECT_EQ(queue.back(), relayed_frame(0, 1.0f, -2.0f, 0.5f, "\x0b").substr(4));
}

// Each state in which a voice packet is refused.
struct Refusal {
    // Becomes part of the test's name through the generator below, so it must be unique and made
    // of letters, digits or underscores.
    const char* name;
    void (*change)(RelayState&);
};
void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.name;
}
struct VoiceRefused : StateTest, ::testing::WithParamInterface<Refusal> {};

// The fixture's state accepts voice, as the queue test shows, so an empty queue here comes from
// the one change made.
TEST_P(VoiceRefused, OutsideARoomOrMutedOrDeafened) {
    relay_state([](RelayState& r) {
        GetParam().change(r);
        return 0;
    });
    const uint8_t packet[] = {1, 2};
    relay_queue_voice(packet, sizeof packet);
    EXPECT_TRUE(relay_state([](RelayState& r) { return r.connection.voice_out.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    StateTest, VoiceRefused,
    ::testing::Values(
        Refusal{"Connecting", [](RelayState& r) { r.phase = RelayPhase::Connecting; }},
        Refusal{"NothingAnnounced", [](RelayState& r) { r.connection.announced.reset(); }},
        Refusal{"AnnouncedNoRoom", [](RelayState& r) { r.connection.announced->room.clear(); }},
        Refusal{"Off", [](RelayState& r) { r.intent.reset(); }},
        Refusal{"IntentNoRoom", [](RelayState& r) { r.intent->room.clear(); }},
        Refusal{"Muted", [](RelayState& r) { r.intent->muted = true; }},
        Refusal{"Deafened", [](RelayState& r) { r.intent->deafened = true; }}),
    [](const ::testing::TestParamInfo<Refusal>& test) { return test.param.name; });

// The label is the text after the scheme, while the host loses the brackets of an IPv6 address.
// Without a port, wss gives 443 and ws gives 80. Refused are other schemes, an empty host, an
// unclosed bracket, a path, and a port that is empty, 0, above 65535 or not all digits.
TEST(RelayServers, AddressesOfAnotherRelay) {
    struct Case {
        const char* text;
        std::optional<RelayServer> server;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9000", RelayServer{"127.0.0.1:9000", "127.0.0.1", 9000, false}},
        {"wss://relay.example.test",
         RelayServer{"relay.example.test", "relay.example.test", 443, true}},
        {"ws://relay.example.test",
         RelayServer{"relay.example.test", "relay.example.test", 80, false}},
        {"wss://[::1]:8443", RelayServer{"[::1]:8443", "::1", 8443, true}},
        {"http://relay:80", std::nullopt},
        {"ws://", std::nullopt},
        {"ws://host:", std::nullopt},
        {"ws://host:0", std::nullopt},
        {"ws://host:65536", std::nullopt},
        {"ws://host:12x", std::nullopt},
        {"ws://host/voice", std::nullopt},
        {"ws://[::1", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<RelayServer> parsed = parse_relay_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.server.has_value()) << c.text;
        // Both sides are empty here, as the assertion above has shown, so there are no fields to
        // compare.
        if (!parsed) continue;
        EXPECT_EQ(parsed->label, c.server->label) << c.text;
        EXPECT_EQ(parsed->host, c.server->host) << c.text;
        EXPECT_EQ(parsed->port, c.server->port) << c.text;
        EXPECT_EQ(parsed->secure, c.server->secure) << c.text;
    }
}

// The variable is read again at each call, so the test can change it between calls within one
// process.
TEST(RelayServers, TheBuiltInEntryComesFirstAndTheEnvironmentAddsOne) {
    TestModule module;
    capture_log();
    // Removes a value inherited from the shell, which would make the table longer than one entry.
    unsetenv("MURMELO_RELAY");
    std::vector<RelayServer> table = relay_builtin_servers();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].label, "US-West");
    EXPECT_EQ(table[0].host, MURMELO_RELAY_HOST);
    EXPECT_EQ(table[0].port, 443);
    EXPECT_TRUE(table[0].secure);

    setenv("MURMELO_RELAY", "ws://127.0.0.1:9000", 1);
    table = relay_builtin_servers();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].host, "127.0.0.1");

    // Without a scheme the address is refused, so only the built-in entry remains. The comparison
    // of the whole log also shows that the good address before it logged nothing.
    setenv("MURMELO_RELAY", "relay:9000", 1);
    EXPECT_EQ(relay_builtin_servers().size(), 1u);
    EXPECT_EQ(logged_lines(),
              (std::vector<std::string>{"W: relay: MURMELO_RELAY holds \"relay:9000\", not "
                                        "ws://host:port or wss://host:port, so it is left out"}));
    // The environment belongs to the whole process, so a value left here would reach later tests.
    unsetenv("MURMELO_RELAY");
}

TEST(RelayStart, AFreshStartForgetsTheLastRunAndStopClearsTheIntent) {
    TestModule module;
    // Plants leftovers of an earlier run, which relay_start must clear.
    relay_state([](RelayState& r) {
        r.last_error = "old";
        r.connection.members = {RoomMember{3}};
        return 0;
    });
    // The state is looked at before an intent is set, so that no attempt to connect can have put a
    // new error there.
    relay_start(recording_config({{"Nowhere", "127.0.0.1", 9, false}}));
    EXPECT_TRUE(relay_state(
        [](RelayState& r) { return r.last_error.empty() && r.connection.members.empty(); }));
    set_intent(intent_for(room_key));
    relay_stop();
    relay_stop(); // a second stop does nothing
    EXPECT_EQ(relay_status(), RelayStatus::Off);
    EXPECT_FALSE(relay_state([](RelayState& r) { return r.intent.has_value(); }));
}

} // namespace
