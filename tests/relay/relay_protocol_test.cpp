// What the client makes of each message from the relay, and the control
// messages it writes. A fresh client's shared state is set up directly; no
// thread runs.
#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Sixteen lower-case hex digits, the same shape as the room ids in the client tests.
const std::string room_key = "0123456789abcdef";

// Puts a client into the state of being connected and in a room by writing its shared state
// directly, so a test can pass one message to accept_text or accept_binary on its own thread and
// look at the result at once. What the audio side would have been told lands in the audio record,
// and log lines in the captured log.
struct ProtocolTest : ::testing::Test {
    void SetUp() override {
        capture_log();
        relay.config = recording_config({{"Test", "127.0.0.1", 1, false}});
        std::lock_guard hold(relay.relay_lock);
        relay.state.phase = RelayPhase::Connected;
        // A room list counts only while the phase is Connected and the announced part names a
        // room, so both are set here; without either, the tests on room lists would see them
        // ignored.
        relay.state.connection.announced = announced_part(intent_for(room_key));
        relay.state.intent = intent_for(room_key);
    }

    static std::vector<RoomMember> listed() { return members(); }
    // Empty until a welcome was accepted, which is not the same as 0, the id that a welcome
    // without one leaves.
    static std::optional<uint32_t> own_id() {
        return relay_state([](RelayState& r) { return r.connection.own_id; });
    }
    // Writes the list past accept_text, so the audio record stays untouched and a test can tell
    // later calls from this preparation.
    void set_members(std::vector<RoomMember> list) {
        std::lock_guard hold(relay.relay_lock);
        relay.state.connection.members = std::move(list);
    }

    // Must stay declared before relay: members are initialised in the order of declaration, and
    // the reference is bound through module.
    TestModule module; // a fresh relay client for each test
    RelayClient& relay = *module->relay;
};

// Keeps order and duplicates, so the comparisons below check both.
std::vector<uint32_t> ids_of(const std::vector<RoomMember>& list) {
    std::vector<uint32_t> ids;
    for (const RoomMember& member : list) ids.push_back(member.id);
    return ids;
}

TEST_F(ProtocolTest, WelcomeSetsTheOwnIdAndTakesItOutOfTheList) {
    set_members({{3, "Ann"}, {7, "Me"}, {9, "Bo"}});
    accept_text(relay, R"({"t":"welcome","id":7})");
    EXPECT_EQ(own_id(), 7u);
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{3, 9}));

    // A missing id is read as 0 and replaces the 7 from before, without a log line. An id that is
    // present with the wrong type rejects the message instead.
    accept_text(relay, R"({"t":"welcome"})");
    EXPECT_EQ(own_id(), 0u);
    EXPECT_TRUE(logged_lines().empty());
}

TEST_F(ProtocolTest, ARoomListBeforeWelcomeKeepsTheClientUntilWelcomeComes) {
    // With no own id yet, 7 cannot be told from the others and is listed. The welcome then removes
    // it from the list already stored, which leaves 4.
    accept_text(relay, R"({"t":"room","members":[{"id":4,"name":"Ann"},{"id":7,"name":"Me"}]})");
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{4, 7}));
    accept_text(relay, R"({"t":"welcome","id":7})");
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{4}));
    // Once the own id is known, later lists leave it out, but the audio side
    // is told to keep every listed id.
    clear_audio_record();
    // The own id 7 is left out of the members, while the repeated 5 stays twice: nothing here
    // removes duplicates. The audio side gets all three ids as they came.
    accept_text(relay, R"({"t":"room","members":[{"id":7},{"id":5},{"id":5}]})");
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{5, 5}));
    EXPECT_EQ(audio_record().kept, (std::vector<std::vector<uint32_t>>{{7, 5, 5}}));
}

TEST_F(ProtocolTest, MemberFieldsAndTheirDefaults) {
    accept_text(relay, R"({"t":"room","members":[
        {"id":1,"name":"Ann","account":"abc","agent":77,"muted":true,"deafened":true},
        {"id":2},
        {"id":3,"agent":12.9},
        {"id":4,"agent":true},
        {"id":5,"agent":-1}]})");
    // Any JSON number or boolean is converted to the unsigned 32-bit agent: 12.9 is cut to 12,
    // true becomes 1, and -1 wraps round to 4294967295.
    std::vector<RoomMember> expected = {{1, "Ann", "abc", 77, true, true},
                                        {2, "", "", 0, false, false},
                                        {3, "", "", 12, false, false},
                                        {4, "", "", 1, false, false},
                                        {5, "", "", 4294967295u, false, false}};
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(display_name(listed()[0]), "Ann");
    // Member 2 came without a name, so its id is shown in place of one.
    EXPECT_EQ(display_name(listed()[1]), "#2");
    EXPECT_TRUE(logged_lines().empty());
}

TEST_F(ProtocolTest, ElementsWithoutAUsableIdAreSkippedQuietly) {
    // An id must be a whole number from 0 to 4294967295. The largest value passes and one more
    // does not, and a bad id costs only its own element, so 8 at the end still arrives.
    accept_text(relay, R"({"t":"room","members":[{"id":-3},{"id":2.5},{"id":"7"},{"name":"x"},
        5,"s",null,{"id":4294967296},{"id":4294967295},{"id":8}]})");
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{4294967295u, 8}));
    EXPECT_EQ(audio_record().kept, (std::vector<std::vector<uint32_t>>{{4294967295u, 8}}));
    EXPECT_TRUE(logged_lines().empty());
}

TEST_F(ProtocolTest, ARoomWithoutMembersKeepsTheListAndForgetsEverySpeaker) {
    set_members({{3, "Ann"}});
    for (const char* text : {R"({"t":"room"})", R"({"t":"room","members":{"id":1}})"}) {
        clear_audio_record();
        accept_text(relay, text);
        EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{3})) << text;
        // One call with an empty list, not the absence of a call: the audio side is told to keep
        // nobody although the member list stays.
        EXPECT_EQ(audio_record().kept, (std::vector<std::vector<uint32_t>>{{}})) << text;
    }
}

// Each of the ways of not being in a room.
struct StateChange {
    const char* name;
    void (*change)(RelayState&);
};
// GoogleTest finds this overload by the argument's type and prints the name for a failed case
// instead of the raw bytes.
void PrintTo(const StateChange& c, std::ostream* out) {
    *out << c.name;
}
struct NotInARoom : ProtocolTest, ::testing::WithParamInterface<StateChange> {};

TEST_P(NotInARoom, ARoomListDoesNotCount) {
    set_members({{3, "Ann"}});
    relay_state([](RelayState& r) {
        GetParam().change(r);
        return 0;
    });
    accept_text(relay, R"({"t":"room","members":[{"id":9}]})");
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{3}));
    // No call at all, unlike a room message without members, which does reach the audio side with
    // an empty list.
    EXPECT_TRUE(audio_record().kept.empty());
}

INSTANTIATE_TEST_SUITE_P(
    ProtocolTest, NotInARoom,
    ::testing::Values(
        StateChange{"AnnouncedNoRoom",
                    [](RelayState& r) { r.connection.announced = announced_part(intent_for("")); }},
        StateChange{"NothingAnnounced", [](RelayState& r) { r.connection.announced.reset(); }},
        StateChange{"NotConnected", [](RelayState& r) { r.phase = RelayPhase::Idle; }}),
    [](const ::testing::TestParamInfo<StateChange>& test) { return test.param.name; });

// A field of the wrong type rejects the whole message with the library's words.
struct WrongField {
    const char* text;
    // Only the words after the library's prefix; the test puts the prefix with error number 302 in
    // front.
    const char* fault;
};
void PrintTo(const WrongField& c, std::ostream* out) {
    *out << c.text;
}
struct FieldOfTheWrongType : ProtocolTest, ::testing::WithParamInterface<WrongField> {};

// The first case has a good member before the faulty one, and still neither the list nor the audio
// side changes. Reading must therefore finish for the whole message before any of it is stored.
TEST_P(FieldOfTheWrongType, RejectsTheWholeMessage) {
    const WrongField& c = GetParam();
    set_members({{3, "Ann"}});
    accept_text(relay, c.text);
    EXPECT_EQ(logged_lines(), (std::vector<std::string>{
                                  std::string("W: relay: a message not as the protocol has it: "
                                              "[json.exception.type_error.302] ") +
                                  c.fault}))
        << c.text;
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{3})) << c.text;
    EXPECT_FALSE(own_id().has_value()) << c.text;
    EXPECT_TRUE(audio_record().kept.empty()) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    ProtocolTest, FieldOfTheWrongType,
    ::testing::Values(
        WrongField{R"({"t":"room","members":[{"id":1,"name":"ok"},{"id":2,"name":5}]})",
                   "type must be string, but is number"},
        WrongField{R"({"t":"room","members":[{"id":1,"account":null}]})",
                   "type must be string, but is null"},
        WrongField{R"({"t":"room","members":[{"id":1,"agent":"3"}]})",
                   "type must be number, but is string"},
        WrongField{R"({"t":"room","members":[{"id":1,"muted":1}]})",
                   "type must be boolean, but is number"},
        WrongField{R"({"t":"room","members":[{"id":1,"deafened":"yes"}]})",
                   "type must be boolean, but is string"},
        WrongField{R"({"t":"welcome","id":"7"})", "type must be number, but is string"},
        WrongField{R"({"t":"welcome","id":null})", "type must be number, but is null"},
        WrongField{R"({"t":"error","reason":5})", "type must be string, but is number"},
        WrongField{R"({"t":5})", "type must be string, but is number"}));

TEST_F(ProtocolTest, ErrorsAreLoggedAndChangeNothing) {
    set_members({{3, "Ann"}});
    accept_text(relay, R"({"t":"error","reason":"room full"})");
    // Without a reason the log line gets fixed words, so it is never left empty after the colon.
    accept_text(relay, R"({"t":"error"})");
    EXPECT_EQ(logged_lines(), (std::vector<std::string>{"W: relay: refused: room full",
                                                        "W: relay: refused: no reason given"}));
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{3}));
}

TEST_F(ProtocolTest, WhatIsNotAKnownMessageIsDroppedQuietly) {
    set_members({{3, "Ann"}});
    for (const char* text :
         {"", "not json", "[1,2]", "\"welcome\"", "42", R"({"id":7})", R"({"t":"hello","id":7})",
          R"({"t":"Welcome","id":7})", R"({"t":"welcome","id":7)", "{\"t\":\"welcome\"} x",
          "{/*c*/\"t\":\"welcome\"}", "{\"t\":\"welcome\",\"n\":\"\xff\"}"}) {
        accept_text(relay, text);
        // Several of these texts are a welcome without an id. Had one been accepted, the own id
        // would be 0 rather than empty, so this check catches it too.
        EXPECT_FALSE(own_id().has_value()) << text;
    }
    EXPECT_EQ(ids_of(listed()), (std::vector<uint32_t>{3}));
    EXPECT_TRUE(logged_lines().empty());
    EXPECT_TRUE(audio_record().kept.empty());
}

TEST_F(ProtocolTest, RelayedFramesReachTheAudioSide) {
    // Sixteen bytes are the header alone: four for the speaker and four for each of three
    // coordinates. With no packet behind it the frame is dropped, which the single voice counted
    // below confirms.
    accept_binary(relay, reinterpret_cast<const uint8_t*>(relayed_frame(5, 1, 2, 3, "").data()),
                  16);
    // Four different bytes in the speaker id reveal a wrong byte order, and the coordinates are
    // exact in binary, so they can be compared with plain equality.
    std::string frame = relayed_frame(0x01020304, 1.5f, -2.0f, 3.25f, "P");
    accept_binary(relay, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    AudioRecord record = audio_record();
    ASSERT_EQ(record.voices.size(), 1u);
    EXPECT_EQ(record.voices[0].speaker, 0x01020304u);
    EXPECT_EQ(record.voices[0].packet, "P");
    EXPECT_TRUE(record.voices[0].position.valid);
    EXPECT_EQ(record.voices[0].position.x, 1.5f);
    EXPECT_EQ(record.voices[0].position.y, -2.0f);
    EXPECT_EQ(record.voices[0].position.z, 3.25f);
}

TEST_F(ProtocolTest, OwnFramesPlayOnlyWithEchoAndUnplaced) {
    auto push = [this](uint32_t speaker) {
        std::string frame = relayed_frame(speaker, 1, 2, 3, "opus");
        accept_binary(relay, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    };
    push(7); // before welcome nothing is known to be the client's own
    accept_text(relay, R"({"t":"welcome","id":7})");
    push(7); // own, no echo: dropped
    relay_state([](RelayState& r) { return r.intent->echo = true; });
    push(7); // own, echo: unplaced
    relay_state([](RelayState& r) { return r.intent.reset(), 0; });
    push(7); // own, no intent: dropped
    push(8);
    AudioRecord record = audio_record();
    // Five frames go in and three come out: 7 before the welcome with its position, 7 under echo
    // without one, and 8 with its position. Without an intent the client's own frames count as not
    // echoed, while those of others still play.
    ASSERT_EQ(record.voices.size(), 3u);
    EXPECT_TRUE(record.voices[0].position.valid);
    EXPECT_EQ(record.voices[1].speaker, 7u);
    EXPECT_FALSE(record.voices[1].position.valid);
    EXPECT_EQ(record.voices[2].speaker, 8u);
    EXPECT_TRUE(record.voices[2].position.valid);
}

// A position that is not finite would make the mixer's gains NaN.
TEST_F(ProtocolTest, FramesWithAPositionThatIsNotFiniteAreDropped) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float value : bad) {
        // Each bad value takes each axis in turn, nine frames in all, with the other two
        // coordinates finite. A check that left out one axis would let a frame through.
        for (int axis = 0; axis < 3; ++axis) {
            float position[3] = {1, 2, 3};
            position[axis] = value;
            std::string frame = relayed_frame(9, position[0], position[1], position[2], "x");
            accept_binary(relay, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        }
    }
    EXPECT_TRUE(audio_record().voices.empty());
}

TEST(RelayMessages, JoinIsCompactWithSortedKeys) {
    // The agent is above 2147483647, so it would come out negative if it were written as a signed
    // 32-bit number. The ë must appear as its own UTF-8 bytes, not as an escape.
    const RelayIntent state{.room = "0123456789abcdef",
                            .name = "Zoë Ab",
                            .account = "f00d",
                            .agent = 4000000000u,
                            .muted = true};
    EXPECT_EQ(write_join(state),
              R"({"account":"f00d","agent":4000000000,"deafened":false,"echo":false,)"
              R"("muted":true,"name":"Zoë Ab","room":"0123456789abcdef","t":"join","v":1})");
    EXPECT_EQ(write_leave(), R"({"t":"leave"})");
}

TEST(RelayMessages, InvalidUtf8InANameBecomesTheReplacementCharacter) {
    const RelayIntent state{.room = "0123456789abcdef",
                            .name = "A\xff"
                                    "B",
                            .account = "\xc3"};
    // The library's default is to throw on invalid UTF-8 when it writes text, so write_join has to
    // ask for replacement, or a player's odd name would prevent the join.
    std::string join = write_join(state);
    EXPECT_NE(join.find(R"("name":"A)"
                        "\xef\xbf\xbd"
                        R"(B")"),
              std::string::npos)
        << join;
    // The lone \xc3 starts a two-byte character that never ends. It too becomes one U+FFFD, the
    // bytes ef bf bd, even at the very end of the text.
    EXPECT_NE(join.find(R"("account":")"
                        "\xef\xbf\xbd"
                        R"(")"),
              std::string::npos)
        << join;
}

} // namespace
